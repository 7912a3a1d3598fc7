// UTF-16 little-endian text as the Windows interfaces take it, from and to UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace qel::platform {

// The UTF-16LE units of s followed by a terminating zero unit; "invalid argument" when s holds
// a zero character. Invalid UTF-8 bytes become U+FFFD.
Result<Bytes> UTF16FromUTF8(std::string_view s);
// UTF-8 of the units of b from unit start up to the first zero unit, at most max_units of them;
// an unpaired surrogate becomes U+FFFD. *end (when given) gets the unit after the zero.
std::string UTF8FromUTF16(ByteView b, std::size_t start, std::size_t max_units, std::size_t* end);

}  // namespace qel::platform
