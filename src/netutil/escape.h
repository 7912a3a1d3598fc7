// Percent-escaping of single URL components.
#pragma once

#include <string>
#include <string_view>

namespace qel::netutil {

// s escaped as one path segment: letters, digits, "-._~" and "$&+:=@" stay, every other byte
// (the "/" included) becomes %XX with upper-case hex. An ordinary id passes unchanged.
std::string PathSegmentEscape(std::string_view s);

// s escaped as a query component: letters, digits and "-._~" stay, a blank becomes "+", every
// other byte %XX with upper-case hex.
std::string QueryEscape(std::string_view s);

}  // namespace qel::netutil
