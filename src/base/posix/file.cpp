#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileutil.h"

namespace qel {

namespace fs = std::filesystem;

File::~File() {
  (void)Close();
}

Result<std::unique_ptr<File>> File::OpenRead(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  return std::unique_ptr<File>(new File(fd, path));
}

Result<std::unique_ptr<File>> File::CreateNew(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  return std::unique_ptr<File>(new File(fd, path));
}

Result<std::size_t> File::Read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(PathError("read", path_, errno));
  }
}

Error File::WriteAll(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::int64_t> File::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Unexpected(PathError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
  return {};
}

bool File::TryLockExclusive() {
  return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return {};
}

namespace {

Result<PathInfo> info(const fs::path& path, bool follow) {
  struct stat st {};
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return Unexpected(PathError(follow ? "stat" : "lstat", path, errno));
  PathInfo out;
  out.dir = S_ISDIR(st.st_mode);
  out.link = S_ISLNK(st.st_mode);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.modified_unix = static_cast<std::int64_t>(st.st_mtime);
  return out;
}

}  // namespace

Result<PathInfo> StatPath(const fs::path& path) {
  return info(path, true);
}

Result<PathInfo> LstatPath(const fs::path& path) {
  return info(path, false);
}

bool EntryExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the flag: a new link fails when the name exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
  }
  return PathError("rename", to, errno);
}

Error RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

}  // namespace qel
