#include "agent2/broker/broker.h"

#include <exception>
#include <thread>

#include "agent2/control/endpoint.h"
#include "agent2/control/facilities.h"
#include "agent2/tasks/tasks.h"
#include "agent2/tasks/util.h"
#include "agent2/uiapply/uiapply.h"
#include "agentipc/pipes.h"
#include "autoupdate/gatewaysync.h"
#include "autoupdate/status.h"
#include "autoupdate/updater.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "desktop/config/agent.h"
#include "netutil/policy.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "product/product.h"
#include "watchdog/watchdog.h"

namespace qel::agent2 {

using namespace std::chrono_literals;
using agentipc::Message;
using agentstatus::Report;

namespace {

constexpr std::uint32_t kNoSession = agentsession::kNoSession;

Message typed(std::string type) {
  Message m;
  m.Type = std::move(type);
  return m;
}

SASStarter& sasStarter() {
  static SASStarter fn;
  return fn;
}

}  // namespace

void SetSASBroker(SASStarter fn) {
  sasStarter() = std::move(fn);
}

BrokerPlatform SystemBrokerPlatform() {
  BrokerPlatform p;
  p.list_sessions = [] { return agentsession::ListInteractiveSessions(); };
  p.has_interactive = [] { return agentsession::HasInteractiveSession(); };
  p.send_helper = agentipc::DialAndSendTo;
  p.send_screen = agentipc::DialAndSendScreen;
  p.send_legacy = agentipc::DialAndSend;
  p.start_in_session = [](std::uint32_t session, const std::filesystem::path& exe,
                          const std::vector<std::string>& args) {
    return agentsession::StartInSessionSource(session, exe, args);
  };
  p.user_desktop_ready = [](std::uint32_t s) { return agentsession::UserDesktopReady(s); };
  p.grant_secure_desktops = [] { return agentsession::GrantInteractiveSecureDesktops(); };
  p.agent_exe = agentsession::InstallDirAgentExe;
  return p;
}

std::uint32_t pickHostSession(const std::vector<SessionInfo>& sessions, std::uint32_t want) {
  if (want != 0) return want;
  for (const auto& s : sessions)
    if (s.HelperReady && s.State == "active") return s.ID;
  for (const auto& s : sessions)
    if (s.IsConsole && s.HelperReady) return s.ID;
  for (const auto& s : sessions)
    if (s.HelperReady) return s.ID;
  for (const auto& s : sessions)
    if (s.IsConsole) return s.ID;
  return sessions.empty() ? 0 : sessions.front().ID;
}

Broker::Broker(Logger log, std::string token, std::string server, BrokerPlatform p, BrokerTiming t,
               ScreenHelperPlatform screens_platform)
    : screens(std::move(screens_platform)),
      log_(std::move(log)),
      token_(std::move(token)),
      server_(std::move(server)),
      p_(std::move(p)),
      t_(t) {}

Broker::Endpoint Broker::endpoint() const {
  std::lock_guard lk(mu_);
  return endpoint_;
}
void Broker::setEndpoint(Endpoint e) {
  std::lock_guard lk(mu_);
  endpoint_ = std::move(e);
}
std::string Broker::sessionState() const {
  std::lock_guard lk(mu_);
  return session_state_;
}
void Broker::setSessionState(std::string s) {
  std::lock_guard lk(mu_);
  session_state_ = std::move(s);
}
std::optional<std::vector<SessionInfo>> Broker::hostSessions() const {
  std::lock_guard lk(mu_);
  return host_sessions_;
}
void Broker::setHostSessions(std::optional<std::vector<SessionInfo>> s) {
  std::lock_guard lk(mu_);
  host_sessions_ = std::move(s);
}

void Broker::sleep(Duration d) {
  if (p_.sleep) {
    p_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

bool Broker::ping(std::uint32_t session, Duration wait, Message* pong) {
  auto r = p_.send_helper(session, typed("ping"), wait);
  if (!r) return false;
  if (pong) *pong = *r;
  return true;
}

std::vector<SessionInfo> Broker::collectHostSessions() {
  auto sessions = p_.list_sessions();
  for (auto& s : sessions) s.HelperReady = ping(s.ID, t_.ping_wait);
  setHostSessions(sessions);
  return sessions;
}

std::pair<std::string, Error> Broker::spawnSessionHelper(std::uint32_t session,
                                                         const std::filesystem::path& exe,
                                                         const std::vector<std::string>& args) {
  auto started = p_.start_in_session(session, exe, args);
  if (started.error) return {"", started.error};
  if (session != 0 && !started.source.empty()) helperSpawnSource.Set(session, started.source);
  return {started.source, {}};
}

void Broker::ensureHelper(const std::string& http_base) {
  std::lock_guard lk(helperMu);
  try {
    auto sessions = p_.list_sessions();
    if (Error err = p_.grant_secure_desktops()) log_.Debug("secure desktop grant", {{"err", err}});
    if (sessions.empty() && !p_.has_interactive()) {
      setSessionState("no_session");
      setHostSessions(std::nullopt);
      return;
    }
    auto args = agentsession::HelperArgs(http_base, endpoint().Insecure);
    auto exe = p_.agent_exe();
    bool any_ready = false;
    for (const auto& s : sessions) {
      if (s.ID == 0 || s.ID == kNoSession || TrimSpaceASCII(s.User).empty()) continue;
      if (ping(s.ID, t_.ping_wait)) {
        any_ready = true;
        continue;
      }
      log_.Info("broker: spawning helper",
                {{"exe", exe.string()}, {"host_session", s.ID}, {"user", s.User}});
      auto [source, err] = spawnSessionHelper(s.ID, exe, args);
      if (err) {
        log_.Warn("broker: spawn helper", {{"err", err}, {"host_session", s.ID}});
        continue;
      }
      const TimePoint until = p_.clock->Now() + t_.spawn_ready;
      bool ready = false;
      while (p_.clock->Now() < until) {
        if (ping(s.ID, t_.ping_wait)) {
          ready = true;
          break;
        }
        sleep(t_.spawn_poll);
      }
      if (!ready) ready = ping(s.ID, t_.ping_wait);
      if (ready) {
        any_ready = true;
      } else {
        log_.Warn("broker: helper spawn requested but pipe not ready", {{"host_session", s.ID}});
      }
    }
    auto list = collectHostSessions();
    bool listed_ready = false;
    for (const auto& s : list) listed_ready = listed_ready || s.HelperReady;
    if (listed_ready || any_ready) {
      setSessionState("ready");
    } else if (!list.empty()) {
      setSessionState("helper_down");
    } else {
      setSessionState("no_session");
    }
  } catch (...) {
    log_.Error("ensureHelper panic", {{"recover", faultText(std::current_exception())}});
  }
}

bool Broker::ensureHelperForSession(std::uint32_t session) {
  if (session == 0 || session == kNoSession) return false;
  std::lock_guard lk(helperMu);
  if (ping(session, t_.ping_wait)) return true;
  auto exe = p_.agent_exe();
  auto args = agentsession::HelperArgs(server_, endpoint().Insecure);
  log_.Info("broker: on-demand helper spawn", {{"exe", exe.string()}, {"host_session", session}});
  auto [source, err] = spawnSessionHelper(session, exe, args);
  if (err) {
    log_.Warn("broker: on-demand spawn failed", {{"host_session", session}, {"err", err}});
    return false;
  }
  const TimePoint until = p_.clock->Now() + t_.on_demand_ready;
  while (p_.clock->Now() < until) {
    if (ping(session, t_.ping_wait)) return true;
    sleep(t_.on_demand_poll);
  }
  return ping(session, t_.ping_wait);
}

void Broker::notifyDirectClear() {
  const Message m = typed("clear_direct");
  for (const auto& s : p_.list_sessions()) {
    (void)p_.send_screen(s.ID, m, 0s);
    (void)p_.send_helper(s.ID, m, 0s);
  }
}

void Broker::helperLoop(const Context& ctx) {
  try {
    // The ticker runs from the loop's start: its first tick falls helper_tick after it, and a
    // tick missed while a check runs is not made up.
    TimePoint next = std::chrono::steady_clock::now() + t_.helper_tick;
    if (ctx.WaitFor(t_.first_ensure)) return;
    ensureHelper(endpoint().HTTP);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += t_.helper_tick;
      if (ctx.WaitFor(next - now)) return;
      if (Error err = p_.grant_secure_desktops())
        log_.Debug("secure desktop grant", {{"err", err}});
      auto sessions = collectHostSessions();
      screens.prewarm(log_, sessions);
      std::size_t ready = 0;
      for (const auto& s : sessions) ready += s.HelperReady ? 1 : 0;
      if (ready == 0 || ready < sessions.size()) {
        ensureHelper(endpoint().HTTP);
      } else {
        setSessionState("ready");
      }
    }
  } catch (...) {
    log_.Error("helper loop panic", {{"recover", faultText(std::current_exception())}});
  }
}

// ---- Logon handoff ----

void Broker::watchLogonHandoff(const Context& ctx) {
  while (!ctx.WaitFor(t_.logon_tick)) {
    try {
      Endpoint ep = endpoint();
      considerLogonHandoffs(ep.HTTP, ep.Insecure);
      const TimePoint now = p_.clock->Now();
      if (!last_note_ || now - *last_note_ >= t_.note_every) {
        last_note_ = now;
        noteUntrackedHelpers();
      }
    } catch (...) {
      log_.Error("logon handoff panic", {{"recover", faultText(std::current_exception())}});
    }
  }
}

void Broker::considerLogonHandoffs(const std::string& http_base, bool insecure) {
  std::vector<std::uint32_t> due;
  for (const auto& [session, source] : helperSpawnSource.Snapshot()) {
    if (session == 0) continue;
    if (agentsession::NeedsLogonHandoff(source, p_.user_desktop_ready(session)))
      due.push_back(session);
  }
  for (std::uint32_t session : due) {
    {
      std::lock_guard lk(busy_mu_);
      if (!handoff_busy_.insert(session).second) continue;
    }
    replaceLockScreenHelper(session, http_base, insecure);
    std::lock_guard lk(busy_mu_);
    handoff_busy_.erase(session);
  }
}

void Broker::replaceLockScreenHelper(std::uint32_t session, const std::string& http_base,
                                     bool insecure) {
  std::lock_guard lk(helperMu);
  std::string from = helperSpawnSource.Get(session).value_or("");
  if (!agentsession::NeedsLogonHandoff(from, p_.user_desktop_ready(session))) return;
  log_.Info("broker: logon handoff", {{"host_session", session}, {"from", from}});
  (void)p_.send_helper(session, typed("logon_handoff"), 0s);
  if (!waitHelperGone(session, t_.gone_first)) {
    (void)p_.send_helper(session, typed("shutdown"), 0s);
    if (!waitHelperGone(session, t_.gone_second)) {
      log_.Warn("broker: login helper did not exit", {{"host_session", session}});
      return;
    }
  }
  auto [source, err] =
      spawnSessionHelper(session, p_.agent_exe(), agentsession::HelperArgs(http_base, insecure));
  if (err) {
    log_.Warn("broker: logon respawn failed", {{"host_session", session}, {"err", err}});
    return;
  }
  if (waitHelperReady(session, t_.ready_after_logon)) {
    log_.Info("broker: user desktop helper ready", {{"host_session", session}, {"source", source}});
    replayHostTunnels(session);
  } else {
    log_.Warn("broker: user helper not ready after logon",
              {{"host_session", session}, {"source", source}});
  }
}

bool Broker::waitHelperGone(std::uint32_t session, Duration d) {
  const TimePoint until = p_.clock->Now() + d;
  while (p_.clock->Now() < until) {
    if (!ping(session, t_.ping_wait)) return true;
    sleep(t_.gone_poll);
  }
  return !ping(session, t_.ping_wait);
}

bool Broker::waitHelperReady(std::uint32_t session, Duration d) {
  const TimePoint until = p_.clock->Now() + d;
  while (p_.clock->Now() < until) {
    if (ping(session, t_.ping_wait)) return true;
    sleep(t_.ready_poll);
  }
  return ping(session, t_.ping_wait);
}

void Broker::replayHostTunnels(std::uint32_t session) {
  for (const auto& [id, m] : helperTunnels.Snapshot()) {
    if (m.HostSessionID != session || m.SessionID.empty()) continue;
    if (auto r = p_.send_helper(session, m, 0s); !r) {
      log_.Warn("broker: replay tunnel after logon",
                {{"session", m.SessionID}, {"host_session", session}, {"err", r.error()}});
    } else {
      log_.Info("broker: replayed tunnel after logon",
                {{"session", m.SessionID}, {"host_session", session}, {"mode", m.Mode}});
    }
  }
}

void Broker::noteUntrackedHelpers() {
  for (const auto& s : p_.list_sessions()) {
    if (s.ID == 0 || s.ID == kNoSession || helperSpawnSource.Get(s.ID)) continue;
    Message pong;
    if (ping(s.ID, t_.ping_wait, &pong))
      helperSpawnSource.Set(s.ID, agentsession::SpawnSourceFromPong(pong.Identity, pong.Desktop));
  }
}

// ---- The control connection's part ----

namespace {

class brokerRole final : public BrokerRole {
 public:
  brokerRole(std::shared_ptr<Broker> b, std::string http, std::string ws, bool insecure)
      : b_(std::move(b)), http_(std::move(http)), ws_(std::move(ws)), insecure_(insecure) {}

  std::uint64_t Connected(const Logger& log) override {
    log_ = log;
    std::uint64_t gen = ++b_->controlGen;
    log.Info("broker connected", {{"features", product::AgentFeatures() + " ,broker_service"},
                                  {"session", b_->sessionState()}});
    b_->notifyDirectClear();
    return gen;
  }
  Report Status() override { return b_->brokerStatus(); }
  void OpenTunnel(const Report& msg) override {
    std::string request = agentstatus::Encode(msg);
    if (!b_->claimForward(request)) return;
    b_->activeTunnels().fetch_add(1);
    std::shared_ptr<Broker> b = b_;
    Error err =
        goTask(TaskKind::kTunnel, [b, http = http_, ws = ws_, insecure = insecure_, msg, request] {
          b->forwardTunnel(http, ws, insecure, msg);
          b->releaseForward(request);
          b->activeTunnels().fetch_sub(1);
        });
    if (err) {
      b_->releaseForward(request);
      b_->activeTunnels().fetch_sub(1);
      log_.Warn("control message dropped", {{"type", msg.Type}, {"err", err}});
    }
  }
  void CloseTunnel(const Report& msg) override { b_->closeTunnel(msg.SessionID); }
  void Lost(std::uint64_t generation) override {
    // A thread of its own rather than a limited task: the drop after the latest loss must run
    // however often the connection came and went; the broker's end cuts its wait short.
    std::thread([b = b_, generation] { b->dropDirectAfterLoss(generation); }).detach();
  }

 private:
  std::shared_ptr<Broker> b_;
  std::string http_, ws_;
  bool insecure_;
  Logger log_;
};

}  // namespace

std::shared_ptr<BrokerRole> Broker::role(const std::string& http_base, const std::string& ws_base,
                                         bool insecure) {
  return std::make_shared<brokerRole>(shared_from_this(), http_base, ws_base, insecure);
}

Report Broker::brokerStatus() {
  Report r = buildStatus("", false);
  const std::string st = sessionState();
  r.RDPReady = st == "ready" || st == "secure_desktop";
  r.SessionState = st;
  r.PeerCapable = r.PeerRelayCapable = r.PeerRelayWrap = true;
  auto stored = hostSessions();
  auto sessions = stored ? *stored : p_.list_sessions();
  for (auto& s : sessions) s.HelperReady = ping(s.ID, t_.ping_wait);
  setHostSessions(sessions);
  r.HostSessions = sessions;
  Result<Message> pong = Unexpected(Error("no session"));
  if (sessions.empty()) {
    pong = p_.send_legacy(typed("ping"), t_.status_ping_wait);
  } else {
    pong = p_.send_helper(pickHostSession(sessions, 0), typed("ping"), t_.status_ping_wait);
  }
  if (pong) {
    if (!pong->SessionState.empty()) {
      r.SessionState = pong->SessionState;
      setSessionState(pong->SessionState);
    }
    r.Desktop = pong->Desktop;
  }
  return r;
}

bool Broker::claimForward(const std::string& request) {
  std::lock_guard lk(busy_mu_);
  return forwarding_.insert(request).second;
}

void Broker::releaseForward(const std::string& request) {
  std::lock_guard lk(busy_mu_);
  forwarding_.erase(request);
}

void Broker::forwardTunnel(const std::string& http_base, const std::string& ws_base, bool insecure,
                           const Report& msg) {
  const std::string mode = msg.Mode.empty() ? "screen" : msg.Mode;
  const std::uint32_t want = msg.HostSessionID;
  std::vector<SessionInfo> sessions;
  if (auto stored = hostSessions()) {
    sessions = *stored;
  } else {
    sessions = p_.list_sessions();
    for (auto& s : sessions) s.HelperReady = ping(s.ID, t_.ping_wait);
  }
  const std::uint32_t chosen = pickHostSession(sessions, want);
  std::string user, state;
  for (const auto& s : sessions) {
    if (s.ID == chosen) {
      user = s.User;
      state = s.State;
    }
  }
  if (state == "disconnected") {
    log_.Warn("broker: screen tunnel to disconnected session — input may be inert",
              {{"host_session", chosen}, {"user", user}});
  }
  Message m;
  m.Type = "open_tunnel";
  m.SessionID = msg.SessionID;
  m.Mode = mode;
  m.WSBase = ws_base;
  m.HTTPBase = http_base;
  m.Token = token_;
  m.RDPAddr = "127.0.0.1:3389";
  m.FileTransfer = msg.FileTransfer;
  m.MaxFileBytes = msg.MaxFileBytes;
  m.AllowedExtensions = msg.AllowedExtensions;
  m.AllowInsecure = insecure;
  m.HostSessionID = chosen;
  m.RequesterEmail = msg.RequesterEmail;
  m.PeerEnabled = msg.PeerEnabled;
  m.PeerKey = msg.PeerKey;
  m.PeerSTUN = msg.PeerSTUN;
  m.PeerRelay = msg.PeerRelay;
  m.PeerWrap = msg.PeerRelayWrapOn;

  if (chosen != 0) peerHost.Set(msg.SessionID, chosen);
  if (mode == "screen" && chosen != 0 && screens.forward(log_, chosen, m)) return;

  const std::string pipe = agentipc::PipeNameFor(chosen);
  Error last;
  if (chosen != 0) {
    log_.Info("broker: forwarding tunnel to helper", {{"session", msg.SessionID},
                                                      {"want_host", want},
                                                      {"host_session", chosen},
                                                      {"pipe", pipe},
                                                      {"user", user},
                                                      {"state", state},
                                                      {"mode", mode}});
    auto r = p_.send_helper(chosen, m, 0s);
    last = r ? Error() : r.error();
    if (last && want != 0) {
      log_.Warn(
          "broker: explicit host helper unavailable; retrying after spawn",
          {{"session", msg.SessionID}, {"host_session", chosen}, {"pipe", pipe}, {"err", last}});
      if (ensureHelperForSession(chosen)) {
        auto again = p_.send_helper(chosen, m, 0s);
        last = again ? Error() : again.error();
      }
    }
  }
  if (want == 0 && (last || chosen == 0)) {
    log_.Warn("broker: per-session helper miss, trying legacy pipe",
              {{"host_session", chosen}, {"err", last}});
    auto r = p_.send_legacy(m, 0s);
    last = r ? Error() : r.error();
  }
  if (last) {
    log_.Warn("broker: forward tunnel to helper failed", {{"err", last},
                                                          {"session", msg.SessionID},
                                                          {"host_session", chosen},
                                                          {"pipe", pipe},
                                                          {"user", user}});
    setSessionState("helper_down");
    return;
  }
  if (!msg.SessionID.empty() && chosen != 0) helperTunnels.Set(msg.SessionID, m);
  log_.Info("broker: tunnel forwarded", {{"session", msg.SessionID},
                                         {"host_session", chosen},
                                         {"pipe", pipe},
                                         {"user", user},
                                         {"mode", mode}});
}

void Broker::closeTunnel(const std::string& session_id) {
  helperTunnels.Erase(session_id);
  Message m = typed("close_tunnel");
  m.SessionID = session_id;
  screens.sendTo(m);
  screens.forget(session_id);
  if (auto host = peerHost.Get(session_id)) (void)p_.send_helper(*host, m, 0s);
  // The tunnel has ended: a later loss of the control connection drops nothing for it.
  peerHost.Erase(session_id);
}

std::optional<std::uint32_t> Broker::sessionNamedBy(const agentstatus::Report& msg) const {
  if (msg.HostSessionID != 0) return msg.HostSessionID;
  if (msg.SessionID.empty()) return std::nullopt;
  if (auto host = peerHost.Get(msg.SessionID); host && *host != 0) return *host;
  return std::nullopt;
}

void Broker::dropDirectAfterLoss(std::uint64_t generation) {
  if (ended.WaitFor(t_.drop_after)) return;
  if (controlGen.load() != generation) return;
  for (const auto& [id, host] : peerHost.Snapshot()) {
    if (id.empty() || host == 0) continue;
    Message m = typed("drop_direct");
    m.SessionID = id;
    screens.sendTo(m);
    (void)p_.send_helper(host, m, 0s);
  }
}

// ---- runBroker ----

std::jthread startUpdateTask(const Context& ctx, Clock& clock, Duration wait,
                             bool service_installed, std::function<void()> run) {
  if (service_installed) return {};
  return std::jthread([ctx, &clock, wait, run = std::move(run)] {
    if (clock.SleepUntilSignal(wait, ctx.DoneSignal())) run();
  });
}

void runBroker(const Signal& stop, const Logger& log, BrokerOptions opts) {
  auto cfg = config::LoadAgent();
  std::string token = cfg ? cfg->token : "";
  std::string server;
  if (cfg) {
    server = std::string(TrimSpaceASCII(cfg->active_url));
    if (server.empty()) server = std::string(TrimSpaceASCII(cfg->server));
  }
  if (!cfg || token.empty() || server.empty()) {
    if (!cfg && !Is(cfg.error(), ErrNotExist)) {
      log.Error("broker: agent.json missing token", {{"err", cfg.error()}});
    } else if (!cfg || token.empty()) {
      log.Error("broker: agent.json missing token");
    }
    if (server.empty()) log.Error("broker: empty server URL");
    stop.Wait();
    return;
  }
  bool insecure = netutil::AllowInsecureFromEnv();
  // The sync task ends when the broker does (after its stop signal).
  Signal sync_stop;
  std::jthread gateway_sync;
  if (auto exe = platform::ExecutablePath()) {
    std::filesystem::path folder = exe->parent_path();
    Error first = autoupdate::SyncGatewayApp(folder);
    if (first) log.Warn("broker: gateway app sync", {{"err", first}});
    gateway_sync = std::jthread([folder, log, sync_stop, failing = static_cast<bool>(first)] {
      autoupdate::syncGatewayAppLoop(folder, log, sync_stop, failing);
    });
  }
  if (auto exe = platform::ExecutablePath()) {
    std::string version =
        std::string(TrimSpaceASCII(autoupdate::readReleaseVersionBesideExe(exe->parent_path())));
    if (!version.empty()) (void)autoupdate::WriteDisplayVersion(version);
  }
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread stop_watch([&stop, cancel = cancel](std::stop_token st) {
    while (!st.stop_requested() && !stop.WaitFor(100ms)) {
    }
    cancel();
  });
  std::jthread sas;
  if (opts.start_sas && sasStarter()) sas = sasStarter()(ctx, log);

  auto broker =
      std::make_shared<Broker>(log, token, server, opts.platform, opts.timing, opts.screens);
  TimePoint soft_at = std::chrono::steady_clock::now();
  AgentEndpoint ep = resolveAgentEndpoint(ctx, log, server, insecure, soft_at);
  broker->setEndpoint({ep.http_base, ep.insecure});
  log.Info("broker: post-endpoint", {{"http", ep.http_base}, {"ws", ep.ws_base}});

  std::jthread ui_apply([ctx, log] { applyStagedUiLoop(ctx, log); });
  std::jthread updates = startUpdateTask(
      ctx, *opts.platform.clock, opts.timing.update_start, watchdog::Installed(),
      [ctx, log, broker, token] {
        Broker::Endpoint e = broker->endpoint();
        log.Info("broker: update task started", {{"server", e.HTTP}});
        autoupdate::Options o{.Server = e.HTTP,
                              .Channel = "stable",
                              .Token = token,
                              .AllowInsecure = e.Insecure,
                              .IsIdle = [broker] { return broker->activeTunnels().load() == 0; },
                              .Log = log};
        try {
          autoupdate::Run(ctx, std::move(o));
        } catch (const std::exception& ex) {
          log.Error("autoupdate panic", {{"recover", ex.what()}});
        }
      });
  std::jthread helper_loop([broker, ctx] { broker->helperLoop(ctx); });
  std::jthread logon_watch([broker, ctx] { broker->watchLogonHandoff(ctx); });

  while (!ctx.Done()) {
    log.Info("broker: dialing control", {{"url", ep.ws_base + "/ws/agent"}});
    AgentArgs a;
    a.http_base = ep.http_base;
    a.ws_base = ep.ws_base;
    a.token = token;
    a.hostname = platform::ComputerName();
    a.active_tunnels = &broker->activeTunnels();
    a.allow_insecure = ep.insecure;
    a.broker = broker->role(ep.http_base, ep.ws_base, ep.insecure);
    // Prompts for a message that names a Windows session go to that session's tray.
    a.facilities = std::make_shared<SessionRoutedFacilities>(
        installedHostFacilities(),
        [broker](const agentstatus::Report& msg) { return broker->sessionNamedBy(msg); });
    a.timing = opts.control;
    if (Error err = runAgent(ctx, log, a)) log.Warn("broker disconnected", {{"err", err}});
    if (ctx.WaitFor(opts.timing.redial)) break;
    ep = resolveAgentEndpoint(ctx, log, server, ep.insecure, soft_at);
    broker->setEndpoint({ep.http_base, ep.insecure});
  }
  cancel();
  broker->ended.Close();
  helper_loop.join();
  logon_watch.join();
  ui_apply.join();
  if (updates.joinable()) updates.join();
  stop_watch.request_stop();
  sync_stop.Close();
}

}  // namespace qel::agent2
