// Sockets over POSIX: non-blocking descriptors, ppoll for waits, and a signal to the waiting
// thread so Close and deadline changes wake a blocked call (one descriptor per socket). The
// descriptor is closed only once no call is using it, so a racing call never touches a reused
// descriptor.
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"

namespace qel {

namespace {

Error ErrnoError(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return Error(std::move(s));
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

UDPAddr ToUDPAddr(const sockaddr_storage& ss) {
  UDPAddr out;
  auto text = SockaddrText(ss);
  if (auto hp = SplitHostPort(text)) {
    out.ip = hp->first;
    out.port = static_cast<std::uint16_t>(std::stoi(hp->second));
  }
  return out;
}

// Tests run with QEL_TEST_LOOPBACK_ONLY=1 (ctest sets it, and the programs they start inherit
// it): a name lookup, a connection or a datagram that would leave the machine ends the process
// with a message, so the test that caused it fails rather than reaching the network.
bool loopbackOnly() {
  const char* v = std::getenv("QEL_TEST_LOOPBACK_ONLY");
  return v && std::string_view(v) == "1";
}

[[noreturn]] void leftLoopback(std::string_view what, std::string_view target) {
  std::string line =
      fmt::format("qel: a test {} {}, outside loopback (QEL_TEST_LOOPBACK_ONLY)\n", what, target);
  (void)!::write(2, line.data(), line.size());
  std::abort();
}

// A loopback or unspecified address (IPv4-mapped forms included), or one of 198.18.0.0/24, the
// network that the network rig's tests make of namespaces on this machine.
bool staysOnMachine(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    std::uint32_t v = ntohl(a.s_addr);
    return (v >> 24) == 127 || v == 0 || (v & 0xFFFFFF00u) == 0xC6120000u;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) &&
           (a.s6_addr[12] == 127 ||
            (a.s6_addr[12] == 0 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 0));
  }
  return true;  // Unix sockets and the like
}

void checkStaysOnMachine(std::string_view what, const sockaddr_storage& ss) {
  if (loopbackOnly() && !staysOnMachine(ss)) leftLoopback(what, SockaddrText(ss));
}

// A literal address: no lookup leaves the machine for it.
bool literalAddress(const std::string& h) {
  in6_addr buf;
  return inet_pton(AF_INET, h.c_str(), &buf) == 1 || inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

Result<std::vector<sockaddr_storage>> Resolve(std::string_view host, std::string_view port,
                                              int socktype, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string h(host), p(port);
  if (h == "localhost") h = "127.0.0.1";
  if (loopbackOnly() && !h.empty() && !literalAddress(h)) leftLoopback("looked up", host);
  addrinfo* res = nullptr;
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) {
    return Unexpected(Errorf("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
  freeaddrinfo(res);
  if (out.empty()) return Unexpected(Errorf("lookup {}: no such host", host));
  return out;
}

// A literal IPv4 or IPv6 address (no zone) as a socket address. Datagrams almost always go to
// literal addresses, and a name lookup per packet is costly.
bool numericAddr(const UDPAddr& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, a.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, a.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port);
    return true;
  }
  return false;
}

socklen_t SockLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Wakes threads blocked in Socket::Wait without a descriptor per socket: a waiting thread keeps
// this signal blocked except inside its ppoll, so a signal sent to it either ends that ppoll
// (EINTR) or stays pending until the next one. The handler does nothing.
int wakeSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 7;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// Blocks the wake signal in the calling thread (once per thread).
void blockWakeSignal() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, wakeSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

// A descriptor shared by the calls of one socket.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Guards one call: the descriptor stays open while a Use is alive.
  class Use {
   public:
    explicit Use(Socket& s) : s_(s) {
      std::lock_guard lk(s_.mu_);
      ok_ = !s_.closed_;
      if (ok_) ++s_.active_;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard lk(s_.mu_);
      if (--s_.active_ == 0 && s_.closed_ && s_.fd_ >= 0) {
        ::close(s_.fd_);
        s_.fd_ = -1;
      }
    }
    bool ok() const { return ok_; }

   private:
    Socket& s_;
    bool ok_;
  };

  int fd() const { return fd_; }

  Error Close() {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    wakeLocked(-1);
    if (active_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return {};
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  bool HasDeadline(int dir) {
    std::lock_guard lk(mu_);
    return deadline_[dir] != kNoDeadline;
  }

  void SetDeadline(int dir, TimePoint t) {
    std::lock_guard lk(mu_);
    deadline_[dir] = t;
    wakeLocked(dir);
  }

  // Waits until the descriptor is ready for dir (0 read, 1 write), the deadline passes, Close is
  // called, or extra (when set) closes.
  Error Wait(int dir, const Signal* extra = nullptr) { return waitFor(dir, extra, Duration{}); }

  // Waits for d, or less when Close is called.
  Error Sleep(Duration d) { return waitFor(-1, nullptr, d); }

  void Wake(int dir) {
    std::lock_guard lk(mu_);
    wakeLocked(dir);
  }

 private:
  // One thread in Wait, listed while it may be in ppoll.
  struct waiter {
    pthread_t thread;
    int dir;
    bool woken = false;
    waiter* next = nullptr;
  };

  // Signals the waiters of dir (every waiter when dir is -1), each once per ppoll.
  void wakeLocked(int dir) {
    for (waiter* w = waiters_; w; w = w->next) {
      if ((dir < 0 || w->dir == dir || w->dir < 0) && !w->woken) {
        w->woken = true;
        pthread_kill(w->thread, wakeSignal());
      }
    }
  }
  void unlist(waiter& me) {
    std::lock_guard lk(mu_);
    for (waiter** p = &waiters_; *p; p = &(*p)->next) {
      if (*p == &me) {
        *p = me.next;
        return;
      }
    }
  }

  // dir -1 watches no descriptor and ends after sleep (or on Close).
  Error waitFor(int dir, const Signal* extra, Duration sleep) {
    blockWakeSignal();
    sigset_t during;
    pthread_sigmask(SIG_SETMASK, nullptr, &during);
    sigdelset(&during, wakeSignal());
    const TimePoint sleep_end = dir < 0 ? std::chrono::steady_clock::now() + sleep : TimePoint{};
    waiter me{pthread_self(), dir};
    for (;;) {
      TimePoint deadline;
      {
        std::lock_guard lk(mu_);
        if (closed_) return ErrClosed;
        deadline = dir < 0 ? sleep_end : deadline_[dir];
        me.woken = false;
        me.next = waiters_;
        waiters_ = &me;
      }
      struct unlister {
        Socket& s;
        waiter& w;
        ~unlister() { s.unlist(w); }
      } listed{*this, me};
      if (extra && extra->IsClosed()) return ErrCanceled;
      timespec ts{};
      timespec* tsp = nullptr;
      if (deadline != kNoDeadline) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return dir < 0 ? Error() : ErrDeadlineExceeded;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = ns / 1000000000;
        ts.tv_nsec = ns % 1000000000;
        tsp = &ts;
      }
      pollfd pfd{fd_, static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0};
      int rc = ::ppoll(dir < 0 ? nullptr : &pfd, dir < 0 ? 0 : 1, tsp, &during);
      if (rc < 0 && errno != EINTR) return ErrnoError(errno);
      if (rc > 0 && pfd.revents) return {};
    }
  }

  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int active_ = 0;
  TimePoint deadline_[2] = {};
  waiter* waiters_ = nullptr;
};

class TCPConn final : public Conn,
                      public HalfCloser,
                      public PeerCredentialer,
                      public VectorWriter,
                      public VectorReader {
 public:
  TCPConn(int fd) : sock_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockaddrText(ss);
    len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockaddrText(ss);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // A Unix domain stream socket, named by its path on both ends.
  TCPConn(int fd, std::string path) : sock_(fd), net_("unix"), local_(path), remote_(path) {}

  Result<PeerCredentials> Peer() const override {
    if (net_ != "unix") return Unexpected(Error("peer credentials: not a unix socket"));
    Socket::Use use(const_cast<Socket&>(sock_));
    if (!use.ok()) return Unexpected(OpError("peer", ErrClosed));
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock_.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return Unexpected(OpError("peer", ErrnoError(errno)));
    }
    return PeerCredentials{static_cast<std::uint32_t>(cred.pid),
                           static_cast<std::uint32_t>(cred.uid),
                           static_cast<std::uint32_t>(cred.gid)};
  }

  Result<std::size_t> Read(MutableByteView buf) override {
    Socket::Use use(sock_);
    if (!use.ok()) return Unexpected(OpError("read", ErrClosed));
    if (buf.empty()) return 0;
    return readWith([&] { return ::recv(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT); },
                    buf.size());
  }

  Result<std::size_t> ReadVec(std::span<const MutableByteView> bufs) override {
    Socket::Use use(sock_);
    if (!use.ok()) return Unexpected(OpError("read", ErrClosed));
    IoVecs v(bufs);
    if (v.n == 0) return 0;
    msghdr mh = v.Msg();
    return readWith([&] { return ::recvmsg(sock_.fd(), &mh, MSG_DONTWAIT); }, v.want);
  }

  Result<std::size_t> ReadVecNow(std::span<const MutableByteView> bufs) override {
    Socket::Use use(sock_);
    if (!use.ok()) return Unexpected(OpError("read", ErrClosed));
    IoVecs v(bufs);
    if (v.n == 0) return 0;
    msghdr mh = v.Msg();
    for (;;) {
      ssize_t n = ::recvmsg(sock_.fd(), &mh, MSG_DONTWAIT);
      if (n > 0) {
        drained_.store(static_cast<std::size_t>(n) < v.want, std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        return Unexpected(ErrEOF);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_.store(true, std::memory_order_relaxed);
        return 0;
      }
      if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
      return Unexpected(OpError("read", ErrnoError(errno)));
    }
  }

  Result<std::size_t> Write(ByteView buf) override {
    Socket::Use use(sock_);
    if (!use.ok()) return Unexpected(OpError("write", ErrClosed));
    std::lock_guard wl(write_mu_);
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::send(sock_.fd(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.closed()) return Unexpected(OpError("write", ErrClosed));
        return Unexpected(OpError("write", ErrnoError(errno)));
      }
      if (Error e = sock_.Wait(1)) return Unexpected(OpError("write", e));
    }
    return done;
  }

  Error WriteVec(std::span<const ByteView> bufs) override {
    Socket::Use use(sock_);
    if (!use.ok()) return OpError("write", ErrClosed);
    std::lock_guard wl(write_mu_);
    constexpr std::size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    std::size_t next = 0, skip = 0;  // the first buffer not fully written, bytes of it written
    while (next < bufs.size()) {
      std::size_t n = 0;
      for (std::size_t i = next; i < bufs.size() && n < kMaxIov; ++i) {
        std::size_t off = i == next ? skip : 0;
        if (bufs[i].size() == off) continue;
        iov[n].iov_base = const_cast<std::uint8_t*>(bufs[i].data() + off);
        iov[n].iov_len = bufs[i].size() - off;
        ++n;
      }
      if (n == 0) break;
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = n;
      ssize_t w = ::sendmsg(sock_.fd(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        auto left = static_cast<std::size_t>(w);
        while (next < bufs.size() && left >= bufs[next].size() - skip) {
          left -= bufs[next].size() - skip;
          ++next;
          skip = 0;
        }
        skip += left;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.closed()) return OpError("write", ErrClosed);
        return OpError("write", ErrnoError(errno));
      }
      if (Error e = sock_.Wait(1)) return OpError("write", e);
    }
    return {};
  }

  Error Close() override {
    if (Error e = sock_.Close()) return OpError("close", e);
    return {};
  }
  Error CloseWrite() override {
    Socket::Use use(sock_);
    if (!use.ok()) return OpError("close", ErrClosed);
    if (::shutdown(sock_.fd(), SHUT_WR) != 0) return OpError("close", ErrnoError(errno));
    return {};
  }
  Addr LocalAddr() const override { return {net_, local_}; }
  Addr RemoteAddr() const override { return {net_, remote_}; }
  Error SetReadDeadline(TimePoint t) override {
    sock_.SetDeadline(0, t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    sock_.SetDeadline(1, t);
    return {};
  }

 private:
  // Calls recv (a non-blocking receive of up to want bytes) until it reads something, sees the
  // end of the stream or fails, waiting for the socket while nothing has arrived. After a read
  // that emptied the socket the next one most often finds nothing yet, so it waits for the
  // socket first instead of trying a receive that fails (without a read deadline only, where
  // both orders end the same way).
  template <class Recv>
  Result<std::size_t> readWith(Recv recv, std::size_t want) {
    if (drained_.load(std::memory_order_relaxed) && !sock_.HasDeadline(0)) {
      if (Error e = sock_.Wait(0)) return Unexpected(OpError("read", e));
    }
    for (;;) {
      ssize_t n = recv();
      if (n > 0) {
        drained_.store(static_cast<std::size_t>(n) < want, std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        // Close shuts the socket down, which a racing recv sees as end of stream.
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        return Unexpected(ErrEOF);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        return Unexpected(OpError("read", ErrnoError(errno)));
      }
      if (Error e = sock_.Wait(0)) return Unexpected(OpError("read", e));
    }
  }

  // The non-empty buffers of a vector read, at most 8 of them.
  struct IoVecs {
    static constexpr std::size_t kMax = 8;
    iovec iov[kMax];
    std::size_t n = 0, want = 0;
    explicit IoVecs(std::span<const MutableByteView> bufs) {
      for (const auto& b : bufs) {
        if (b.empty()) continue;
        if (n == kMax) break;
        iov[n++] = {b.data(), b.size()};
        want += b.size();
      }
    }
    msghdr Msg() {
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = n;
      return mh;
    }
  };

  // Go-style operation errors: "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout".
  Error OpError(std::string_view op, Error cause) const {
    return NewOpError(std::string(op), net_, local_, remote_, cause);
  }
  Socket sock_;
  std::mutex write_mu_;
  std::atomic<bool> drained_{false};  // the last read took all the socket held
  std::string net_ = "tcp";
  std::string local_, remote_;
};

// Accept errors that concern only the connection being taken (it was reset, or the network
// under it failed); the next one may be fine.
bool connectionAcceptError(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Accept errors of a process or system short of descriptors or memory for now: the listening
// socket is fine, the connection stays queued until there is room.
bool resourceAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

constexpr Duration kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr Duration kAcceptPauseMax = std::chrono::milliseconds(500);

class TCPListener final : public Listener {
 public:
  TCPListener(int fd, std::string addr, std::string net = "tcp")
      : sock_(fd), addr_(std::move(addr)), net_(std::move(net)) {}
  Result<ConnPtr> Accept() override {
    Socket::Use use(sock_);
    if (!use.ok()) return Unexpected(NewOpError("accept", net_, "", addr_, ErrClosed));
    Duration pause{};
    for (;;) {
      int fd = ::accept4(sock_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        if (pause > Duration::zero()) {
          DefaultLogger().Info("accept resumed", {{"addr", addr_}});
        }
        if (net_ == "unix") return std::make_shared<TCPConn>(fd, addr_);
        return std::make_shared<TCPConn>(fd);
      }
      const int err = errno;
      if (connectionAcceptError(err)) continue;
      if (resourceAcceptError(err) && !sock_.closed()) {
        // Logged once per shortage; the pause doubles up to half a second, and Close ends it.
        if (pause == Duration::zero()) {
          DefaultLogger().Warn("accept paused", {{"addr", addr_}, {"err", ErrnoError(err)}});
          pause = kAcceptPauseFirst;
        } else {
          pause = std::min<Duration>(pause * 2, kAcceptPauseMax);
        }
        if (Error e = sock_.Sleep(pause)) {
          return Unexpected(NewOpError("accept", net_, "", addr_, e));
        }
        continue;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) {
        if (sock_.closed()) return Unexpected(NewOpError("accept", net_, "", addr_, ErrClosed));
        return Unexpected(NewOpError("accept", net_, "", addr_, ErrnoError(err)));
      }
      if (Error e = sock_.Wait(0)) return Unexpected(NewOpError("accept", net_, "", addr_, e));
    }
  }
  Error Close() override { return sock_.Close(); }
  Addr Address() const override { return {net_, addr_}; }

 private:
  Socket sock_;
  std::string addr_;
  std::string net_;
};

// An IPv4 address mapped into IPv6 as the plain IPv4 address; others as they are.
void UnmapV4(sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET6) return;
  sockaddr_in6 v6;
  std::memcpy(&v6, &ss, sizeof v6);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, &v4, sizeof v4);
}

class UDPSocket final : public PacketConn, public PacketBatcher {
 public:
  explicit UDPSocket(int fd) : sock_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = ToUDPAddr(ss);
    family_ = ss.ss_family;
    // Runs of datagrams from one sender arrive coalesced where the kernel can: one wake-up and
    // one read for many; reads cut them apart again.
    int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  Result<std::pair<std::size_t, UDPAddr>> ReadFrom(MutableByteView buf) override {
    if (gro_) {
      Datagram d{buf, 0, {}};
      auto n = ReadBatch(std::span<Datagram>(&d, 1));
      if (!n) return Unexpected(n.error());
      return std::make_pair(d.size, UDPAddrOf(d.from));
    }
    Socket::Use use(sock_);
    if (!use.ok()) return Unexpected(OpError("read", ErrClosed));
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        return std::make_pair(static_cast<std::size_t>(n), ToUDPAddr(ss));
      }
      if (errno == EINTR) continue;
      // ICMP errors from earlier sends surface here; a datagram socket carries on.
      if (errno == ECONNREFUSED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        return Unexpected(OpError("read", ErrnoError(errno)));
      }
      if (Error e = sock_.Wait(0)) return Unexpected(OpError("read", e));
    }
  }
  Result<std::size_t> ReadBatch(std::span<Datagram> dgrams) override {
    Socket::Use use(sock_);
    if (!use.ok()) return Unexpected(OpError("read", ErrClosed));
    if (dgrams.empty()) return 0;
    if (gro_) return readCoalesced(dgrams);
    constexpr std::size_t kMax = 64;
    const std::size_t want = std::min(dgrams.size(), kMax);
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    sockaddr_storage from[kMax];
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = {dgrams[i].buf.data(), dgrams[i].buf.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
      int n = ::recvmmsg(sock_.fd(), msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        for (int i = 0; i < n; ++i) {
          UnmapV4(from[i]);
          Datagram& d = dgrams[static_cast<std::size_t>(i)];
          d.size = msgs[i].msg_len;
          d.from.len = SockLen(from[i]);
          std::memcpy(d.from.bytes, &from[i], d.from.len);
        }
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ECONNREFUSED) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        return Unexpected(OpError("read", ErrnoError(errno)));
      }
      if (Error e = sock_.Wait(0)) return Unexpected(OpError("read", e));
    }
  }

  // Runs of equal-size datagrams (the last of a run may be shorter) go out as one UDP GSO
  // message each, the kernel cutting the segments; several such messages per sendmmsg. A kernel
  // or route that refuses GSO (EIO, EINVAL) is remembered and the batch is sent one message per
  // datagram.
  Error WriteBatch(std::span<const ByteView> dgrams, const UDPAddr& to) override {
    Socket::Use use(sock_);
    if (!use.ok()) return OpError("write", ErrClosed);
    sockaddr_storage dst{};
    if (Error e = Destination(to, dst)) return e;
    constexpr std::size_t kMaxMsgs = 64;
    // The kernel's segment limit and a total that fits one UDP datagram of either family.
    constexpr std::size_t kMaxSegs = 64;
    constexpr std::size_t kMaxGSOBytes = 65000;
    constexpr std::size_t kIovs = 256;
    union Ctl {
      char buf[CMSG_SPACE(sizeof(std::uint16_t))];
      cmsghdr align;
    };
    mmsghdr msgs[kMaxMsgs];
    Ctl ctl[kMaxMsgs];
    std::size_t first[kMaxMsgs];  // index of each message's first datagram
    iovec iov[kIovs];
    std::size_t at = 0;
    while (at < dgrams.size()) {
      const bool gso = !no_gso_.load(std::memory_order_relaxed);
      std::size_t nmsg = 0, niov = 0, i = at;
      while (i < dgrams.size() && nmsg < kMaxMsgs && niov < kIovs) {
        const std::size_t seg = dgrams[i].size();
        std::size_t j = i, bytes = 0;
        if (gso && seg > 0) {
          while (j < dgrams.size() && j - i < kMaxSegs && niov + (j - i) < kIovs &&
                 bytes + dgrams[j].size() <= kMaxGSOBytes && dgrams[j].size() <= seg &&
                 dgrams[j].size() > 0) {
            bytes += dgrams[j].size();
            ++j;
            if (dgrams[j - 1].size() < seg) break;  // a shorter one ends the run
          }
        }
        if (j == i) j = i + 1;
        mmsghdr& m = msgs[nmsg];
        m = {};
        m.msg_hdr.msg_iov = &iov[niov];
        m.msg_hdr.msg_iovlen = j - i;
        m.msg_hdr.msg_name = &dst;
        m.msg_hdr.msg_namelen = SockLen(dst);
        for (std::size_t k = i; k < j; ++k) {
          iov[niov++] = {const_cast<std::uint8_t*>(dgrams[k].data()), dgrams[k].size()};
        }
        if (j - i > 1) {
          m.msg_hdr.msg_control = ctl[nmsg].buf;
          m.msg_hdr.msg_controllen = sizeof ctl[nmsg].buf;
          cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const auto s16 = static_cast<std::uint16_t>(seg);
          std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
        }
        first[nmsg++] = i;
        i = j;
      }
      int sent =
          ::sendmmsg(sock_.fd(), msgs, static_cast<unsigned>(nmsg), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        at = static_cast<std::size_t>(sent) < nmsg ? first[sent] : i;
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && gso && (errno == EIO || errno == EINVAL)) {
        no_gso_.store(true, std::memory_order_relaxed);
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return OpError("write", ErrnoError(errno));
      }
      if (Error e = sock_.Wait(1)) return OpError("write", e);
    }
    return {};
  }

  Error WriteTo(ByteView buf, const UDPAddr& to) override {
    Socket::Use use(sock_);
    if (!use.ok()) return OpError("write", ErrClosed);
    sockaddr_storage dst{};
    if (Error e = Destination(to, dst)) return e;
    for (;;) {
      ssize_t n = ::sendto(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst), SockLen(dst));
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", ErrnoError(errno));
      if (Error e = sock_.Wait(1)) return OpError("write", e);
    }
  }

  // The socket address datagrams to `to` go to (mapped for a dual-stack socket).
  Error Destination(const UDPAddr& to, sockaddr_storage& dst) const {
    if (!numericAddr(to, dst)) {
      auto addrs = Resolve(to.ip, std::to_string(to.port), SOCK_DGRAM, false);
      if (!addrs) return OpError("write", addrs.error());
      dst = addrs->front();
    }
    checkStaysOnMachine("sent a datagram to", dst);
    if (family_ == AF_INET6 && dst.ss_family == AF_INET) {
      // A dual-stack socket sends to IPv4 peers through mapped addresses.
      sockaddr_in v4;
      std::memcpy(&v4, &dst, sizeof v4);
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = v4.sin_port;
      v6.sin6_addr.s6_addr[10] = 0xff;
      v6.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
      std::memset(&dst, 0, sizeof dst);
      std::memcpy(&dst, &v6, sizeof v6);
    }
    return {};
  }
  Error Close() override { return sock_.Close(); }
  UDPAddr LocalAddr() const override { return local_; }
  Error SetReadDeadline(TimePoint t) override {
    sock_.SetDeadline(0, t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    sock_.SetDeadline(1, t);
    return {};
  }

 private:
  Error OpError(std::string_view op, Error cause) const {
    return NewOpError(std::string(op), "udp", "", local_.String(), cause);
  }
  // Reads with coalescing on: each read takes one coalesced run into rx_ and hands out its
  // datagrams (segments of rx_seg_ bytes, the last maybe shorter) over as many calls as it takes;
  // a datagram longer than its buffer is cut short, as a plain read does.
  Result<std::size_t> readCoalesced(std::span<Datagram> dgrams) {
    std::lock_guard lk(rx_mu_);
    if (!rx_) rx_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRxSize);
    std::size_t got = 0;
    for (;;) {
      while (rx_left_ > 0 && got < dgrams.size()) {
        const std::size_t n = std::min(rx_seg_, rx_len_ - rx_off_);
        Datagram& d = dgrams[got++];
        d.size = std::min(n, d.buf.size());
        if (d.size > 0) std::memcpy(d.buf.data(), rx_.get() + rx_off_, d.size);
        d.from.len = SockLen(rx_from_);
        std::memcpy(d.from.bytes, &rx_from_, d.from.len);
        rx_off_ += n;
        --rx_left_;
      }
      if (got == dgrams.size()) return got;
      iovec iov{rx_.get(), kRxSize};
      union {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
      } ctl;
      msghdr m{};
      m.msg_name = &rx_from_;
      m.msg_namelen = sizeof rx_from_;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl.buf;
      m.msg_controllen = sizeof ctl.buf;
      ssize_t n = ::recvmsg(sock_.fd(), &m, MSG_DONTWAIT);
      if (n >= 0) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        UnmapV4(rx_from_);
        rx_len_ = static_cast<std::size_t>(n);
        rx_off_ = 0;
        rx_seg_ = rx_len_;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int seg = 0;
            std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
            if (seg > 0) rx_seg_ = static_cast<std::size_t>(seg);
          }
        }
        rx_left_ = rx_len_ == 0 ? 1 : (rx_len_ + rx_seg_ - 1) / rx_seg_;
        continue;
      }
      if (got > 0) return got;  // what was queued; the next read waits
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (sock_.closed()) return Unexpected(OpError("read", ErrClosed));
        return Unexpected(OpError("read", ErrnoError(errno)));
      }
      if (Error e = sock_.Wait(0)) return Unexpected(OpError("read", e));
    }
  }

  static constexpr std::size_t kRxSize = 65536;
  Socket sock_;
  UDPAddr local_;
  std::atomic<bool> no_gso_{false};
  bool gro_ = false;
  std::mutex rx_mu_;
  std::unique_ptr<std::uint8_t[]> rx_;
  sockaddr_storage rx_from_{};
  std::size_t rx_len_ = 0, rx_off_ = 0, rx_seg_ = 0, rx_left_ = 0;
  int family_ = AF_INET;
};

}  // namespace

SocketAddress SocketAddressOf(const UDPAddr& a) {
  static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::bytes) &&
                alignof(sockaddr_storage) <= alignof(SocketAddress));
  SocketAddress out;
  sockaddr_storage ss;
  if (!numericAddr(a, ss)) return out;
  out.len = SockLen(ss);
  std::memcpy(out.bytes, &ss, out.len);
  return out;
}

bool SameSocketAddress(const SocketAddress& a, const SocketAddress& b) {
  sockaddr_storage x{}, y{};
  std::memcpy(&x, a.bytes, std::min<std::size_t>(a.len, sizeof x));
  std::memcpy(&y, b.bytes, std::min<std::size_t>(b.len, sizeof y));
  UnmapV4(x);
  UnmapV4(y);
  if (x.ss_family != y.ss_family) return false;
  if (x.ss_family == AF_INET) {
    auto* p = reinterpret_cast<const sockaddr_in*>(&x);
    auto* q = reinterpret_cast<const sockaddr_in*>(&y);
    return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
  }
  if (x.ss_family == AF_INET6) {
    auto* p = reinterpret_cast<const sockaddr_in6*>(&x);
    auto* q = reinterpret_cast<const sockaddr_in6*>(&y);
    return p->sin6_port == q->sin6_port && p->sin6_scope_id == q->sin6_scope_id &&
           std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof p->sin6_addr) == 0;
  }
  return false;
}

UDPAddr UDPAddrOf(const SocketAddress& a) {
  sockaddr_storage ss{};
  std::memcpy(&ss, a.bytes, std::min<std::size_t>(a.len, sizeof ss));
  return ToUDPAddr(ss);
}

std::string OpError::Message() const {
  std::string s = op + " " + net;
  if (!source.empty())
    s += " " + source + "->" + addr;
  else if (!addr.empty())
    s += " " + addr;
  return s + ": " + cause.Message();
}

Error NewOpError(std::string op, std::string net, std::string source, std::string addr,
                 Error cause) {
  auto d = std::make_shared<OpError>();
  d->op = std::move(op);
  d->net = std::move(net);
  d->source = std::move(source);
  d->addr = std::move(addr);
  d->cause = cause;
  return Error(std::move(d), std::move(cause));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return Unexpected(Errorf("address {}: {}", hp, why)); };
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    return std::make_pair(std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2)));
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    return bad("too many colons in address");
  return std::make_pair(std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

std::string UDPAddr::String() const {
  return JoinHostPort(ip, std::to_string(port));
}

Result<UDPAddr> ResolveUDPAddr(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Unexpected(hp.error());
  auto addrs = Resolve(hp->first, hp->second, SOCK_DGRAM, false);
  if (!addrs) return Unexpected(addrs.error());
  return ToUDPAddr(addrs->front());
}

Result<ConnPtr> DialTCP(const Context& ctx, std::string_view address, Duration timeout) {
  auto fail = [&](Error e) {
    return Unexpected(NewOpError("dial", "tcp", "", std::string(address), e));
  };
  if (ctx.Done()) return fail(ctx.Err());
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto addrs = Resolve(hp->first, hp->second, SOCK_STREAM, false);
  if (!addrs) return fail(addrs.error());

  TimePoint deadline = kNoDeadline;
  if (timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && (deadline == kNoDeadline || *d < deadline)) deadline = *d;

  Error last;
  for (const auto& ss : *addrs) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoError(errno);
      continue;
    }
    auto sock = std::make_shared<Socket>(fd);
    checkStaysOnMachine("connected to", ss);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), SockLen(ss));
    if (rc != 0 && errno != EINPROGRESS) {
      last = Wrap(ErrnoError(errno), "connect");
      continue;
    }
    if (rc != 0) {
      sock->SetDeadline(1, deadline);
      std::weak_ptr<Socket> weak = sock;
      auto stop = AfterFunc(ctx, [weak] {
        if (auto s = weak.lock()) s->Wake(1);
      });
      Error e = sock->Wait(1, &ctx.DoneSignal());
      stop();
      if (ctx.Done()) return fail(ctx.Err());
      if (e) {
        if (Is(e, ErrDeadlineExceeded)) return fail(e);
        last = e;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Wrap(ErrnoError(soerr), "connect");
        continue;
      }
    }
    // Hand the descriptor to the connection.
    int owned = ::dup(fd);
    if (owned < 0) return fail(ErrnoError(errno));
    ::fcntl(owned, F_SETFD, FD_CLOEXEC);
    ::fcntl(owned, F_SETFL, ::fcntl(owned, F_GETFL) | O_NONBLOCK);
    return ConnPtr(std::make_shared<TCPConn>(owned));
  }
  return fail(last ? last : Error("no address"));
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  auto fail = [&](Error e) {
    return Unexpected(NewOpError("listen", "tcp", "", std::string(address), e));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto addrs = Resolve(hp->first, hp->second, SOCK_STREAM, true);
  if (!addrs) return fail(addrs.error());
  const auto& ss = addrs->front();
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrnoError(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), SockLen(ss)) != 0 ||
      ::listen(fd, 512) != 0) {
    Error e = ErrnoError(errno);
    ::close(fd);
    return fail(Wrap(e, "bind"));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(fd, SockaddrText(bound)));
}

Result<std::shared_ptr<PacketConn>> ListenUDP(std::string_view address) {
  auto fail = [&](Error e) {
    return Unexpected(NewOpError("listen", "udp", "", std::string(address), e));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto addrs = Resolve(hp->first, hp->second, SOCK_DGRAM, true);
  if (!addrs) return fail(addrs.error());
  const auto& ss = addrs->front();
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrnoError(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), SockLen(ss)) != 0) {
    Error e = ErrnoError(errno);
    ::close(fd);
    return fail(Wrap(e, "bind"));
  }
  return std::shared_ptr<PacketConn>(std::make_shared<UDPSocket>(fd));
}

namespace {

Result<sockaddr_un> unixAddr(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return Unexpected(Error("path too long"));
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

}  // namespace

const Error& ErrSocketBusy = *new Error("unix socket busy");
const Error& ErrAddressInUse = *new Error("address already in use");

Result<ConnPtr> DialUnix(std::string_view path) {
  auto fail = [&](Error e) {
    return Unexpected(NewOpError("dial", "unix", "", std::string(path), e));
  };
  auto sa = unixAddr(path);
  if (!sa) return fail(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrnoError(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A full backlog: every instance is busy, the caller may try again.
    Error e = errno == EAGAIN ? ErrSocketBusy : ErrnoError(errno);
    ::close(fd);
    return fail(e);
  }
  return ConnPtr(std::make_shared<TCPConn>(fd, std::string(path)));
}

Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, unsigned mode) {
  auto fail = [&](Error e) {
    return Unexpected(NewOpError("listen", "unix", "", std::string(path), e));
  };
  auto sa = unixAddr(path);
  if (!sa) return fail(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrnoError(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    Error e = errno == EADDRINUSE ? ErrAddressInUse : ErrnoError(errno);
    ::close(fd);
    return fail(Wrap(e, "bind"));
  }
  if (::chmod(sa->sun_path, mode) != 0 || ::listen(fd, 512) != 0) {
    Error e = ErrnoError(errno);
    ::unlink(sa->sun_path);
    ::close(fd);
    return fail(e);
  }
  return std::unique_ptr<Listener>(
      std::make_unique<TCPListener>(fd, std::string(path), std::string("unix")));
}

}  // namespace qel
