// Percent-escaping of single URL components.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qel::netutil {

// s escaped as one path segment: letters, digits, "-._~" and "$&+:=@" stay, every other byte
// (the "/" included) becomes %XX with upper-case hex. An ordinary id passes unchanged.
std::string PathSegmentEscape(std::string_view s);

// Whether s is "." or "..": a URL resolves those as steps within the path, not as names.
bool IsDotSegment(std::string_view s);

// An id as one path segment (PathSegmentEscape); a dot segment is refused, since the request
// would reach another route: "netutil: id \"..\" cannot be a path segment".
Result<std::string> IDSegment(std::string_view id);

// s escaped as a query component: letters, digits and "-._~" stay, a blank becomes "+", every
// other byte %XX with upper-case hex.
std::string QueryEscape(std::string_view s);

}  // namespace qel::netutil
