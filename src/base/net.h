// TCP and UDP over the operating system's sockets, as Conns with deadlines.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/conn.h"
#include "base/context.h"

namespace qel {

// OpError is the error of a socket operation, as Go's net.OpError: "read tcp L->R: cause",
// "dial tcp ADDR: cause". Every error of this file carries one; find it with As<OpError>.
class OpError final : public ErrorDetail {
 public:
  std::string op;      // "dial", "listen", "accept", "read", "write", "close"
  std::string net;     // "tcp", "udp"
  std::string source;  // the local address, for connected sockets
  std::string addr;    // the remote (or listening, or dialled) address
  Error cause;
  std::string Message() const override;
  bool Timeout() const override { return IsTimeout(cause); }
};
Error NewOpError(std::string op, std::string net, std::string source, std::string addr,
                 Error cause);

// Splits "host:port" or "[v6]:port". Errors name the address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Dials a TCP address ("host:port"; host names are resolved). Ends early with the context's
// error; timeout zero means only the context limits the dial.
Result<ConnPtr> DialTCP(const Context& ctx, std::string_view address, Duration timeout = {});

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; Close from another thread wakes it with ErrClosed.
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr Address() const = 0;
};

// Listens on a TCP address; port 0 picks a free port (see Address()).
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

// A UDP peer address in its text form, as the socket reports it.
struct UDPAddr {
  std::string ip;
  std::uint16_t port = 0;
  std::string String() const;
  bool operator==(const UDPAddr&) const = default;
};
Result<UDPAddr> ResolveUDPAddr(std::string_view hostport);

// The system's socket address of a literal IP address and port, as bytes, for libraries that
// take one (len 0: not a literal address).
struct SocketAddress {
  alignas(8) std::uint8_t bytes[128]{};
  std::uint32_t len = 0;
};
SocketAddress SocketAddressOf(const UDPAddr& a);
// Whether two socket addresses name the same address and port (IPv4 addresses mapped into IPv6
// count as IPv4).
bool SameSocketAddress(const SocketAddress& a, const SocketAddress& b);
// The address and port of a socket address (empty ip when it is neither IPv4 nor IPv6).
UDPAddr UDPAddrOf(const SocketAddress& a);

// A UDP socket with deadlines; Close wakes a blocked ReadFrom.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Result<std::pair<std::size_t, UDPAddr>> ReadFrom(MutableByteView buf) = 0;
  virtual Error WriteTo(ByteView buf, const UDPAddr& to) = 0;
  virtual Error Close() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  virtual Error SetDeadline(TimePoint t) {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
};

// Binds a UDP socket ("127.0.0.1:0", "0.0.0.0:0", "[::1]:0").
// One datagram of a batch read: buf is filled with size bytes from the sender from.
struct Datagram {
  MutableByteView buf;
  std::size_t size = 0;
  SocketAddress from;
};

// Optional capability of a PacketConn: several datagrams per system call, senders as socket
// addresses (never formatted as text).
class PacketBatcher {
 public:
  virtual ~PacketBatcher() = default;
  // Waits like ReadFrom for one datagram, then takes those already queued, up to dgrams.size();
  // returns how many were read (at least one).
  virtual Result<std::size_t> ReadBatch(std::span<Datagram> dgrams) = 0;
  // Sends each buffer as one datagram to `to`, in order.
  virtual Error WriteBatch(std::span<const ByteView> dgrams, const UDPAddr& to) = 0;
};

Result<std::shared_ptr<PacketConn>> ListenUDP(std::string_view address);

// True for loopback addresses (127.0.0.0/8, ::1) and "localhost".
bool IsLoopbackHost(std::string_view host);

// Unix domain stream sockets (what local named pipes stand on). DialUnix fails at once when
// nobody listens, and with ErrSocketBusy when the listener's backlog is full; ListenUnix binds
// a new socket file with the given file mode and fails with ErrAddressInUse when the path
// exists. Their connections report the peer's process (PeerCredentialer).
Result<ConnPtr> DialUnix(std::string_view path);
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, unsigned mode);
extern const Error& ErrSocketBusy;
extern const Error& ErrAddressInUse;

// The process at the other end of a local connection (SO_PEERCRED): as it was when it connected
// or began to listen.
struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
class PeerCredentialer {
 public:
  virtual ~PeerCredentialer() = default;
  virtual Result<PeerCredentials> Peer() const = 0;
};

}  // namespace qel
