// File helpers: whole-file atomic write (NAME.tmp, then rename), bounded whole-file read, folder
// creation, and Go-style file errors.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace qel {

// Causes that file errors wrap, so callers can test them with Is.
extern const Error& ErrNotExist;      // "file does not exist" (ENOENT)
extern const Error& ErrExist;         // "file already exists" (EEXIST)
extern const Error& ErrPermission;    // "permission denied" (EACCES, EPERM)
extern const Error& ErrFileTooLarge;  // "file too large": larger than a read limit
extern const Error& ErrNoSpace;       // "no space left on device" (ENOSPC, EDQUOT)

// The system's text for errnum in Go's form ("no such file or directory").
std::string ErrnoText(int errnum);
// "op path: text", wrapping ErrNotExist, ErrExist or ErrPermission when errnum is one of those.
Error PathError(std::string_view op, const std::filesystem::path& path, int errnum);

// Writes data to path atomically: into path + ".tmp" in the same folder (created with mode,
// subject to the umask), flushed to disk, then renamed onto path. On failure the temporary file
// is removed and path keeps its old content.
Error WriteFileAtomic(const std::filesystem::path& path, ByteView data, unsigned mode = 0644);
inline Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode = 0644) {
  return WriteFileAtomic(path, AsBytes(data), mode);
}

// As WriteFileAtomic, through a temporary file of its own ("NAME.<random>.tmp"), so that
// processes or threads writing path at the same time never share one: the last rename wins and
// a reader sees one whole file.
Error WriteFileAtomicUnique(const std::filesystem::path& path, std::string_view data,
                            unsigned mode = 0644);

// The whole content of path; a file larger than limit bytes gives an error wrapping
// ErrFileTooLarge.
Result<std::string> ReadFileLimited(const std::filesystem::path& path, std::size_t limit);

// Creates path and any missing parents with mode (subject to the umask); an existing folder is
// no error, an existing file is.
Error MakeDirs(const std::filesystem::path& path, unsigned mode = 0755);

}  // namespace qel
