// The agent's local pipes: their names and access rules, a line-framed connection, the one-
// request clients, the helpers' listeners and the service's control pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agentipc/message.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/connlimit.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "platform/sessions.h"

namespace qel::agentipc {

// Pipe names by the product line: the base name, its ".ctl" control pipe, the helper pipe of a
// session ("%s.s%d"; the base name for session 0) and the screen pipe ("%s.s%d.screen", also
// for session 0).
std::string PipeName();
std::string ControlPipeName();
std::string PipeNameFor(std::uint32_t session);
std::string ScreenPipeNameFor(std::uint32_t session);
// PipeNameFor of the calling process's own session.
std::string HelperPipeName();

// Access rules (security descriptors) of the pipes.
inline constexpr std::string_view kControlPipeSddl = "D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GA;;;AU)";
inline constexpr std::string_view kScreenPipeSddl = "D:P(A;;GA;;;SY)";
// Administrators, LocalSystem and the serving process's own user.
std::string HelperPipeSddl(std::string_view user_sid);

// One open pipe connection with its line framing. Send may be called from any thread (a write
// lock keeps lines whole); one reader at a time.
class Conn {
 public:
  explicit Conn(ConnPtr conn);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Writes m as one line in one write.
  Error Send(const Message& m);
  // Reads the next line and decodes it. A read failure drops a partial line; a line longer than
  // kMaxLine fails ("agentipc: line longer than 1048576 bytes") and closes the connection.
  Result<Message> Recv();
  // Recv within d; the read deadline is cleared afterwards.
  Result<Message> RecvTimeout(Duration d);
  Error Close();
  qel::Conn& Underlying() { return *conn_; }

 private:
  ConnPtr conn_;
  std::mutex write_mu_;
  std::string pending_;
};
using ConnHandle = std::shared_ptr<Conn>;
ConnHandle NewConn(ConnPtr conn);

// Listeners closed when ctx ends: the helper pipe of the own session or of a given one (helper
// access rule, the own token's user), the screen pipe of a session (LocalSystem only).
Result<std::shared_ptr<Listener>> ListenHelper(const Context& ctx);
Result<std::shared_ptr<Listener>> ListenHelperFor(const Context& ctx, std::uint32_t session);
Result<std::shared_ptr<Listener>> ListenScreenHelper(const Context& ctx, std::uint32_t session);

// Serves a pipe's connections until ctx ends or the listener fails: each accepted connection
// within limits (per client user by its process's credentials; one past a bound is closed at
// once) runs serve on its own thread. Ending ctx closes the listener (its owner did so) and every
// open connection. Nil when it ended with ctx, else the accept error. Returns after every serve
// call has returned.
Error ServeConns(const Context& ctx, Listener& ln, ConnLimits limits,
                 const std::function<void(const ConnHandle&)>& serve);

// How a pipe's connections are served: the time for a message and the bounds on connections.
struct Serving {
  Duration read_timeout;
  ConnLimits limits;
};
// The control pipe's: a message within 3 s, 64 connections at once, 8 of one user.
Serving ControlServing();

// Serves the control pipe until ctx ends: each connection's one message (read within the
// serving's time) goes to handler and its reply is written back. Nil when it ended with ctx,
// else the listen or accept error. Returns after every connection task has ended.
using Handler = std::function<Message(const Message&)>;
Error ServeControl(const Context& ctx, Handler handler, Serving serving = ControlServing());

// Opens an existing pipe within timeout.
Result<ConnPtr> DialPipeNamed(std::string_view name, Duration timeout);

// One request: open (3 s), send m, and when reply_wait is above 0 read one reply within it.
// Open failures read "dial helper: ...".
Result<Message> DialAndSendNamed(std::string_view name, const Message& m, Duration reply_wait);
// DialAndSendNamed on the legacy pipe and on a session's helper pipe, each after proving that
// the pipe's server is a process of that session running as LocalSystem or as the session's
// user (requireSessionServer); a pipe served by anyone else is sent nothing.
Result<Message> DialAndSend(const Message& m, Duration reply_wait);
Result<Message> DialAndSendTo(std::uint32_t session, const Message& m, Duration reply_wait);
// One request on a session's screen pipe after proving its server runs as LocalSystem.
Result<Message> DialAndSendScreen(std::uint32_t session, const Message& m, Duration reply_wait);
// A ping with a 600 ms reply wait to the session's helper or screen helper.
Error HelperReady(std::uint32_t session);
Error ScreenHelperReady(std::uint32_t session);

// The server checks on an opened connection.
Error requireSystemServer(qel::Conn& conn);
Error requireSessionServer(qel::Conn& conn, std::uint32_t session);
// The rule of requireSessionServer for a server process's token: it runs in the session, as
// LocalSystem or as the session's user (nullopt: the session has no user).
Error checkSessionServer(std::uint32_t pid, const platform::Token& server, std::uint32_t session,
                         const std::optional<platform::Token>& session_user);

// Where refused pipe servers are logged (WARN "pipe server refused"); none by default.
void SetLogger(std::shared_ptr<const Logger> logger);

}  // namespace qel::agentipc
