#include "agent2/tunnel/tunnel.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agent2/tasks/tasks.h"
#include "agent2/tasks/util.h"
#include "agentapi/agentapi.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "desktop/config/agent.h"
#include "hostsessionui/sessionui.h"
#include "netutil/escape.h"
#include "netutil/http.h"
#include "netutil/proxy.h"
#include "netutil/websocket.h"
#include "relay/wsconn.h"
#include "tunnel/rdp.h"
#include "yamux/session.h"

namespace qel::agent2 {

std::atomic<std::int64_t> controlSeen{0};

namespace {

struct tunnelStop {
  CancelFunc cancel;
  void stop() const {
    if (cancel) cancel();
  }
};
using tunnelStopPtr = std::shared_ptr<tunnelStop>;

std::mutex g_mu;
std::map<std::string, tunnelStopPtr> g_stops;
std::mutex g_notice_mu;
ConnectionNotice g_notice;  // guarded by g_notice_mu

// The open_tunnel requests of one session id: the one running or starting now, and the newest
// one waiting to replace it. One task per id works through them.
struct openSlot {
  struct waiting {
    std::string request;
    std::function<void(const Context&)> start;
  };
  std::string request;  // the request running or starting now
  CancelFunc cancel;    // ends it
  std::optional<waiting> next;
  std::uint64_t run = 0;      // numbers the starts of this id
  int relays = 0;             // relay connections of the current start open now
  bool relay_seen = false;    // the current start has had a relay connection
  bool next_on_loss = false;  // next repeats request; it replaces it once the relay is lost
};
std::map<std::string, openSlot> g_opens;  // guarded by g_mu
std::uint64_t g_runs = 0;                 // guarded by g_mu

// The start that runs on this thread, as runOpens marks it; handleTunnel reports the relay
// connections of its tunnel under it.
struct openRun {
  std::string id;
  std::uint64_t run = 0;
};
thread_local openRun t_open_run;

// The task of one id: runs each waiting request in turn, until none waits.
void runOpens(const Context& ctx, const std::string& id) {
  for (;;) {
    auto [run_ctx, cancel] = WithCancel(ctx);
    std::function<void(const Context&)> start;
    {
      std::lock_guard lock(g_mu);
      openSlot& slot = g_opens[id];
      if (!slot.next) {
        g_opens.erase(id);
        return;
      }
      slot.request = std::move(slot.next->request);
      start = std::move(slot.next->start);
      slot.next.reset();
      slot.next_on_loss = false;
      slot.cancel = cancel;
      slot.run = ++g_runs;
      slot.relays = 0;
      slot.relay_seen = false;
      t_open_run = {id, slot.run};
    }
    start(run_ctx);
    t_open_run = {};
    cancel();
  }
}

// A relay connection of the given start came up (up) or ended. When the last one ends while a
// repeat of the request waits, the server has asked again for a host on the relay: the start
// is replaced by the repeat.
void relayChanged(const openRun& r, bool up) {
  CancelFunc replace;
  {
    std::lock_guard lock(g_mu);
    auto it = g_opens.find(r.id);
    if (it == g_opens.end() || it->second.run != r.run) return;
    openSlot& slot = it->second;
    if (up) {
      ++slot.relays;
      slot.relay_seen = true;
      return;
    }
    if (--slot.relays > 0 || !slot.next_on_loss) return;
    slot.next_on_loss = false;
    replace = slot.cancel;
  }
  if (replace) replace();
}

// The tunnel's relay connection; tells relayChanged once when it ends (read failure or close).
class trackedRelay final : public Conn, public EachWriter {
 public:
  trackedRelay(ConnPtr conn, openRun run) : conn_(std::move(conn)), run_(std::move(run)) {
    relayChanged(run_, true);
  }
  ~trackedRelay() override { ended(); }
  Result<std::size_t> Read(MutableByteView buf) override {
    auto n = conn_->Read(buf);
    if (!n) ended();
    return n;
  }
  Result<std::size_t> Write(ByteView data) override { return conn_->Write(data); }
  // Passed on, so that a sealed frame's two messages still go out in one socket write.
  Error WriteEach(std::span<const ByteView> bufs) override { return WriteParts(*conn_, bufs); }
  Error Close() override {
    Error err = conn_->Close();
    ended();
    return err;
  }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  void ended() {
    if (!ended_.exchange(true)) relayChanged(run_, false);
  }
  ConnPtr conn_;
  openRun run_;
  std::atomic<bool> ended_{false};
};

tunnelStopPtr swapStop(const std::string& id, tunnelStopPtr next) {
  std::lock_guard lock(g_mu);
  tunnelStopPtr prev = g_stops[id];
  g_stops[id] = std::move(next);
  return prev;
}

tunnelStopPtr loadStop(const std::string& id) {
  std::lock_guard lock(g_mu);
  auto it = g_stops.find(id);
  return it == g_stops.end() ? nullptr : it->second;
}

void compareAndDelete(const std::string& id, const tunnelStopPtr& mine) {
  std::lock_guard lock(g_mu);
  auto it = g_stops.find(id);
  if (it != g_stops.end() && it->second == mine) g_stops.erase(it);
}

// Hands out at most limit streams at once: a stream counts until every holder has let it go.
// Streams past the limit are closed as they arrive.
class streamLimit final : public peerpath::StreamAcceptor {
 public:
  streamLimit(peerpath::StreamAcceptorPtr inner, std::size_t limit, Logger log, std::string session)
      : inner_(std::move(inner)),
        limit_(limit),
        log_(std::move(log)),
        session_(std::move(session)) {}

  Result<ConnPtr> Accept() override {
    for (;;) {
      auto s = inner_->Accept();
      if (!s) return s;
      if (open_->fetch_add(1) >= limit_) {
        open_->fetch_sub(1);
        (void)(*s)->Close();
        // The first refusal of each run of them is logged, then every hundredth.
        if (refused_++ % 100 == 0) {
          log_.Warn("tunnel stream refused", {{"session", session_},
                                              {"limit", static_cast<std::int64_t>(limit_)},
                                              {"refused", static_cast<std::int64_t>(refused_)}});
        }
        continue;
      }
      refused_ = 0;
      ConnPtr stream = *s;
      Conn* raw = stream.get();
      return ConnPtr(raw, [stream, open = open_](Conn*) mutable {
        stream.reset();
        open->fetch_sub(1);
      });
    }
  }
  Error Close() override { return inner_->Close(); }

 private:
  peerpath::StreamAcceptorPtr inner_;
  std::size_t limit_;
  Logger log_;
  std::string session_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t refused_ = 0;  // only the accepting task touches it
};

}  // namespace

peerpath::StreamAcceptorPtr limitStreams(peerpath::StreamAcceptorPtr acceptor, std::size_t limit,
                                         const Logger& log, const std::string& session_id) {
  return std::make_shared<streamLimit>(std::move(acceptor), limit, log, session_id);
}

void SetConnectionNotice(ConnectionNotice notice) {
  std::lock_guard lock(g_notice_mu);
  g_notice = std::move(notice);
}

void announceConnected(const std::string& requester, const std::string& mode) {
  ConnectionNotice notice;
  {
    std::lock_guard lock(g_notice_mu);
    notice = g_notice;
  }
  if (!notice) return;
  // Notices share the alerts' limit; one that finds it full is not shown.
  (void)goTask(TaskKind::kAlert, [notice, requester, mode] { notice(requester, mode); });
}

std::size_t runningTunnels() {
  std::lock_guard lock(g_mu);
  return g_stops.size();
}

Result<TunnelOpen> openTunnel(const Context& ctx, const std::string& session_id,
                              std::string request, std::function<void(const Context&)> start) {
  CancelFunc replaced;
  bool created = false;
  {
    std::lock_guard lock(g_mu);
    if (auto it = g_opens.find(session_id); it != g_opens.end()) {
      openSlot& slot = it->second;
      if (slot.next ? slot.next->request == request : slot.request == request) {
        // The same request while the tunnel is still starting, or while its relay connection
        // is up, asks for nothing new. Once that relay connection is lost (the server closed
        // it to pair a new viewer, and asks again for a host), the repeat starts anew; the loss
        // may be seen just after the repeat, so a repeat that came while the relay was up waits
        // for it.
        // One still starting may be paired and dropped by the relay before it notes its
        // connection, so a repeat then waits for the loss too.
        if (slot.next) return TunnelOpen::kRepeated;
        if (slot.relays > 0 || !slot.relay_seen) {
          slot.next = openSlot::waiting{std::move(request), std::move(start)};
          slot.next_on_loss = true;
          return TunnelOpen::kRepeated;
        }
      }
      // The task takes it once the tunnel it runs (if it runs one yet) has ended.
      slot.next = openSlot::waiting{std::move(request), std::move(start)};
      slot.next_on_loss = false;
      replaced = slot.cancel;
    } else {
      g_opens[session_id].next = openSlot::waiting{std::move(request), std::move(start)};
      created = true;
    }
  }
  if (!created) {
    // The context's callbacks run outside the table's lock.
    if (replaced) replaced();
    return TunnelOpen::kReplacing;
  }
  if (Error err = goTask(TaskKind::kTunnel, [ctx, session_id] { runOpens(ctx, session_id); })) {
    std::lock_guard lock(g_mu);
    g_opens.erase(session_id);
    return Unexpected(err);
  }
  return TunnelOpen::kStarted;
}

void stopTunnel(const std::string& session_id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(g_mu);
    if (auto it = g_opens.find(session_id); it != g_opens.end()) {
      // Whatever comes after a stop is a new request, even the same one again.
      it->second.request.clear();
      it->second.next.reset();
      it->second.next_on_loss = false;
      cancel = it->second.cancel;
    }
  }
  if (cancel) cancel();
  if (auto s = loadStop(session_id)) s->stop();
}

TimePoint controlAt() {
  std::int64_t seen = controlSeen.load();
  if (seen == 0) return TimePoint{};
  auto wall_now = std::chrono::system_clock::now().time_since_epoch();
  auto age = wall_now - std::chrono::nanoseconds(seen);
  return std::chrono::steady_clock::now() - std::chrono::duration_cast<Duration>(age);
}

std::string agentDeviceID() {
  auto cfg = config::LoadAgent();
  if (!cfg) return {};
  return std::string(TrimSpaceASCII(cfg->device_id));
}

std::string netJoin(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

peerpath::Offer sessionOffer(const Logger& log, std::string key, std::string stun, bool direct,
                             bool relay, bool wrap) {
  auto [d, r] = netutil::ConstrainUDP(direct, relay);
  if ((direct || relay) && !d && !r) {
    log.Info("session stays on websocket", {{"reason", "proxy_or_tunnel"}});
  }
  return peerpath::Offer{std::move(key), std::move(stun), d, r, wrap};
}

void postAgentPeer(const std::string& http_base, const std::string& token,
                   const std::string& session_id, const std::vector<std::string>& lan,
                   const std::string& udp, bool insecure) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (lan.empty()) {
    body["lan"] = nullptr;
  } else {
    body["lan"] = lan;
  }
  body["session_id"] = session_id;
  body["udp"] = udp;
  auto req = netutil::NewRequest("POST", agentapi::JoinRoute(http_base, "/api/agent/peer"),
                                 DumpJson(body));
  if (!req) return;
  req->header.Set("Content-Type", "application/json");
  req->header.Set("X-Agent-Token", token);
  auto resp = netutil::HTTPClient(insecure, std::chrono::seconds(10)).Do(Context(), *req);
  if (resp) (void)resp->ReadBody(1 << 20);
}

Result<std::string> hostRelayURL(const std::string& ws_base, const std::string& session_id) {
  auto seg = netutil::IDSegment(session_id);
  if (!seg) return Unexpected(seg.error());
  return ws_base + "/ws/tunnel/" + *seg + "/host";
}

std::string agentViewerUDP(const std::string& http_base, const std::string& token,
                           const std::string& session_id, bool insecure) {
  auto req = netutil::NewRequest("GET", agentapi::JoinRoute(http_base, "/api/agent/peer") +
                                            "?session_id=" + netutil::QueryEscape(session_id));
  if (!req) return {};
  req->header.Set("X-Agent-Token", token);
  auto resp = netutil::HTTPClient(insecure, std::chrono::seconds(5)).Do(Context(), *req);
  if (!resp) return {};
  auto body = resp->ReadBody(1 << 20);
  if (!body) return {};
  auto j = ParseJson(*body);
  if (!j || !j->is_object()) return {};
  auto it = j->find("viewer_udp");
  if (it == j->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Error runTunnelPath(const Context& run_ctx, peerpath::StreamAcceptorPtr acceptor, const Logger& log,
                    const tunnelRequest& req, const ScreenTunnelPtr& screen) {
  if (req.Mode == "screen") {
    if (req.WTSSession) {
      log.Info("tunnel active (screen capture)", {{"session", req.SessionID},
                                                  {"file_transfer", req.Policy.mode},
                                                  {"wts_session", *req.WTSSession},
                                                  {"pipe", req.Pipe}});
    } else {
      log.Info("tunnel active (screen capture)",
               {{"session", req.SessionID}, {"file_transfer", req.Policy.mode}});
    }
    if (!screen) return Error("screen host is not available in this build");
    return screen->Run(run_ctx,
                       limitStreams(std::move(acceptor), kTunnelStreamLimit, log, req.SessionID),
                       log, req.Policy);
  }
  auto session = peerpath::yamuxSessionOf(acceptor);
  if (!session) return Error("rdp tunnel requires yamux");
  log.Info("tunnel active (rdp)", {{"session", req.SessionID}, {"rdp", req.RDPAddr}});
  return tunnel::AcceptRDP(run_ctx, session, req.RDPAddr);
}

void handleTunnel(const Context& ctx, const Logger& log, const std::string& http_base,
                  const std::string& ws_base, const std::string& token, tunnelRequest req) {
  // An id that cannot be the relay's path segment never becomes a tunnel.
  if (auto url = hostRelayURL(ws_base, req.SessionID); !url) {
    log.Error("host tunnel ended", {{"session", req.SessionID}, {"err", url.error()}});
    return;
  }
  // A tunnel replaced or stopped before it began shows nothing.
  if (ctx.Done()) return;
  // The session is listed in the tray while it runs; ending it there cancels the tracking
  // context with ErrEndedByHost.
  auto [track_ctx, track_stop] = hostsessionui::Track(ctx, req.SessionID, req.Mode, req.Requester);
  auto [tun_ctx, tun_cancel] = WithCancel(track_ctx);
  announceConnected(req.Requester, req.Mode);
  auto mine = std::make_shared<tunnelStop>(tunnelStop{tun_cancel});
  if (auto prev = swapStop(req.SessionID, mine)) prev->stop();

  auto key = Base64Decode(req.Offer.Key);
  peerpath::HostConfig cfg;
  cfg.Log = log;
  cfg.SessionID = req.SessionID;
  if (key && key->size() == 32) cfg.Key = *key;
  cfg.STUN = req.Offer.STUN;
  cfg.Direct = req.Offer.Direct;
  cfg.Relay = req.Offer.Relay;
  cfg.Wrap = req.Offer.Wrap;
  const std::string session_id = req.SessionID;
  const bool insecure = req.AllowInsecure;
  const std::size_t relay_limit = cfg.Wrap && cfg.Key.size() == peerpath::kKeySize
                                      ? kSealedRelayMessageLimit
                                      : kRelayMessageLimit;
  const openRun run = t_open_run.id == session_id ? t_open_run : openRun{};
  cfg.DialRelay = [ws_base, token, session_id, insecure, relay_limit,
                   run](const Context& dctx) -> Result<ConnPtr> {
    netutil::Dialer d = netutil::AgentDialer(insecure, std::chrono::seconds(15));
    netutil::Header h;
    h.Set("X-Agent-Token", token);
    auto url = hostRelayURL(ws_base, session_id);
    if (!url) return Unexpected(url.error());
    auto res = d.Dial(dctx, *url, h);
    if (!res) return Unexpected(res.error());
    res->conn->SetReadLimit(relay_limit);
    ConnPtr conn = std::make_shared<relay::WSConn>(res->conn);
    if (run.run == 0) return conn;
    return trackRelay(std::move(conn), run.id, run.run);
  };
  cfg.Publish = [http_base, token, session_id, insecure](std::vector<std::string> lan,
                                                         std::string udp) {
    postAgentPeer(http_base, token, session_id, lan, udp, insecure);
  };
  cfg.ViewerUDP = [http_base, token, session_id, insecure](const Context&) {
    return agentViewerUDP(http_base, token, session_id, insecure);
  };
  cfg.OnPath = [log, session_id](std::string kind) {
    log.Info("session path", {{"session_id", session_id}, {"path", kind}});
  };
  cfg.ControlAt = req.ControlAt;
  if (req.Mode == "rdp") cfg.Mux = tunnel::RDPYamuxConfig();
  ScreenTunnelPtr screen;
  if (req.Mode == "screen") {
    if (req.ScreenHost) screen = req.ScreenHost();
  }
  if (screen) {
    cfg.Hold = [screen, log](ConnPtr conn) { return screen->Hold(std::move(conn), log); };
  }
  cfg.PeerID = agentDeviceID();
  Context tracking = track_ctx;
  cfg.Run = [log, req, http_base, token, tracking, screen](const Context& run_ctx,
                                                           peerpath::StreamAcceptorPtr acceptor) {
    // The watcher wakes when the run context ends, or when the run returned on its own.
    auto [watch_ctx, watch_cancel] = WithCancel(run_ctx);
    std::jthread watcher([watch_ctx, acceptor, tracking, log, req, http_base, token] {
      watch_ctx.Wait();
      if (Is(tracking.Cause(), hostsessionui::ErrEndedByHost)) {
        auto [pctx, pcancel] = WithTimeout(Context(), std::chrono::seconds(8));
        if (Error err = agentapi::PostEndSession(pctx, http_base, token, req.SessionID,
                                                 req.AllowInsecure)) {
          log.Warn("host end session", {{"session", req.SessionID}, {"err", err}});
        }
        pcancel();
      }
      (void)acceptor->Close();
    });
    Error err = runTunnelPath(run_ctx, acceptor, log, req, screen);
    watch_cancel();
    watcher.join();
    return err;
  };

  Error err = peerpath::ServeHost(tun_ctx, std::move(cfg));
  if (err && !tun_ctx.Done()) {
    log.Error("host tunnel ended", {{"session", session_id}, {"err", err}});
  }
  tun_cancel();
  compareAndDelete(session_id, mine);
  track_stop();
}

ConnPtr trackRelay(ConnPtr conn, std::string session_id, std::uint64_t run) {
  return std::make_shared<trackedRelay>(std::move(conn), openRun{std::move(session_id), run});
}

}  // namespace qel::agent2
