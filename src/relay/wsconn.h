// A byte stream over one websocket to the server's relay: each write is one binary message, a
// read drains the current message before it waits for the next.
#pragma once

#include <cstddef>

#include "base/clock.h"
#include "base/conn.h"
#include "netutil/websocket.h"

namespace qel::relay {

// How long a reader waits for the next message.
inline constexpr Duration kReadIdle = std::chrono::seconds(90);

// The address of both ends of every WSConn: network "tcp", text "ws".
inline Addr netAddr() {
  return Addr{"tcp", "ws"};
}

// WSConn adds no lock: one reader and one writer at a time (its users serialise their writes).
// Its deadline setters are accepted and change nothing.
class WSConn final : public Conn, public EachWriter {
 public:
  explicit WSConn(netutil::WebSocketPtr ws, Clock& clock = RealClock());

  Result<std::size_t> Read(MutableByteView buf) override;
  Result<std::size_t> Write(ByteView data) override;
  // One binary message per buffer, all sent in one write to the network connection.
  Error WriteEach(std::span<const ByteView> bufs) override;
  // Closes the network connection at once, without a closing handshake.
  Error Close() override;
  Addr LocalAddr() const override { return netAddr(); }
  Addr RemoteAddr() const override { return netAddr(); }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  netutil::WebSocketPtr conn_;
  Clock& clock_;
  Bytes rbuf_;  // the undelivered rest of the last message
  std::size_t roff_ = 0;
};

}  // namespace qel::relay
