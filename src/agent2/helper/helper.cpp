#include "agent2/helper/helper.h"

#include "agent2/tasks/tasks.h"
#include "autoupdate/updater.h"
#include "base/strings.h"
#include "peerpath/directmem.h"
#include "peerpath/drop.h"
#include "platform/displays.h"
#include "platform/sessions.h"
#include "screen/capture/desktop.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;

bool hasText(const std::string& s) {
  return !TrimSpaceASCII(s).empty();
}

}  // namespace

std::uint32_t helperSession() {
  auto s = platform::CurrentSessionId();
  return s == platform::kNoSession ? 0 : s;
}

agentipc::Message helperPong() {
  auto st = screen::CaptureDesktopState();
  agentipc::Message pong{.Type = "pong"};
  pong.SessionState = st.state;
  pong.Desktop = st.name;
  pong.Identity = platform::SystemSessions().CurrentToken().IsSystem() ? "system" : "user";
  return pong;
}

agentipc::Serving HelperServing() {
  // Helper pipe clients send a request at once and read its answer.
  return {.read_timeout = 30s, .limits = {.total = 32, .per_user = 16}};
}

Error servePipe(const Context& ctx, const std::shared_ptr<Listener>& ln, const PipeHandler& handle,
                agentipc::Serving serving) {
  return agentipc::ServeConns(ctx, *ln, serving.limits, [&](const agentipc::ConnHandle& c) {
    for (;;) {
      auto m = c->RecvTimeout(serving.read_timeout);
      if (!m || !handle(*c, *m)) break;
    }
  });
}

bool commonHelperMessage(agentipc::Conn& conn, const agentipc::Message& m) {
  if (m.Type == "ping") {
    (void)conn.Send(helperPong());
  } else if (m.Type == "drop_direct") {
    peerpath::RequestDrop(m.SessionID);
  } else if (m.Type == "clear_direct") {
    peerpath::ClearDirectBlocks();
  } else if (m.Type == "close_tunnel") {
    stopTunnel(m.SessionID);
  } else {
    return false;
  }
  return true;
}

HelperTunnel helperTunnel(const Logger& log, const agentipc::Message& m, const HelperDefaults& d,
                          std::uint32_t self_session, const std::string& pipe) {
  HelperTunnel t;
  t.http_base = hasText(m.HTTPBase) ? m.HTTPBase : d.http_base;
  t.ws_base = hasText(m.WSBase) ? m.WSBase : d.ws_base;
  t.token = m.Token.empty() ? d.token : m.Token;
  t.req.SessionID = m.SessionID;
  t.req.RDPAddr = m.RDPAddr.empty() ? d.rdp_addr : m.RDPAddr;
  t.req.Mode = m.Mode.empty() ? "screen" : m.Mode;
  t.req.Policy = {m.FileTransfer, m.MaxFileBytes, m.AllowedExtensions};
  t.req.AllowInsecure = d.allow_insecure || m.AllowInsecure;
  t.req.Requester = m.RequesterEmail;
  t.req.Offer = sessionOffer(log, m.PeerKey, m.PeerSTUN, m.PeerEnabled, m.PeerRelay, m.PeerWrap);
  t.req.WTSSession = self_session;
  t.req.Pipe = pipe;
  return t;
}

Error runHelper(const Context& ctx, const Logger& log, const HelperDefaults& d,
                const HelperHosting& hosting) {
  (void)platform::SystemDisplays().SetPerMonitorDpiAware();
  auto [helper_ctx, cancel_helper] = WithCancel(ctx);
  const std::uint32_t self = helperSession();
  const std::string pipe = agentipc::PipeNameFor(self);
  if (hosting.session_helper) hosting.session_helper(self, log);

  std::shared_ptr<Listener> ln;
  for (int attempt = 1;; ++attempt) {
    auto l = agentipc::ListenHelperFor(helper_ctx, self);
    if (l) {
      ln = std::move(*l);
      break;
    }
    if (ToLowerASCII(l.error().Message()).find("access is denied") == std::string::npos) {
      cancel_helper();
      return l.error();
    }
    log.Warn("helper pipe busy; requesting takeover",
             {{"pipe", pipe}, {"host_session", self}, {"attempt", attempt}, {"err", l.error()}});
    // Only a shutdown goes to the holder, so no server check is needed (and a user could not
    // make it: the session user's token is for LocalSystem to query).
    (void)agentipc::DialAndSendNamed(pipe, agentipc::Message{.Type = "shutdown"}, 250ms);
    std::this_thread::sleep_for(350ms);
    if (attempt == 3) {
      cancel_helper();
      return l.error();
    }
  }
  log.Info("helper listening", {{"pipe", pipe}, {"host_session", self}});
  auto st = screen::CaptureDesktopState();
  log.Info("helper desktop", {{"name", st.name}, {"state", st.state}});

  auto handle = [&, self](agentipc::Conn& conn, const agentipc::Message& m) -> bool {
    const std::string& type = m.Type;
    if (commonHelperMessage(conn, m)) return true;
    if (type == "shutdown") {
      log.Info("helper shutdown requested", {{"pipe", pipe}, {"host_session", self}});
      cancel_helper();
      return false;
    } else if (type == "check_updates") {
      // The broker's update loop takes the request from the check-now marker.
      if (Error err = autoupdate::RequestCheckNow()) {
        log.Warn("update check request", {{"err", err}});
      }
    } else if (type == "logon_handoff") {
      log.Info("helper logon handoff", {{"pipe", pipe}, {"host_session", self}});
      screen::NotifyLogonHandoff();
      std::this_thread::sleep_for(400ms);
      cancel_helper();
      return false;
    } else if (type == "open_tunnel") {
      if (m.HostSessionID != 0 && m.HostSessionID != self) {
        log.Error("helper refused tunnel for other WTS session", {{"want_host", m.HostSessionID},
                                                                  {"self_session", self},
                                                                  {"pipe", pipe},
                                                                  {"tunnel", m.SessionID}});
        return true;
      }
      // A request that runs already (or waits to) is not started again.
      auto start = [log, m, d, self, pipe, screen_host = hosting.screen_host](const Context& tctx) {
        HelperTunnel t = helperTunnel(log, m, d, self, pipe);
        t.req.ScreenHost = screen_host;
        log.Info("helper accepted tunnel", {{"tunnel", m.SessionID},
                                            {"mode", t.req.Mode},
                                            {"wts_session", self},
                                            {"pipe", pipe},
                                            {"want_host", m.HostSessionID}});
        if (d.active_tunnels) d.active_tunnels->fetch_add(1);
        handleTunnel(tctx, log, t.http_base, t.ws_base, t.token, std::move(t.req));
        if (d.active_tunnels) d.active_tunnels->fetch_sub(1);
      };
      auto opened = openTunnel(helper_ctx, m.SessionID, agentipc::Encode(m), std::move(start));
      if (!opened) {
        log.Warn("helper tunnel not started", {{"tunnel", m.SessionID}, {"err", opened.error()}});
      }
    }
    return true;
  };
  Error err = servePipe(helper_ctx, ln, handle);
  cancel_helper();
  return err;
}

}  // namespace qel::agent2
