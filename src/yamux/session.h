// A yamux session: many streams over one connection, either side may open them.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "base/conn.h"
#include "base/context.h"
#include "yamux/config.h"
#include "yamux/header.h"
#include "yamux/stream.h"

namespace qel::yamux {

class SessionCore;

// Session runs a receive thread and a send thread (control frames and keep-alive) over the
// connection it owns. Destroying it closes it. A connection that loses its peer ends the
// session; its streams then fail with ErrSessionShutdown, never a clean end of stream.
class Session {
 public:
  // Made by Client and Server.
  explicit Session(std::shared_ptr<SessionCore> core);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a new stream; blocks while accept_backlog opened streams await the peer's ACK.
  Result<std::shared_ptr<Stream>> OpenStream(const Context& ctx = Context());
  Result<ConnPtr> Open(const Context& ctx = Context());
  // Waits for the next stream the peer opened.
  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx = Context());
  Result<ConnPtr> Accept(const Context& ctx = Context());

  // Sends GoAway (waiting at most about the connection write time-out for it to leave), then
  // shuts the session down: every stream and blocked call fails, streams with
  // ErrSessionShutdown after the data already received.
  Error Close();
  // Tells the peer that no more streams are accepted; new ones are reset from now on.
  Error GoAway();
  // Round trip of one ping.
  Result<Duration> Ping();

  bool IsClosed() const;
  // Closed when the session begins to shut down.
  Signal CloseSignal() const;
  // Why the session shut down (nil while it runs).
  Error Err() const;
  // Streams that are open or waiting to be accepted.
  int NumStreams() const;
  Addr LocalAddr() const;
  Addr RemoteAddr() const;

 private:
  std::shared_ptr<SessionCore> core_;
  std::jthread recv_, send_;
};

// The two sides of a session over conn: the client opens odd stream ids, the server even ones.
Result<std::shared_ptr<Session>> Client(ConnPtr conn, const Config& config = DefaultConfig());
Result<std::shared_ptr<Session>> Server(ConnPtr conn, const Config& config = DefaultConfig());

}  // namespace qel::yamux
