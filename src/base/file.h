// Files opened for streaming reads and writes, and the path queries the transfer code needs,
// with Go-style errors ("open PATH: no such file or directory", wrapping ErrNotExist, ErrExist
// or ErrPermission).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel {

class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading.
  static Result<std::unique_ptr<File>> OpenRead(const std::filesystem::path& path);
  // Creates a new file for writing, exclusively and never through a link: an entry of that name
  // fails with ErrExist.
  static Result<std::unique_ptr<File>> CreateNew(const std::filesystem::path& path,
                                                 unsigned mode = 0600);

  // Up to out.size() bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<std::uint8_t> out);
  // Writes all of data.
  Error WriteAll(ByteView data);
  Result<std::int64_t> Size();
  // Flushes what was written to the disk.
  Error Sync();
  // Takes the exclusive lock that marks a file as being written (kept until Close); false when
  // another open file holds it. Windows: a file opened without delete sharing does the same.
  bool TryLockExclusive();
  // Closes the file, reporting what the system reports; later calls do nothing.
  Error Close();
  const std::filesystem::path& Path() const { return path_; }

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// An entry's kind, size and modification time.
struct PathInfo {
  bool dir = false;
  bool link = false;
  std::int64_t size = 0;
  std::int64_t modified_unix = 0;  // seconds since 1970
};
// The entry at path, following links (Stat) or not (Lstat).
Result<PathInfo> StatPath(const std::filesystem::path& path);
Result<PathInfo> LstatPath(const std::filesystem::path& path);
// True when anything (a dangling link included) has that name.
bool EntryExists(const std::filesystem::path& path);
// Renames from onto to unless to exists (then ErrExist), atomically where the file system can.
Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file or link.
Error RemoveFile(const std::filesystem::path& path);

}  // namespace qel
