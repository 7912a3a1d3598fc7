// Percent-escaping of single URL components: one path segment and one query component.
#pragma once

#include <string>
#include <string_view>

namespace qel::netutil {

// s escaped so that it can be placed inside a URL path as one segment: every byte but the
// unreserved ones (letters, digits, "-", "_", ".", "~") and ":", "@", "&", "=", "+", "$" becomes
// %XX, so "/", "?", "#", ";" and "," can never start a new segment, a query or a fragment.
std::string PathSegmentEscape(std::string_view s);

// s escaped as one query key or value: blanks become "+", every byte but the unreserved ones
// becomes %XX.
std::string QueryEscape(std::string_view s);

}  // namespace qel::netutil
