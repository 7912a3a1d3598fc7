// The helper modes started by the service in an interactive Windows session: the session helper
// (-helper), which serves its session's helper pipe and runs the RDP and screen tunnels handed to
// it, and the screen helper (-screen-helper), which runs as LocalSystem, serves the session's
// screen pipe and runs screen tunnels only.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent2/tunnel/tunnel.h"
#include "agentipc/pipes.h"
#include "base/context.h"
#include "base/log.h"
#include "base/net.h"

namespace qel::agent2 {

// The session helper's own values for tunnels whose message leaves them out.
struct HelperDefaults {
  std::string http_base;
  std::string ws_base;
  std::string token;  // empty when the helper was started without one
  std::string rdp_addr;
  bool allow_insecure = false;
  std::atomic<std::int32_t>* active_tunnels = nullptr;
};

// What the program (which brings the screen code's user-side facilities) does for the helper
// modes. Each member may be empty.
struct HelperHosting {
  // The screen side of the helper's screen tunnels.
  ScreenHostFactory screen_host;
  // Readies the screen host of a session helper before its pipe is served.
  std::function<void(std::uint32_t session, const Logger& log)> session_helper;
  // Readies the screen host of the screen helper for its session: the hooks that run the screen
  // code's file access, clipboard placing and commands as the session user, its printers.
  std::function<void(std::uint32_t session, const Logger& log)> screen_helper;
  // Starts the session user's clipboard watch; the result stops it.
  std::function<std::function<void()>(const Context& ctx, const Logger& log, std::uint32_t session)>
      start_watch;
};

// Serves the session's helper pipe until ctx ends or a shutdown or logon handoff arrives (no
// error then); a listen or accept failure is the error.
Error runHelper(const Context& ctx, const Logger& log, const HelperDefaults& d,
                const HelperHosting& hosting = {});

// The own Windows session; one that can't be told counts as session 0, as the pipe names do.
std::uint32_t helperSession();

// The whole -screen-helper mode: its logs, a context ending on a signal, runScreenHelper. The
// exit code.
int runScreenHelperMode(int nargs, const HelperHosting& hosting);
// Serves the session's screen pipe as LocalSystem until ctx ends or a shutdown arrives.
Error runScreenHelper(const Context& ctx, const Logger& log, const HelperHosting& hosting = {});

// The tunnel a session helper runs for an open_tunnel message. Exposed for tests.
struct HelperTunnel {
  std::string http_base, ws_base, token;
  tunnelRequest req;
};
HelperTunnel helperTunnel(const Logger& log, const agentipc::Message& m, const HelperDefaults& d,
                          std::uint32_t self_session, const std::string& pipe);

// One helper pipe message on its connection; false closes the connection.
using PipeHandler = std::function<bool(agentipc::Conn& conn, const agentipc::Message& m)>;
// The helper pipes' serving: a connection silent for 30 s is closed; 32 connections at once, 16
// of one user.
agentipc::Serving HelperServing();
// Accepts connections until accepting fails, each read message by message on a task of its own
// within serving. After ctx ended: the open connections are closed, their tasks awaited, no
// error. Else the accept error. The listener is closed in both cases.
Error servePipe(const Context& ctx, const std::shared_ptr<Listener>& ln, const PipeHandler& handle,
                agentipc::Serving serving = HelperServing());

// The messages both helpers answer alike: ping, drop_direct, clear_direct and close_tunnel.
// False for any other.
bool commonHelperMessage(agentipc::Conn& conn, const agentipc::Message& m);

// The pong of a helper: the input desktop's state and name, and whose token the process runs
// under ("system" or "user").
agentipc::Message helperPong();

}  // namespace qel::agent2
