// Windows path rules for paths that travel between host and viewer, as plain strings: both "\"
// and "/" separate, drive letters ("C:") and UNC shares ("\\server\share") form the volume,
// names compare without case. The functions behave as Go's path/filepath does on Windows.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel::winpath {

inline constexpr char kSeparator = '\\';

// Whether c separates path elements ('\\' or '/').
bool IsSeparator(char c);
// The shortest equivalent path: separators become '\', repeated separators collapse, "." and
// ".." elements are resolved, a trailing separator goes (except after a root). "C:" stays
// relative to the drive's current folder ("C:."); "C:\" is the drive's root.
std::string Clean(std::string_view path);
// Joins the non-empty elements with '\' and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(std::span<const std::string> elems);
// The last element, trailing separators ignored; "." for "", "\" for a root.
std::string Base(std::string_view path);
// Everything but the last element, cleaned; the volume stays.
std::string Dir(std::string_view path);
// The extension of the last element, from its last "." ("" when none).
std::string Ext(std::string_view path);
// A relative path that reaches targ from base, both cleaned; an error when none exists (other
// volumes, or one rooted and one not).
Result<std::string> Rel(std::string_view base, std::string_view targ);
// The leading volume: "C:", "\\server\share", "\\?\C:" or "\\.\device"; "" when none.
std::string VolumeName(std::string_view path);
// Absolute: a drive with a root ("C:\x"), or a UNC or device path.
bool IsAbs(std::string_view path);
// '/' to '\' and back.
std::string FromSlash(std::string_view path);
std::string ToSlash(std::string_view path);

// Equal ignoring case (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters fold).
bool EqualFold(std::string_view a, std::string_view b);

// "C:\" for the drive letter (upper-cased); also accepts "C:" or "c:\".
std::string DriveRoot(std::string_view drive);
// Whether path is exactly a drive's root ("C:\" or "C:/").
bool IsDriveRoot(std::string_view path);

// Whether name can be one file name inside a folder: not empty, not "." or "..", none of
// < > : " / \ | ? * or control characters, and not a reserved device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, CONIN$, CONOUT$; in any case, also with an extension such as "nul.txt").
bool IsPlainFileName(std::string_view name);

}  // namespace qel::winpath
