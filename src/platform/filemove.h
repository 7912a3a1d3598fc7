// Moving a file or folder to another name on the same volume (MoveFileExW without copying).
//
// Windows: a file that some process holds open without delete sharing (a running program's
// image, a file a virus scanner reads) cannot be moved, and neither can a folder that holds one:
// the move fails with ERROR_SHARING_VIOLATION for the file and ERROR_ACCESS_DENIED for the
// folder. Linux moves such files freely, so the simulation keeps the files held open in
// <platform root>/.kernel/held-files.txt, one path a line, in which a "*" stands for any text
// within one name; a move of such a file, or of a folder holding one, fails with the Windows
// error. Tests hold and release files through the functions below.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace qel::platform {

inline constexpr std::uint32_t kErrorSharingViolation = 32;

// Moves from to the name to (a folder with all it holds). A held file in the way gives
// SystemError(kErrorSharingViolation) for a file and SystemError(kErrorAccessDenied) for a
// folder, wrapped with from.
Error MovePath(const std::filesystem::path& from, const std::filesystem::path& to);

// Marks the files matching pattern as held open by another process, until released.
Error HoldFileOpen(const std::filesystem::path& pattern);
// Lets the files of pattern go again (a pattern not held is no error).
Error ReleaseHeldFile(const std::filesystem::path& pattern);

}  // namespace qel::platform
