// Small helpers shared by the Linux implementations of this package (not a public interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace qel::platform::detail {

// The error for an errno value, worded as the system's own text in lower case
// ("no such file or directory").
Error ErrnoError(int err);

// ASCII case folding, the way Windows compares names of variables and tools.
inline std::string ToLowerAscii(std::string_view s) {
  return ToLowerASCII(s);
}
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return EqualFoldASCII(a, b);
}

// An object name as one file name: every character but letters, digits, '-' and '_' written as
// %XX, so no name reaches outside its folder.
std::string EscapeObjectName(std::string_view name);
// The name back from its file name; nullopt for a file name that EscapeObjectName never makes.
std::optional<std::string> UnescapeObjectName(std::string_view file_name);

}  // namespace qel::platform::detail
