#include "base/fileutil.h"

#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"

namespace qel {

const Error& ErrNotExist = *new Error("file does not exist");
const Error& ErrExist = *new Error("file already exists");
const Error& ErrPermission = *new Error("permission denied");
const Error& ErrFileTooLarge = *new Error("file too large");
const Error& ErrNoSpace = *new Error("no space left on device");

namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Makes a finished rename durable; failures here do not undo the write, so they are ignored.
void SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Error WriteTemp(const std::filesystem::path& tmp, ByteView data, unsigned mode) {
  // A stale temporary file from an earlier crash is replaced; O_EXCL and O_NOFOLLOW make sure
  // the bytes go into a fresh regular file of our own.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return PathError("remove", tmp, errno);
  auto file = File::CreateNew(tmp, mode);
  if (!file) return file.error();
  if (Error err = (*file)->WriteAll(data)) return err;
  if (Error err = (*file)->Sync()) return err;
  return (*file)->Close();
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU form
  std::string s = text ? text : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, const std::filesystem::path& path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), ErrnoText(errnum));
  switch (errnum) {
    case ENOENT:
      return Error(std::move(text), ErrNotExist);
    case EEXIST:
      return Error(std::move(text), ErrExist);
    case EACCES:
    case EPERM:
      return Error(std::move(text), ErrPermission);
    case ENOSPC:
    case EDQUOT:
      return Error(std::move(text), ErrNoSpace);
    default:
      return Error(std::move(text));
  }
}

namespace {

// Writes data to tmp, then renames it onto path.
Error writeThrough(const std::filesystem::path& path, const std::filesystem::path& tmp,
                   ByteView data, unsigned mode) {
  Error err = WriteTemp(tmp, data, mode);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncFolder(path.parent_path());
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::filesystem::path& path, ByteView data, unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return writeThrough(path, tmp, data, mode);
}

Error WriteFileAtomicUnique(const std::filesystem::path& path, std::string_view data,
                            unsigned mode) {
  auto rnd = RandomBytes(8);
  if (!rnd) return rnd.error();
  std::filesystem::path tmp = path;
  tmp += "." + HexEncode(*rnd) + ".tmp";
  return writeThrough(path, tmp, AsBytes(data), mode);
}

Result<std::string> ReadFileLimited(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Unexpected(PathError("read", path, EISDIR));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(std::min<std::size_t>(std::size_t(st.st_size), limit) + 1);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + std::size_t(n) > limit) {
      return Unexpected(Error(fmt::format("read {}: larger than {} bytes", path.string(), limit),
                              ErrFileTooLarge));
    }
    out.append(buf, std::size_t(n));
  }
  return out;
}

Error MakeDirs(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::filesystem::path parent = path.lexically_normal().parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, e);
  }
  return {};
}

}  // namespace qel
