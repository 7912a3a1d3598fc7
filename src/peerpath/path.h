// The hello that proves both ends of a peer-path connection and the sealed framing after it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/sync.h"
#include "peerpath/crypto.h"

namespace qel::peerpath {

// Every refused hello, and several refusals of the host session.
extern const Error& ErrRejected;  // "peerpath: rejected"
// For the viewer side to tell a path upgrade from a failure.
extern const Error& ErrUpgrade;  // "peerpath: upgrade"

// How long a hello may take.
inline constexpr Duration kHelloTimeout = std::chrono::seconds(8);

// Optional capability: the connection is one raw QUIC stream that carries a single session
// stream without multiplexing.
class RawStreamer {
 public:
  virtual ~RawStreamer() = default;
  virtual bool IsRawStream() const = 0;
};

// Optional capability: a signal that fires when the transport under the connection has ended.
class DoneNotifier {
 public:
  virtual ~DoneNotifier() = default;
  virtual std::optional<Signal> connDone() const = 0;
};

// The capabilities of any connection: false and none when it lacks them.
bool isRawStream(Conn& c);
std::optional<Signal> connDoneOf(Conn& c);

// What a hello may be given besides its arguments; tests pin the clock and the nonce.
struct HandshakeOptions {
  Clock* clock = &RealClock();
  // Fills the hello nonce; unset uses the secure random source.
  std::function<Error(MutableByteView)> random;
};

// Runs the hello on a fresh connection and returns it sealed (own role host when is_host, else
// viewer). Fails with ErrRejected or the read or write error; the connection is closed on every
// failure.
Result<ConnPtr> Handshake(ConnPtr conn, ByteView key, std::string_view session_id, bool is_host,
                          const HandshakeOptions& options = {});

// The sealed connection over conn with the given role and direction keys (the last step of
// Handshake).
Result<ConnPtr> newSecureConn(ConnPtr conn, std::uint8_t own_role, const DirectionKeys& keys);

}  // namespace qel::peerpath
