// The computer's name and the path-name forms of the file system (Windows: GetComputerNameExW,
// GetLongPathNameW, GetShortPathNameW).
//
// Linux: the name is the node name (uname); paths have one form only, so the long form is the
// path itself and there is no 8.3 short form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace qel::platform {

// The computer's host name.
Result<std::string> ComputerName();
// The long form of an existing path; an error when the conversion fails.
Result<std::filesystem::path> LongPathName(const std::filesystem::path& path);
// The 8.3 short form of an existing path; an error when there is none.
Result<std::filesystem::path> ShortPathName(const std::filesystem::path& path);

// Ends a process by its id with an exit code (OpenProcess with the terminate right and
// TerminateProcess); id 0 or a process that cannot be opened does nothing.
void TerminateProcessID(std::uint32_t pid, std::uint32_t exit_code);

}  // namespace qel::platform
