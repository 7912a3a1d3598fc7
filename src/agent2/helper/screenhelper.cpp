// The screen helper: LocalSystem in an interactive session, serving the session's screen pipe.
#include <atomic>

#include "agent2/helper/helper.h"
#include "agent2/tasks/logs.h"
#include "agent2/tasks/tasks.h"
#include "base/fileutil.h"
#include "platform/displays.h"
#include "platform/procenv.h"
#include "platform/sessions.h"
#include "screen/capture/desktop.h"

namespace qel::agent2 {

Error runScreenHelper(const Context& ctx, const Logger& log, const HelperHosting& hosting) {
  if (!platform::SystemSessions().CurrentToken().IsSystem()) {
    return Error("screen helper must run as LocalSystem");
  }
  (void)platform::SystemDisplays().SetPerMonitorDpiAware();
  const std::uint32_t self = helperSession();
  const std::string pipe = agentipc::ScreenPipeNameFor(self);
  if (hosting.screen_helper) hosting.screen_helper(self, log);

  auto [helper_ctx, cancel_helper] = WithCancel(ctx);
  std::function<void()> stop_watch = [] {};
  if (hosting.start_watch) stop_watch = hosting.start_watch(helper_ctx, log, self);
  // Tasks may still lower it while the program ends.
  static std::atomic<std::int32_t> active{0};

  auto ln = agentipc::ListenScreenHelper(helper_ctx, self);
  if (!ln) {
    stop_watch();
    cancel_helper();
    return ln.error();
  }
  auto st = screen::CaptureDesktopState();
  log.Info("screen helper listening",
           {{"pipe", pipe}, {"host_session", self}, {"desktop", st.name}, {"state", st.state}});

  auto handle = [&, self](agentipc::Conn& conn, const agentipc::Message& m) -> bool {
    const std::string& type = m.Type;
    if (commonHelperMessage(conn, m)) return true;
    if (type == "shutdown") {
      log.Info("screen helper shutdown requested", {{"pipe", pipe}, {"active", active.load()}});
      cancel_helper();
      return false;
    } else if (type == "open_tunnel") {
      if (!m.Mode.empty() && m.Mode != "screen") {
        log.Warn("screen helper refused non-screen tunnel",
                 {{"tunnel", m.SessionID}, {"mode", m.Mode}});
        return true;
      }
      if (m.HostSessionID != 0 && m.HostSessionID != self) {
        log.Error(
            "screen helper refused tunnel for other WTS session",
            {{"want_host", m.HostSessionID}, {"self_session", self}, {"tunnel", m.SessionID}});
        return true;
      }
      if (m.Token.empty() || m.WSBase.empty() || m.HTTPBase.empty()) {
        log.Error("screen helper tunnel without endpoints", {{"tunnel", m.SessionID}});
        return true;
      }
      // A request that runs already (or waits to) is not started again.
      auto start = [log, m, self, pipe, screen_host = hosting.screen_host](const Context& tctx) {
        // The screen helper has no defaults of its own: the message names everything.
        HelperTunnel t = helperTunnel(log, m, HelperDefaults{}, self, pipe);
        t.req.Mode = "screen";
        t.req.RDPAddr.clear();
        t.req.ScreenHost = screen_host;
        log.Info("screen helper accepted tunnel", {{"tunnel", m.SessionID}, {"wts_session", self}});
        active.fetch_add(1);
        handleTunnel(tctx, log, t.http_base, t.ws_base, t.token, std::move(t.req));
        active.fetch_sub(1);
      };
      auto opened = openTunnel(helper_ctx, m.SessionID, agentipc::Encode(m), std::move(start));
      if (!opened) {
        log.Warn("screen helper tunnel not started",
                 {{"tunnel", m.SessionID}, {"err", opened.error()}});
      }
    }
    return true;
  };
  Error err = servePipe(helper_ctx, *ln, handle);
  stop_watch();
  cancel_helper();
  return err;
}

int runScreenHelperMode(int nargs, const HelperHosting& hosting) {
  routeCrashOutput("agent-screen-crash.log", nargs);
  OpenedLog opened = openAgentLog("agent-screen.log");
  Logger log(opened.writer);
  SetDefaultLogger(log);
  Context ctx = platform::SignalContext();
  if (Error err = runScreenHelper(ctx, log, hosting)) {
    log.Error("screen helper exited", {{"err", err}});
    return 1;
  }
  // Tunnels end with the context; give them a moment to close their connections.
  endTasksBeforeExit(log, std::chrono::seconds(10));
  return 0;
}

}  // namespace qel::agent2
