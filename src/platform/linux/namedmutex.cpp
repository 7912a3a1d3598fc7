#include "platform/namedmutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/knownfolders.h"
#include "platform/sessions.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace fs = std::filesystem;

const Error& ErrMutexNotFound = *new Error("The system cannot find the file specified.");

namespace {

using detail::ErrnoError;

constexpr std::size_t kMaxName = 260;  // MAX_PATH, the limit of an object name

struct Location {
  fs::path dir;
  std::string file;
};

// A file name for the mutex name: escaped, and cut with a hash of the whole name when too long
// for the file system.
std::string FileName(std::string_view name) {
  std::string escaped = detail::EscapeObjectName(name);
  if (escaped.size() <= 200) return escaped;
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  auto [end, ec] = std::to_chars(hex, hex + 16, h, 16);
  (void)ec;
  return escaped.substr(0, 150) + "~" + std::string(hex, end);
}

Result<std::uint32_t> CurrentSession() {
  SessionId id = CurrentSessionId();
  if (id == kNoSession) return Unexpected(Error("the calling process has no session"));
  return id;
}

Result<Location> Locate(std::string_view name, std::uint32_t session) {
  bool global = false;
  std::string_view rest = name;
  if (rest.starts_with("Global\\")) {
    global = true;
    rest.remove_prefix(7);
  } else if (rest.starts_with("Local\\")) {
    rest.remove_prefix(6);
  }
  if (rest.empty() || name.size() > kMaxName || rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return Unexpected(Error("invalid name"));
  }
  fs::path base = PlatformRoot() / ".kernel";
  Location loc;
  if (global || session == 0) {
    loc.dir = base / "BaseNamedObjects";
  } else {
    loc.dir = base / "Sessions" / std::to_string(session) / "BaseNamedObjects";
  }
  loc.file = FileName(rest);
  return loc;
}

// Serialises create and open within one namespace, so that the test for other holders and the
// taking of the shared lock happen as one step.
class GuardLock {
 public:
  explicit GuardLock(int fd) : fd_(fd) {}
  ~GuardLock() {
    if (fd_ >= 0) close(fd_);
  }
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;

 private:
  int fd_;
};

// The guard's descriptor, or -errno.
int TakeGuard(const fs::path& dir, bool create) {
  int fd = open((dir / ".guard").c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return -errno;
  while (flock(fd, LOCK_EX) < 0) {
    if (errno != EINTR) {
      int e = errno;
      close(fd);
      return -e;
    }
  }
  return fd;
}

int FlockNoIntr(int fd, int op) {
  int r;
  do {
    r = flock(fd, op);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

struct NamedMutex::Impl {
  std::string name;
  int fd = -1;
  bool existed = false;
  ~Impl() {
    if (fd >= 0) close(fd);
  }
};

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool NamedMutex::IsOpen() const {
  return impl_ != nullptr;
}
bool NamedMutex::AlreadyExisted() const {
  return impl_ && impl_->existed;
}
const std::string& NamedMutex::Name() const {
  static const std::string none;
  return impl_ ? impl_->name : none;
}
void NamedMutex::Close() {
  impl_.reset();
}

Result<NamedMutex> NamedMutex::Create(std::string_view name) {
  auto session = CurrentSession();
  if (!session) return Unexpected(Wrapf(session.error(), "create mutex {}", name));
  return Create(name, *session);
}

Result<NamedMutex> NamedMutex::Create(std::string_view name, std::uint32_t session) {
  auto fail = [&](Error e) { return Unexpected(Wrapf(std::move(e), "create mutex {}", name)); };
  auto loc = Locate(name, session);
  if (!loc) return fail(loc.error());
  std::error_code ec;
  fs::create_directories(loc->dir, ec);
  if (ec) return fail(ErrnoError(ec.value()));
  int guard_fd = TakeGuard(loc->dir, true);
  if (guard_fd < 0) return fail(ErrnoError(-guard_fd));
  GuardLock guard(guard_fd);

  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->fd = open((loc->dir / loc->file).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (impl->fd < 0) return fail(ErrnoError(errno));
  // Another handle holds a shared lock, so the exclusive test fails exactly when one exists.
  if (FlockNoIntr(impl->fd, LOCK_EX | LOCK_NB) < 0) {
    if (errno != EWOULDBLOCK) return fail(ErrnoError(errno));
    impl->existed = true;
  }
  if (FlockNoIntr(impl->fd, LOCK_SH | LOCK_NB) < 0) return fail(ErrnoError(errno));
  return NamedMutex(std::move(impl));
}

Result<NamedMutex> NamedMutex::Open(std::string_view name) {
  auto session = CurrentSession();
  if (!session) return Unexpected(Wrapf(session.error(), "open mutex {}", name));
  return Open(name, *session);
}

Result<NamedMutex> NamedMutex::Open(std::string_view name, std::uint32_t session) {
  auto fail = [&](Error e) { return Unexpected(Wrapf(std::move(e), "open mutex {}", name)); };
  auto loc = Locate(name, session);
  if (!loc) return fail(loc.error());
  int guard_fd = TakeGuard(loc->dir, false);
  // No guard yet: nothing was ever created in this namespace.
  if (guard_fd == -ENOENT) return fail(ErrMutexNotFound);
  if (guard_fd < 0) return fail(ErrnoError(-guard_fd));
  GuardLock guard(guard_fd);

  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->existed = true;
  impl->fd = open((loc->dir / loc->file).c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) {
    if (errno == ENOENT) return fail(ErrMutexNotFound);
    return fail(ErrnoError(errno));
  }
  if (FlockNoIntr(impl->fd, LOCK_EX | LOCK_NB) == 0) return fail(ErrMutexNotFound);
  if (errno != EWOULDBLOCK) return fail(ErrnoError(errno));
  if (FlockNoIntr(impl->fd, LOCK_SH | LOCK_NB) < 0) return fail(ErrnoError(errno));
  return NamedMutex(std::move(impl));
}

bool NamedMutexExists(std::string_view name) {
  return NamedMutex::Open(name).has_value();
}

}  // namespace qel::platform
