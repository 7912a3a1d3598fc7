#include "platform/folderhandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/fileutil.h"

namespace qel::platform {
namespace {

class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::shared_ptr<int> shareFd(int fd) {
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

FolderEntry entryOf(std::string name, const struct stat& st) {
  FolderEntry e;
  e.name = std::move(name);
  e.dir = S_ISDIR(st.st_mode);
  e.link = S_ISLNK(st.st_mode);
  e.regular = S_ISREG(st.st_mode);
  e.size = static_cast<std::int64_t>(st.st_size);
  e.modified = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  e.owner = st.st_uid;
  e.links = st.st_nlink;
  e.volume = st.st_dev;
  e.file_id = st.st_ino;
  e.others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return e;
}

Error nameError(std::string_view op, const std::filesystem::path& dir, std::string_view name) {
  return PathError(op, dir / std::string(name), EINVAL);
}

// Opens a plain, single-named file of the folder for reading.
Result<int> openPlain(int dirfd, const std::filesystem::path& dir, std::string_view name) {
  if (!IsPlainName(name)) return Unexpected(nameError("open", dir, name));
  std::string n(name);
  int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", dir / n, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return Unexpected(Errorf("open {}: not a plain file", (dir / n).string()));
  }
  return fd;
}

Error writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", p, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error removeTree(int dirfd, const std::filesystem::path& dir, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("remove", dir / name, errno);
  }
  if (S_ISDIR(st.st_mode) && depth < 32) {
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      DIR* d = ::fdopendir(sub);
      if (!d) {
        ::close(sub);
      } else {
        std::vector<std::string> names;
        while (dirent* de = ::readdir(d)) {
          std::string n = de->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        for (const auto& n : names) (void)removeTree(::dirfd(d), dir / name, n, depth + 1);
        ::closedir(d);
      }
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
      return PathError("remove", dir / name, errno);
    }
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return PathError("remove", dir / name, errno);
  return {};
}

}  // namespace

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<FolderHandle> FolderHandle::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  FolderHandle h;
  h.fd_ = shareFd(fd);
  h.path_ = path;
  return h;
}

Result<FolderEntry> FolderHandle::Self() const {
  struct stat st {};
  if (::fstat(*fd_, &st) != 0) return Unexpected(PathError("stat", path_, errno));
  return entryOf(path_.filename().string(), st);
}

Error FolderHandle::Protect(UserID owner, unsigned mode) const {
  if (::fchown(*fd_, owner, static_cast<gid_t>(-1)) != 0) {
    return PathError("chown", path_, errno);
  }
  if (::fchmod(*fd_, mode) != 0) return PathError("chmod", path_, errno);
  return {};
}

Result<std::vector<FolderEntry>> FolderHandle::List() const {
  int dup = ::openat(*fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Unexpected(PathError("open", path_, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return Unexpected(PathError("readdir", path_, e));
  }
  std::vector<FolderEntry> out;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(*fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      FolderEntry e;
      e.name = n;
      out.push_back(std::move(e));
      continue;
    }
    out.push_back(entryOf(n, st));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

Result<FolderEntry> FolderHandle::Stat(std::string_view name) const {
  if (!IsPlainName(name)) return Unexpected(nameError("stat", path_, name));
  std::string n(name);
  struct stat st {};
  if (::fstatat(*fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(PathError("stat", path_ / n, errno));
  }
  return entryOf(n, st);
}

bool FolderHandle::MayHold(std::string_view rel) const {
  if (!fd_) return false;
  for (std::string_view left = rel;;) {
    auto slash = left.find('/');
    if (!IsPlainName(left.substr(0, slash))) return true;  // the careful look decides
    if (slash == std::string_view::npos) break;
    left.remove_prefix(slash + 1);
  }
  char n[256];  // no allocation on a poll's path
  if (rel.size() >= sizeof n) return true;
  std::memcpy(n, rel.data(), rel.size());
  n[rel.size()] = 0;
  struct stat st {};
  if (::fstatat(*fd_, n, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

Result<FolderHandle> FolderHandle::Sub(std::string_view name) const {
  if (!IsPlainName(name)) return Unexpected(nameError("open", path_, name));
  std::string n(name);
  int fd = ::openat(*fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path_ / n, errno));
  FolderHandle h;
  h.fd_ = shareFd(fd);
  h.path_ = path_ / n;
  return h;
}

Result<FolderHandle> FolderHandle::MakeSub(std::string_view name, unsigned mode, bool fresh) const {
  if (!IsPlainName(name)) return Unexpected(nameError("mkdir", path_, name));
  std::string n(name);
  if (::mkdirat(*fd_, n.c_str(), mode) != 0 && (fresh || errno != EEXIST)) {
    return Unexpected(PathError("mkdir", path_ / n, errno));
  }
  return Sub(name);
}

Result<int> FolderHandle::OpenRead(std::string_view name) const {
  return openPlain(*fd_, path_, name);
}

Result<std::string> FolderHandle::ReadFile(std::string_view name, std::size_t limit,
                                           FolderEntry* info) const {
  auto fd = openPlain(*fd_, path_, name);
  if (!fd) return Unexpected(fd.error());
  fdGuard g(*fd);
  if (info) {
    struct stat st {};
    if (::fstat(g.get(), &st) == 0) *info = entryOf(std::string(name), st);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(g.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path_ / std::string(name), errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return Unexpected(Wrapf(ErrFileTooLarge, "read {}", (path_ / std::string(name)).string()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> FolderHandle::ReadHead(std::string_view name, std::size_t n) const {
  auto fd = openPlain(*fd_, path_, name);
  if (!fd) return Unexpected(fd.error());
  fdGuard g(*fd);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(g.get(), out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (got == 0) return Unexpected(PathError("read", path_ / std::string(name), errno));
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> FolderHandle::ReadTail(std::string_view name, std::size_t n) const {
  auto fd = openPlain(*fd_, path_, name);
  if (!fd) return Unexpected(fd.error());
  fdGuard g(*fd);
  struct stat st {};
  if (::fstat(g.get(), &st) != 0)
    return Unexpected(PathError("stat", path_ / std::string(name), errno));
  auto size = static_cast<std::size_t>(st.st_size);
  off_t start = size > n ? static_cast<off_t>(size - n) : 0;
  if (::lseek(g.get(), start, SEEK_SET) < 0) {
    return Unexpected(PathError("seek", path_ / std::string(name), errno));
  }
  std::string out(n + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(g.get(), out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path_ / std::string(name), errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Error FolderHandle::WriteNew(std::string_view name, std::string_view data, unsigned mode) const {
  if (!IsPlainName(name)) return nameError("create", path_, name);
  std::string n(name);
  if (::unlinkat(*fd_, n.c_str(), 0) != 0 && errno != ENOENT) {
    return PathError("remove", path_ / n, errno);
  }
  fdGuard fd(::openat(*fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return PathError("create", path_ / n, errno);
  if (Error err = writeAll(fd.get(), data, path_ / n)) return err;
  if (::close(fd.release()) != 0) return PathError("close", path_ / n, errno);
  return {};
}

Error FolderHandle::WriteReplace(std::string_view name, std::string_view data,
                                 unsigned mode) const {
  if (!IsPlainName(name)) return nameError("create", path_, name);
  const std::string tmp = std::string(name) + ".tmp";
  Error err = WriteNew(tmp, data, mode);
  if (!err) err = Rename(tmp, name);
  if (err) (void)Remove(tmp);
  return err;
}

Error FolderHandle::CreateNew(std::string_view name, std::string_view data, unsigned mode) const {
  if (!IsPlainName(name)) return nameError("create", path_, name);
  std::string n(name);
  fdGuard fd(::openat(*fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return PathError("create", path_ / n, errno);
  if (Error err = writeAll(fd.get(), data, path_ / n)) return err;
  if (::close(fd.release()) != 0) return PathError("close", path_ / n, errno);
  return {};
}

Error FolderHandle::CopyTo(std::string_view name, std::int64_t offset, const FolderHandle& dst,
                           std::string_view dst_name, std::size_t limit, unsigned mode) const {
  auto in = openPlain(*fd_, path_, name);
  if (!in) return in.error();
  fdGuard src(*in);
  if (offset > 0 && ::lseek(src.get(), offset, SEEK_SET) < 0) {
    return PathError("seek", path_ / std::string(name), errno);
  }
  if (!IsPlainName(dst_name)) return nameError("create", dst.path_, dst_name);
  std::string dn(dst_name);
  if (::unlinkat(*dst.fd_, dn.c_str(), 0) != 0 && errno != ENOENT) {
    return PathError("remove", dst.path_ / dn, errno);
  }
  fdGuard out(
      ::openat(*dst.fd_, dn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return PathError("create", dst.path_ / dn, errno);
  char buf[65536];
  std::size_t total = 0;
  while (true) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_ / std::string(name), errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > limit)
      return Wrapf(ErrFileTooLarge, "read {}", (path_ / std::string(name)).string());
    if (Error err = writeAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)),
                             dst.path_ / dn)) {
      return err;
    }
  }
  if (::close(out.release()) != 0) return PathError("close", dst.path_ / dn, errno);
  return {};
}

Error FolderHandle::Rename(std::string_view from, std::string_view to) const {
  return RenameTo(from, *this, to);
}

Error FolderHandle::RenameTo(std::string_view from, const FolderHandle& dst,
                             std::string_view to) const {
  if (!IsPlainName(from)) return nameError("rename", path_, from);
  if (!IsPlainName(to)) return nameError("rename", dst.path_, to);
  std::string f(from), t(to);
  if (::renameat(*fd_, f.c_str(), *dst.fd_, t.c_str()) != 0) {
    return PathError("rename", path_ / f, errno);
  }
  return {};
}

Error FolderHandle::Remove(std::string_view name) const {
  if (!IsPlainName(name)) return nameError("remove", path_, name);
  std::string n(name);
  if (::unlinkat(*fd_, n.c_str(), 0) == 0) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(*fd_, n.c_str(), AT_REMOVEDIR) == 0) return {};
  }
  return PathError("remove", path_ / n, errno);
}

Error FolderHandle::RemoveAll(std::string_view name) const {
  if (!IsPlainName(name)) return nameError("remove", path_, name);
  return removeTree(*fd_, path_, std::string(name), 0);
}

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace qel::platform
