#include "agent2/control/control.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agent2/control/facilities.h"
#include "agent2/control/integration.h"
#include "agent2/supportview/supportview.h"
#include "agent2/tasks/tasks.h"
#include "agent2/tasks/util.h"
#include "agent2/tunnel/tunnel.h"
#include "agent2/upkeep/upkeep.h"
#include "agentapi/agentapi.h"
#include "autoupdate/diagnostics.h"
#include "autoupdate/status.h"
#include "autoupdate/updater.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "hostconsent/invites.h"
#include "netutil/escape.h"
#include "netutil/http.h"
#include "netutil/websocket.h"
#include "product/product.h"
#include "screen/protocol/rdp.h"

namespace qel::agent2 {

using agentstatus::Report;

bool HostFacilities::Prompt(const Context&, const Report&) {
  return false;
}
bool HostFacilities::PromptInvite(const Context&, const Report&) {
  return false;
}

Report HostFacilities::RunIntegrationCall(const Context&, const Report& call) {
  return runIntegrationCall(call);
}

void HostFacilities::ApplyIntegrationConfig(const Report& cfg) {
  applyIntegrationConfig(cfg);
}
Error HostFacilities::ApplyQuietMode(bool) {
  return {};
}

Error HostFacilities::ForceCheckAndApply(const Context& ctx, const std::string& http_base,
                                         const std::string& channel, const std::string& token,
                                         bool insecure, const Logger& log) {
  return autoupdate::ForceCheckAndApply(ctx, http_base, channel, token, insecure, log);
}

Result<Bytes> HostFacilities::BuildDiagnosticsZip() {
  return autoupdate::BuildDiagnosticsZip(
      autoupdate::DefaultDiagnosticsSources(diagnosticsPrintFolders()));
}

void HostFacilities::SupportView(const Context& ctx, std::mutex& consent_mu,
                                 const std::function<void(const std::string&)>& write_ws,
                                 const std::string& http_base, const std::string& token,
                                 bool insecure, const Logger& log, const Report& req) {
  { std::lock_guard lock(consent_mu); }
  Report r;
  r.Type = std::string(agentstatus::kSupportViewResponse);
  r.SessionID = req.SessionID;
  r.Accepted = false;
  write_ws(agentstatus::Encode(r));
  if (Error err = agentapi::PostSupportViewResponse(ctx, http_base, token, req.SessionID, false, "",
                                                    insecure)) {
    log.Warn("support view response http failed", {{"session_id", req.SessionID}, {"err", err}});
  }
}

void HostFacilities::ShowAlert(const std::string& title, const std::string& text,
                               const Logger& log) {
  log.Warn("alert not shown: no alert facility", {{"title", title}, {"text", text}});
}

std::shared_ptr<HostFacilities> HostFacilities::InSession(std::uint32_t) {
  return nullptr;
}

namespace {

// Answers the user gave that are still on their way to the server.
struct owedAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t n = 0;
};
owedAnswers& owed() {
  static owedAnswers o;
  return o;
}

// Counts one answer from the moment it is given until it has been sent.
class answerOwed {
 public:
  answerOwed() {
    std::lock_guard lock(owed().mu);
    ++owed().n;
  }
  ~answerOwed() {
    std::lock_guard lock(owed().mu);
    if (--owed().n == 0) owed().cv.notify_all();
  }
  answerOwed(const answerOwed&) = delete;
  answerOwed& operator=(const answerOwed&) = delete;
};

// One control connection's shared state; answer tasks may outlive the connection.
struct connState {
  netutil::WebSocketPtr ws;
  std::mutex write_mu;
  std::mutex invite_mu;
  std::mutex consent_mu;
  // The broker serialises invite, consent and support-view prompts alike.
  std::mutex& inviteLock(bool broker) { return broker ? consent_mu : invite_mu; }
  void writeWS(const std::string& text) {
    std::lock_guard lock(write_mu);
    (void)ws->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    (void)ws->WriteMessage(netutil::MessageType::kText, AsBytes(text));
  }
};

// A message whose task did not start is dropped. One line tells of each run of drops of a kind
// of message, so that a flood does not flood the log too.
void dropped(const Logger& log, const std::string& type, const Error& err) {
  static std::mutex mu;
  static std::set<std::string> dropping;
  std::lock_guard lock(mu);
  if (!err) {
    dropping.erase(type);
    return;
  }
  if (dropping.insert(type).second) {
    log.Warn("control message dropped", {{"type", type}, {"err", err}});
  }
}

void sendStatus(connState& c, const Logger& log, const AgentArgs& a) {
  if (a.broker) {
    c.writeWS(agentstatus::Encode(a.broker->Status()));
    return;
  }
  Report r = buildStatus(a.rdp_addr, a.oneshot);
  c.writeWS(agentstatus::Encode(r));
  log.Info("capability", {{"rdp_ready", r.RDPReady.value_or(false)},
                          {"session_state", r.SessionState},
                          {"update_state", r.UpdateState},
                          {"version", r.AgentVersion}});
}

// What a message's handler works with: the connection and what it was made with.
struct dispatchEnv {
  const Context& ctx;
  const Logger& log;
  const AgentArgs& a;
  const std::shared_ptr<connState>& c;
  const std::shared_ptr<HostFacilities>& fac;
  bool broker() const { return a.broker != nullptr; }
};

// A question of the server that the local user answers: the prompt that asks, the answer's
// record, its POST and the line a failed POST logs.
struct pendingRequest {
  std::string_view response_type;
  std::string Report::*id;  // the key that names the request in the answer
  std::string_view id_key;  // its name in the log
  std::string_view post_failed;
  bool (HostFacilities::*prompt)(const Context&, const Report&);
  Error (*post)(const Context&, std::string_view http_base, std::string_view token,
                std::string_view id, bool accepted, bool allow_insecure);
};

const pendingRequest kInviteRequest{agentstatus::kHostInviteResponse,
                                    &Report::InviteID,
                                    "invite_id",
                                    "host invite response http failed",
                                    &HostFacilities::PromptInvite,
                                    &agentapi::PostInviteResponse};
const pendingRequest kConsentRequest{
    agentstatus::kHostConsentResponse,   &Report::SessionID,      "session_id",
    "host consent response http failed", &HostFacilities::Prompt, &agentapi::PostConsentResponse};

// The answer task: asks under the prompt lock and sends the answer both ways (the websocket,
// then the POST). The broker passes a failed POST over in silence.
Error answerPending(const dispatchEnv& e, const pendingRequest& req, TaskKind kind,
                    std::mutex& prompt_mu, Report msg) {
  return goTask(kind, [ctx = e.ctx, log = e.log, a = e.a, c = e.c, fac = e.fac, &req, &prompt_mu,
                       msg = std::move(msg)] {
    std::lock_guard lock(prompt_mu);
    bool accepted = ((*fac).*req.prompt)(ctx, msg);
    answerOwed sending;
    const std::string& id = msg.*req.id;
    Report r;
    r.Type = std::string(req.response_type);
    r.*req.id = id;
    r.Accepted = accepted;
    c->writeWS(agentstatus::Encode(r));
    Error err = req.post(ctx, a.http_base, a.token, id, accepted, a.allow_insecure);
    if (err && !a.broker) {
      log.Warn(req.post_failed, {{req.id_key, id}, {"accepted", accepted}, {"err", err}});
    }
  });
}

// The broker hands the tunnel to a helper.
void onBrokerOpenTunnel(const dispatchEnv& e, Report& msg) {
  if (!msg.SessionID.empty()) e.a.broker->OpenTunnel(msg);
}

void onBrokerCloseTunnel(const dispatchEnv& e, Report& msg) {
  e.a.broker->CloseTunnel(msg);
}

// The broker's update loop takes the request from the check-now marker.
void onBrokerCheckUpdates(const dispatchEnv& e, Report&) {
  if (Error err = autoupdate::RequestCheckNow()) {
    e.log.Warn("update check request", {{"err", err}});
  } else {
    e.log.Info("update check requested");
  }
}

// The probes (RDP port, constrained network) run on the tunnel's task, so a flood of requests
// never holds up the read loop.
void onOpenTunnel(const dispatchEnv& e, Report& msg) {
  if (msg.SessionID.empty()) return;
  auto start = [log = e.log, a = e.a, msg](const Context& tctx) {
    std::string mode = msg.Mode;
    if (mode.empty()) mode = screen::RDPReady(a.rdp_addr) ? "rdp" : "screen";
    tunnelRequest req;
    req.SessionID = msg.SessionID;
    req.RDPAddr = a.rdp_addr;
    req.Mode = mode;
    req.Policy = {msg.FileTransfer, msg.MaxFileBytes, msg.AllowedExtensions};
    req.AllowInsecure = a.allow_insecure;
    req.Requester = msg.RequesterEmail;
    req.Offer = sessionOffer(log, msg.PeerKey, msg.PeerSTUN, msg.PeerEnabled, msg.PeerRelay,
                             msg.PeerRelayWrapOn);
    req.ControlAt = controlAt;
    req.ScreenHost = a.screen_host;
    if (a.active_tunnels) a.active_tunnels->fetch_add(1);
    handleTunnel(tctx, log, a.http_base, a.ws_base, a.token, std::move(req));
    if (a.active_tunnels) a.active_tunnels->fetch_sub(1);
  };
  auto opened = openTunnel(e.ctx, msg.SessionID, agentstatus::Encode(msg), std::move(start));
  dropped(e.log, msg.Type, opened ? Error() : opened.error());
}

void onCloseTunnel(const dispatchEnv&, Report& msg) {
  stopTunnel(msg.SessionID);
}

void onCheckUpdates(const dispatchEnv& e, Report& msg) {
  if (e.a.oneshot) return;
  dropped(e.log, msg.Type,
          goTask(TaskKind::kUpdate, [ctx = e.ctx, log = e.log, a = e.a, fac = e.fac] {
            log.Info("admin requested update check");
            if (Error err = fac->ForceCheckAndApply(ctx, a.http_base, a.update_channel, a.token,
                                                    a.allow_insecure, log)) {
              log.Warn("admin update check failed", {{"err", err}});
            } else {
              log.Info("admin update check finished",
                       {{"version", autoupdate::CollectLocalVersions().AgentVersion}});
            }
          }));
}

void onDeviceSettings(const dispatchEnv& e, Report& msg) {
  // Quiet mode is the tray's; a setting it could not take is not the server's to hear of.
  (void)e.fac->ApplyQuietMode(msg.QuietMode.value_or(false));
}

void onIntegrationCall(const dispatchEnv& e, Report& msg) {
  dropped(e.log, msg.Type,
          goTask(TaskKind::kIntegration, [ctx = e.ctx, c = e.c, fac = e.fac, call = msg] {
            c->writeWS(agentstatus::Encode(fac->RunIntegrationCall(ctx, call)));
          }));
}

void onIntegrationConfig(const dispatchEnv& e, Report& msg) {
  e.fac->ApplyIntegrationConfig(msg);
}

void onRequestDiagnostics(const dispatchEnv& e, Report& msg) {
  dropped(e.log, msg.Type,
          goTask(TaskKind::kDiagnostics,
                 [ctx = e.ctx, log = e.log, a = e.a, fac = e.fac, id = msg.RequestID] {
                   uploadDiagnostics(ctx, log, a.http_base, a.token, id, a.allow_insecure, *fac);
                 }));
}

// One prompt per invite id; the broker logs neither line of the notify.
void onHostInviteNotify(const dispatchEnv& e, Report& msg) {
  if (msg.InviteID.empty()) return;
  if (!claimInvitePrompt(msg.InviteID)) {
    if (!e.broker())
      e.log.Info("host invite notify ignored (already prompted)", {{"invite_id", msg.InviteID}});
    return;
  }
  if (!e.broker()) {
    e.log.Info(
        "host invite notify received",
        {{"invite_id", msg.InviteID}, {"code", msg.InviteCode}, {"from", msg.RequesterEmail}});
  }
  Error err = answerPending(e, kInviteRequest, TaskKind::kInvite, e.c->inviteLock(e.broker()), msg);
  // An invite that was not asked may be asked when it comes again.
  if (err) unclaimInvitePrompt(msg.InviteID);
  dropped(e.log, msg.Type, err);
}

void onHostConsentRequest(const dispatchEnv& e, Report& msg) {
  if (msg.SessionID.empty()) return;
  dropped(e.log, msg.Type,
          answerPending(e, kConsentRequest, TaskKind::kConsent, e.c->consent_mu, msg));
}

void onSupportViewRequest(const dispatchEnv& e, Report& msg) {
  // The texts come from the server: quoted where they could break the line or its fields.
  auto field = [](const std::string& t) { return t.empty() ? t : QuoteLogText(t); };
  supportViewLog(fmt::format("request session={} mode={} token_len={} host={} from={}",
                             field(msg.SessionID), field(msg.Mode), msg.ViewerToken.size(),
                             field(msg.HostDeviceName), field(msg.RequesterEmail)));
  if (!msg.SessionID.empty() && !msg.ViewerToken.empty()) {
    dropped(
        e.log, msg.Type,
        goTask(TaskKind::kConsent, [ctx = e.ctx, log = e.log, a = e.a, c = e.c, fac = e.fac, msg] {
          fac->SupportView(
              ctx, c->consent_mu, [c](const std::string& t) { c->writeWS(t); }, a.http_base,
              a.token, a.allow_insecure, log, msg);
        }));
    return;
  }
  supportViewLog("ignored: missing session or viewer token");
  dropped(e.log, msg.Type, goTask(TaskKind::kAlert, [log = e.log, fac = e.fac] {
            fac->ShowAlert("QEL — поддержка",
                           "Получен запрос поддержки без токена сеанса. Обновите сервер и агент.",
                           log);
          }));
}

// One message kind's handler; a row that needs the broker serves the broker's connection only.
struct controlHandler {
  std::string_view type;
  bool needs_broker;
  void (*fn)(const dispatchEnv&, Report&);
};

// The handlers of both roles: a kind that the broker handles its own way has the broker's row
// first, and the row for everyone after it.
constexpr controlHandler kHandlers[] = {
    {agentstatus::kOpenTunnel, true, &onBrokerOpenTunnel},
    {agentstatus::kCloseTunnel, true, &onBrokerCloseTunnel},
    {agentstatus::kCheckUpdates, true, &onBrokerCheckUpdates},
    {agentstatus::kOpenTunnel, false, &onOpenTunnel},
    {agentstatus::kCloseTunnel, false, &onCloseTunnel},
    {agentstatus::kCheckUpdates, false, &onCheckUpdates},
    {agentstatus::kDeviceSettings, false, &onDeviceSettings},
    {agentstatus::kIntegrationCall, false, &onIntegrationCall},
    {agentstatus::kHostInviteNotify, false, &onHostInviteNotify},
    {agentstatus::kIntegrationConfig, false, &onIntegrationConfig},
    {agentstatus::kRequestDiagnostics, false, &onRequestDiagnostics},
    {agentstatus::kHostConsentRequest, false, &onHostConsentRequest},
    {agentstatus::kSupportViewRequest, false, &onSupportViewRequest},
};

// A kind no row of this role names is dropped without a line.
void dispatch(const dispatchEnv& e, Report msg) {
  for (const controlHandler& h : kHandlers) {
    if (h.type != msg.Type || (h.needs_broker && !e.broker())) continue;
    h.fn(e, msg);
    return;
  }
}

}  // namespace

bool waitAnswersSent(Duration timeout) {
  std::unique_lock lock(owed().mu);
  return owed().cv.wait_for(lock, timeout, [] { return owed().n == 0; });
}

bool claimInvitePrompt(const std::string& invite_id) {
  return hostconsent::ClaimInvitePrompt(product::ConfigDir(), invite_id,
                                        std::chrono::system_clock::now());
}

void unclaimInvitePrompt(const std::string& invite_id) {
  hostconsent::UnclaimInvitePrompt(product::ConfigDir(), invite_id);
}

Report buildStatus(const std::string& rdp_addr, bool oneshot) {
  Report r;
  r.Type = std::string(agentstatus::kAgentStatus);
  r.RDPReady = oneshot ? false : screen::RDPReady(rdp_addr);
  r.SessionState = "ready";
  r.PeerCapable = r.PeerRelayCapable = r.PeerRelayWrap = true;
  autoupdate::LocalVersions lv = autoupdate::CollectLocalVersions();
  r.AgentVersion = lv.AgentVersion;
  r.GatewayVersion = lv.GatewayVersion;
  r.UpdaterVersion = lv.UpdaterVersion;
  r.AgentSHA256 = lv.AgentSHA256;
  r.GatewaySHA256 = lv.GatewaySHA256;
  r.UpdaterSHA256 = lv.UpdaterSHA256;
  if (auto st = autoupdate::ReadStatus()) {
    r.UpdateState = st->State;
    r.UpdateMessage = st->Message;
    r.UpdateBuild = st->Build;
    r.UpdateVersion = st->Version;
    if (st->UpdatedAt != WallTime{}) r.UpdateUpdatedAt = st->UpdatedAt;
  }
  return r;
}

void uploadDiagnostics(const Context& ctx, const Logger& log, const std::string& http_base,
                       const std::string& token, const std::string& request_id, bool insecure,
                       HostFacilities& facilities) {
  if (TrimSpaceASCII(request_id).empty()) return;
  auto zip = facilities.BuildDiagnosticsZip();
  if (!zip) {
    log.Warn("build diagnostics", {{"err", zip.error()}});
    return;
  }
  // The id comes from the server and goes into a header: refuse bytes a header cannot carry.
  for (unsigned char ch : request_id) {
    if (ch < 0x20 || ch == 0x7f) {
      log.Warn("diagnostics request", {{"err", "invalid diagnostics request id"}});
      return;
    }
  }
  auto req = netutil::NewRequest("POST", agentapi::JoinRoute(http_base, "/api/agent/diagnostics"),
                                 std::string(AsString(*zip)));
  if (!req) {
    log.Warn("diagnostics request", {{"err", req.error()}});
    return;
  }
  req->header.Set("Content-Type", "application/zip");
  req->header.Set("X-Agent-Token", token);
  req->header.Set("X-Diagnostics-Request", request_id);
  auto resp = netutil::HTTPClient(insecure, std::chrono::seconds(90)).Do(ctx, std::move(*req));
  if (!resp) {
    log.Warn("upload diagnostics", {{"err", resp.error()}});
    return;
  }
  (void)resp->ReadBody();
  if (resp->status_code < 300) {
    log.Info("diagnostics uploaded",
             {{"request_id", request_id}, {"bytes", static_cast<std::int64_t>(zip->size())}});
  } else {
    log.Warn("upload diagnostics rejected", {{"status", resp->status}});
  }
}

Error runAgent(const Context& ctx, const Logger& log, const AgentArgs& a) {
  std::shared_ptr<HostFacilities> fac = a.facilities ? a.facilities : installedHostFacilities();
  netutil::Dialer dialer = netutil::AgentDialer(a.allow_insecure, a.timing.dial_timeout);
  std::string url = a.ws_base + "/ws/agent";
  if (!a.hostname.empty()) url += "?hostname=" + netutil::QueryEscape(a.hostname);
  netutil::Header header;
  header.Set("X-Agent-Token", a.token);
  auto dialed = dialer.Dial(Context(), url, header);
  if (!dialed) {
    if (a.broker) log.Warn("broker dial failed", {{"url", url}, {"err", dialed.error()}});
    return dialed.error();
  }

  auto c = std::make_shared<connState>();
  c->ws = dialed->conn;
  c->ws->SetReadLimit(kControlMessageLimit);
  auto unwatch = AfterFunc(ctx, [ws = c->ws] { (void)ws->Close(); });
  std::uint64_t generation = 0;
  if (a.broker) {
    generation = a.broker->Connected(log);
  } else {
    log.Info("connected to control server",
             {{"features", product::AgentFeatures()},
              {"version", autoupdate::CollectLocalVersions().AgentVersion}});
  }

  netutil::ArmControlRead(*c->ws, c->write_mu, a.timing.keepalive);
  Signal ping_done;
  std::jthread pinger =
      netutil::StartControlPing(c->ws, c->write_mu, ping_done, a.timing.keepalive);

  sendStatus(*c, log, a);
  if (a.on_ready) a.on_ready();

  Signal conn_done;
  std::jthread status_task([&] {
    while (!conn_done.WaitFor(a.timing.status_every)) {
      if (ctx.Done()) return;
      sendStatus(*c, log, a);
    }
  });

  Error read_err;
  for (;;) {
    (void)netutil::BumpControlRead(*c->ws, a.timing.keepalive);
    auto m = c->ws->ReadMessage();
    if (!m) {
      read_err = m.error();
      break;
    }
    if (!a.broker) {
      controlSeen.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    }
    auto msg = agentstatus::Decode(AsString(m->data));
    if (!msg) continue;
    dispatch({ctx, log, a, c, fac}, std::move(*msg));
  }
  conn_done.Close();
  ping_done.Close();
  if (a.broker) a.broker->Lost(generation);
  (void)c->ws->Close();
  status_task.join();
  pinger.join();
  unwatch();
  return read_err;
}

}  // namespace qel::agent2
