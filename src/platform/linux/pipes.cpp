#include "platform/pipes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/knownfolders.h"
#include "platform/sessions.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::size_t kMaxSocketPath = 107;

// The file name of a pipe: its name after the prefix, lower-cased and escaped.
Result<std::string> pipeFile(std::string_view name) {
  if (name.size() <= kPipePrefix.size() ||
      !detail::EqualFoldAscii(name.substr(0, kPipePrefix.size()), kPipePrefix) ||
      name.size() > 256 || name.find('\0') != std::string_view::npos) {
    return Unexpected(Errorf("invalid pipe name \"{}\"", name));
  }
  return detail::EscapeObjectName(detail::ToLowerAscii(name.substr(kPipePrefix.size())));
}

fs::path pipeDir() {
  return PlatformRoot() / ".kernel" / "pipes";
}

// A path to the socket that fits a socket address: the plain path, or one through an open
// descriptor of the folder when the root is deep.
class SocketPath {
 public:
  explicit SocketPath(const fs::path& dir, const std::string& file) {
    std::string plain = (dir / file).string();
    if (plain.size() <= kMaxSocketPath) {
      path_ = plain;
      return;
    }
    dirfd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    path_ = "/proc/self/fd/" + std::to_string(dirfd_) + "/" + file;
  }
  ~SocketPath() {
    if (dirfd_ >= 0) close(dirfd_);
  }
  const std::string& str() const { return path_; }

 private:
  int dirfd_ = -1;
  std::string path_;
};

// The folder of the names' locks. Only this user may enter it, so no other user can open, and
// so hold, the lock that decides who serves a name.
Result<fs::path> lockDir(const fs::path& dir) {
  fs::path locks = dir / ".locks";
  if (mkdir(locks.c_str(), 0700) != 0 && errno != EEXIST) {
    return Unexpected(detail::ErrnoError(errno));
  }
  struct stat st {};
  if (lstat(locks.c_str(), &st) != 0) return Unexpected(detail::ErrnoError(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return Unexpected(Errorf("pipe locks {} are not this user's", locks.string()));
  }
  if ((st.st_mode & 077) != 0 && chmod(locks.c_str(), 0700) != 0) {
    return Unexpected(detail::ErrnoError(errno));
  }
  return locks;
}

unsigned modeFor(std::string_view sddl) {
  for (std::string_view open_to : {";;;AU)", ";;;WD)"})
    if (sddl.find(open_to) != std::string_view::npos) return 0666;
  return 0600;
}

// The listener of one pipe name, holding the name's lock for its life.
class PipeListener final : public Listener {
 public:
  PipeListener(std::unique_ptr<Listener> inner, int lock_fd, fs::path socket, std::string name)
      : inner_(std::move(inner)),
        lock_fd_(lock_fd),
        socket_(std::move(socket)),
        name_(std::move(name)) {}
  ~PipeListener() override { (void)Close(); }
  Result<ConnPtr> Accept() override { return inner_->Accept(); }
  Error Close() override {
    Error e = inner_->Close();
    std::lock_guard lk(mu_);
    if (lock_fd_ >= 0) {
      std::error_code ec;
      fs::remove(socket_, ec);
      close(lock_fd_);
      lock_fd_ = -1;
    }
    return e;
  }
  Addr Address() const override { return {"pipe", name_}; }

 private:
  std::unique_ptr<Listener> inner_;
  std::mutex mu_;
  int lock_fd_;
  fs::path socket_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<Listener>> ListenPipe(std::string_view name, std::string_view sddl) {
  auto fail = [&](Error e) { return Unexpected(Wrapf(std::move(e), "CreateNamedPipe {}", name)); };
  auto file = pipeFile(name);
  if (!file) return fail(file.error());
  fs::path dir = pipeDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(detail::ErrnoError(ec.value()));
  auto locks = lockDir(dir);
  if (!locks) return fail(locks.error());
  // Earlier builds kept the locks beside the sockets, open to every user; they decide nothing.
  fs::remove(dir / (*file + ".lock"), ec);
  int lock = open((*locks / *file).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return fail(detail::ErrnoError(errno));
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    // Another process serves the name.
    return fail(SystemError(kErrorAccessDenied));
  }
  // A socket file left by a server that ended without closing.
  fs::remove(dir / *file, ec);
  SocketPath path(dir, *file);
  auto inner = ListenUnix(path.str(), modeFor(sddl));
  if (!inner) {
    close(lock);
    return fail(inner.error());
  }
  return std::unique_ptr<Listener>(
      std::make_unique<PipeListener>(std::move(*inner), lock, dir / *file, std::string(name)));
}

Result<ConnPtr> DialPipe(std::string_view name, Duration timeout) {
  auto fail = [&](Error e) { return Unexpected(Wrapf(std::move(e), "open pipe {}", name)); };
  auto file = pipeFile(name);
  if (!file) return fail(file.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    SocketPath path(pipeDir(), *file);
    auto conn = DialUnix(path.str());
    if (conn) return conn;
    if (!Is(conn.error(), ErrSocketBusy)) return fail(SystemError(2));
    if (std::chrono::steady_clock::now() + 10ms > deadline) {
      return fail(Wrap(ErrDeadlineExceeded, SystemError(231).Message()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

Result<std::uint32_t> PipePeerProcessId(Conn& conn) {
  auto* creds = Capability<PeerCredentialer>(conn);
  if (!creds) return Unexpected(SystemError(6));
  auto peer = creds->Peer();
  if (!peer) return Unexpected(peer.error());
  return peer->pid;
}

}  // namespace qel::platform
