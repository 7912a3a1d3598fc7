#include "controlserver/server.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "controlserver/admin.h"
#include "controlserver/records.h"
#include "controlserver/updates.h"
#include "fixtures/http_server.h"
#include "netutil/websocket.h"

#ifndef QEL_UDP_RELAY_LABEL
#error "QEL_UDP_RELAY_LABEL must be set by the build"
#endif

namespace qel::controlserver {

namespace {

using fixtures::ServerRequest;
using fixtures::ServerResponse;
using json = nlohmann::json;

constexpr std::size_t kAgentMessageLimit = 1 << 20;

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string RandomHex(std::size_t n) {
  auto b = RandomBytes(n);
  return b ? HexEncode(*b) : std::string();
}

ServerResponse JSONAnswer(int status, const json& body) {
  ServerResponse r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = DumpJson(body) + "\n";
  return r;
}

}  // namespace

std::string DefaultUDPRelayLabel() {
  return QEL_UDP_RELAY_LABEL;
}

struct AgentConn {
  std::uint64_t id = 0;
  std::string device_id;
  netutil::WebSocketPtr ws;
  std::mutex write_mu;
};

struct ControlServer::Impl {
  Options opts;
  std::unique_ptr<fixtures::HTTPServer> http;
  std::unique_ptr<fixtures::HTTPServer> admin;
  std::unique_ptr<UDPService> udp;
  std::unique_ptr<RelayHub> hub;
  std::unique_ptr<EngineRoutes> engine;
  std::unique_ptr<UpdateRoutes> updates;
  std::unique_ptr<CompanionRoutes> companion;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Device> devices;
  std::map<std::string, std::string> device_by_token;
  std::map<std::string, Session> sessions;
  std::vector<OneshotAccess> oneshots;
  std::map<std::string, std::shared_ptr<AgentConn>> agents;  // device id: current connection
  std::map<std::string, AgentState> agent_state;
  // What the server asked each device, so that an answer to nothing shows up: kind and id.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> asked;
  std::vector<AgentMessage> messages;
  std::map<std::string, json> last_status;  // device id: its last well-formed agent_status
  std::vector<RequestRecord> requests;
  std::vector<std::string> faults;
  std::vector<std::string> events;
  std::vector<ScriptedAnswer> scripts;
  std::optional<json> bundle;
  std::uint64_t next_conn = 1;
  bool stopped = false;
  std::uint64_t version = 0;  // moves on every change that a waiter may look for

  // mu held.
  void Changed() {
    ++version;
    cv.notify_all();
  }

  // Logging.
  void Fault(std::string what) {
    std::lock_guard lk(mu);
    faults.push_back(std::move(what));
  }
  void Event(std::string what) {
    std::lock_guard lk(mu);
    events.push_back(std::move(what));
  }
  std::size_t LogRequest(const ServerRequest& req) {
    RequestRecord r;
    r.method = req.method;
    r.path = req.path;
    r.query = req.raw_query;
    r.header = req.header;
    r.body = req.body;
    r.remote = req.remote;
    r.at = opts.clock->WallNow();
    std::lock_guard lk(mu);
    r.index = requests.size();
    requests.push_back(std::move(r));
    Changed();
    return requests.size() - 1;
  }
  void SetStatus(std::size_t index, int status) {
    std::lock_guard lk(mu);
    requests[index].status = status;
    Changed();
  }
  std::optional<ScriptedAnswer> TakeScript(const ServerRequest& req) {
    std::lock_guard lk(mu);
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
      ScriptedAnswer a = *it;
      if (it->times > 0 && --it->times == 0) scripts.erase(it);
      return a;
    }
    return std::nullopt;
  }

  // Refusals: the answer a real server gives, also kept as a fault.
  ServerResponse Refuse(const ServerRequest& req, int status, const std::string& msg) {
    Fault(fmt::format("{} {}: {} {}", req.method, req.path, status, msg));
    return JSONAnswer(status, json{{"error", msg}});
  }
  ServerResponse RefuseMethod(const ServerRequest& req, const std::string& allow) {
    ServerResponse r = Refuse(req, 405, "method not allowed");
    r.header.Set("Allow", allow);
    return r;
  }
  int RefuseWS(const ServerRequest& req, Conn& conn, int status, const std::string& msg) {
    Fault(fmt::format("{} {}: {} {}", req.method, req.path, status, msg));
    WriteHTTPAnswer(conn, status, "text/plain; charset=utf-8", msg + "\n");
    return status;
  }

  // The device whose agent token the request carries, or the refusal's status and text.
  std::optional<std::string> AgentDevice(const ServerRequest& req, int& status, std::string& msg) {
    std::string token = req.header.Get("X-Agent-Token");
    status = 401;
    if (token.empty()) {
      msg = "missing agent token";
      return std::nullopt;
    }
    std::lock_guard lk(mu);
    auto it = device_by_token.find(token);
    if (it == device_by_token.end()) {
      msg = "invalid token";
      return std::nullopt;
    }
    return it->second;
  }

  // The session that a device's call is about: exists, is the device's and is open.
  std::optional<Session> DeviceSession(const std::string& device, const std::string& sid,
                                       int& status, std::string& msg) {
    std::lock_guard lk(mu);
    auto it = sessions.find(sid);
    if (it == sessions.end()) {
      status = 404;
      msg = "session not found";
      return std::nullopt;
    }
    if (it->second.device_id != device) {
      status = 403;
      msg = "session belongs to another device";
      return std::nullopt;
    }
    if (it->second.status != "open") {
      status = 410;
      msg = "session closed";
      return std::nullopt;
    }
    return it->second;
  }

  bool WasAsked(const std::string& device, const std::string& kind, const std::string& id) {
    std::lock_guard lk(mu);
    auto it = asked.find(device);
    return it != asked.end() && it->second.contains({kind, id});
  }

  ServerResponse ServeHTTP(const ServerRequest& req);
  ServerResponse Route(const ServerRequest& req);
  ServerResponse AgentAnswer(const ServerRequest& req, const std::string& asked_kind,
                             const char* id_key, std::vector<FieldRule> rules);
  ServerResponse EndSession(const ServerRequest& req);
  ServerResponse Diagnostics(const ServerRequest& req);
  ServerResponse Peer(const ServerRequest& req);
  ServerResponse OneshotOpen(const ServerRequest& req);
  ServerResponse OneshotClose(const ServerRequest& req);
  void ServeWS(const ServerRequest& req, const ConnPtr& conn);
  int AgentWS(const ServerRequest& req, const ConnPtr& conn, std::size_t log_index);
  int TunnelWS(const ServerRequest& req, const ConnPtr& conn, const std::string& sid,
               const std::string& role, std::size_t log_index);
};

ServerResponse ControlServer::Impl::ServeHTTP(const ServerRequest& req) {
  std::size_t idx = LogRequest(req);
  ServerResponse res;
  if (auto s = TakeScript(req)) {
    if (s->delay > Duration::zero()) std::this_thread::sleep_for(s->delay);
    if (s->routed) {
      res = Route(req);
    } else {
      res.status = s->status;
      res.body = s->body;
      if (!s->content_type.empty()) res.header.Set("Content-Type", s->content_type);
    }
  } else {
    res = Route(req);
  }
  SetStatus(idx, res.status);
  return res;
}

ServerResponse ControlServer::Impl::Route(const ServerRequest& req) {
  const std::string& p = req.path;
  if (p == "/ready" || p == "/health") {
    if (req.method != "GET") return RefuseMethod(req, "GET");
    return JSONAnswer(200, json{{"status", "ok"}});
  }
  if (p == "/api/endpoints") {
    if (req.method != "GET") return RefuseMethod(req, "GET");
    std::lock_guard lk(mu);
    if (bundle) return JSONAnswer(200, *bundle);
    return JSONAnswer(200, json{{"version", 1},
                                {"primary", http->URL()},
                                {"fallbacks", json::array()},
                                {"health_path", "/ready"}});
  }
  if (p == "/api/agent/consent-response") {
    return AgentAnswer(req, "host_consent_request", "session_id",
                       {{"session_id", FieldRule::kText, true, true},
                        {"accepted", FieldRule::kBool, true, false}});
  }
  if (p == "/api/agent/invite-response") {
    ServerResponse r = AgentAnswer(
        req, "host_invite_notify", "invite_id",
        {{"invite_id", FieldRule::kText, true, true}, {"accepted", FieldRule::kBool, true, false}});
    if (auto b = ParseJson(req.body); r.status == 200 && b) {
      engine->InviteAnswered((*b)["invite_id"].get<std::string>(), (*b)["accepted"].get<bool>());
    }
    return r;
  }
  if (p == "/api/agent/support-view-response") {
    return AgentAnswer(req, "support_view_request", "session_id",
                       {{"session_id", FieldRule::kText, true, true},
                        {"accepted", FieldRule::kBool, true, false},
                        {"comment", FieldRule::kText, true, false}});
  }
  if (p == "/api/agent/end-session") return EndSession(req);
  if (p == "/api/agent/diagnostics") return Diagnostics(req);
  if (p == "/api/agent/peer") return Peer(req);
  if (p == "/api/oneshot/open") return OneshotOpen(req);
  if (p == "/api/oneshot/close") return OneshotClose(req);
  if (auto r = updates->Route(req)) return *r;
  if (auto r = engine->Route(req)) return *r;
  if (auto r = companion->Route(req)) return *r;
  Fault(fmt::format("{} {}: 404 no such route", req.method, p));
  ServerResponse r;
  r.status = 404;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = "404 page not found\n";
  return r;
}

ServerResponse ControlServer::Impl::AgentAnswer(const ServerRequest& req,
                                                const std::string& asked_kind, const char* id_key,
                                                std::vector<FieldRule> rules) {
  if (req.method != "POST") return RefuseMethod(req, "POST");
  int status = 0;
  std::string msg;
  auto device = AgentDevice(req, status, msg);
  if (!device) return Refuse(req, status, msg);
  json body;
  if (std::string e = CheckJSONBody(req, rules, body, status); !e.empty()) {
    return Refuse(req, status, e);
  }
  std::string id = body[id_key];
  if (id != Trim(id)) return Refuse(req, 400, fmt::format("\"{}\" is not trimmed", id_key));
  if (!WasAsked(*device, asked_kind, id)) {
    return Refuse(req, 404, fmt::format("no {} was sent for {} {}", asked_kind, id_key, id));
  }
  return JSONAnswer(200, json{{"ok", true}});
}

ServerResponse ControlServer::Impl::EndSession(const ServerRequest& req) {
  if (req.method != "POST") return RefuseMethod(req, "POST");
  int status = 0;
  std::string msg;
  auto device = AgentDevice(req, status, msg);
  if (!device) return Refuse(req, status, msg);
  json body;
  if (std::string e =
          CheckJSONBody(req, {{"session_id", FieldRule::kText, true, true}}, body, status);
      !e.empty()) {
    return Refuse(req, status, e);
  }
  std::string sid = body["session_id"];
  if (!DeviceSession(*device, sid, status, msg)) return Refuse(req, status, msg);
  {
    std::lock_guard lk(mu);
    sessions[sid].status = "closed";
  }
  hub->CloseSession(sid);
  udp->DropSession(sid);
  Event(fmt::format("session {} ended by its host", sid));
  return JSONAnswer(200, json{{"ok", true}});
}

ServerResponse ControlServer::Impl::Diagnostics(const ServerRequest& req) {
  if (req.method != "POST") return RefuseMethod(req, "POST");
  int status = 0;
  std::string msg;
  auto device = AgentDevice(req, status, msg);
  if (!device) return Refuse(req, status, msg);
  if (MediaType(req.header.Get("Content-Type")) != "application/zip") {
    return Refuse(req, 415, "Content-Type must be application/zip");
  }
  std::string id = Trim(req.header.Get("X-Diagnostics-Request"));
  if (id.empty()) return Refuse(req, 400, "missing X-Diagnostics-Request");
  if (!WasAsked(*device, "request_diagnostics", id)) {
    return Refuse(req, 404, "no request_diagnostics was sent with request_id " + id);
  }
  const std::string& b = req.body;
  bool zip =
      b.size() >= 22 && (b.compare(0, 4, "PK\x03\x04") == 0 || b.compare(0, 4, "PK\x05\x06") == 0);
  if (!zip) return Refuse(req, 400, "body is not a zip archive");
  updates->RecordDiagnostics({*device, id, b});
  return JSONAnswer(200, json{{"ok", true}});
}

ServerResponse ControlServer::Impl::Peer(const ServerRequest& req) {
  if (req.method != "GET" && req.method != "POST") return RefuseMethod(req, "GET, POST");
  int status = 0;
  std::string msg;
  auto device = AgentDevice(req, status, msg);
  if (!device) return Refuse(req, status, msg);
  if (req.method == "GET") {
    std::string sid;
    if (!QueryValue(req.raw_query, "session_id", sid) || sid.empty()) {
      return Refuse(req, 400, "missing session_id");
    }
    auto s = DeviceSession(*device, sid, status, msg);
    if (!s) return Refuse(req, status, msg);
    return JSONAnswer(200, json{{"viewer_udp", s->peer.viewer_udp}});
  }
  json body;
  if (std::string e = CheckJSONBody(req,
                                    {{"lan", FieldRule::kTextListOrNull, true, false},
                                     {"session_id", FieldRule::kText, true, true},
                                     {"udp", FieldRule::kText, true, false}},
                                    body, status);
      !e.empty()) {
    return Refuse(req, status, e);
  }
  std::string sid = body["session_id"];
  if (!DeviceSession(*device, sid, status, msg)) return Refuse(req, status, msg);
  std::vector<std::string> lan;
  if (body["lan"].is_array()) lan = body["lan"].get<std::vector<std::string>>();
  for (const auto& a : lan) {
    if (!ValidIPPort(a))
      return Refuse(req, 400, fmt::format("\"lan\" entry \"{}\" is no ip:port", a));
  }
  std::string udp_addr = body["udp"];
  if (!udp_addr.empty() && !ValidIPPort(udp_addr)) {
    return Refuse(req, 400, fmt::format("\"udp\" \"{}\" is no ip:port", udp_addr));
  }
  {
    std::lock_guard lk(mu);
    auto& peer = sessions[sid].peer;
    peer.lan = lan;
    peer.host_udp = udp_addr;
    Changed();
  }
  return JSONAnswer(200, json{{"ok", true}});
}

// One-shot access: an open hands out a fresh device with a code and password; the close, made
// with that device's token, ends it and revokes the token.

namespace {

// n random decimal digits, the first not 0.
std::string RandomDigits(std::size_t n) {
  auto b = RandomBytes(n);
  std::string out;
  if (!b) return out;
  for (std::size_t i = 0; i < n; ++i) {
    int d = (*b)[i] % 10;
    if (i == 0 && d == 0) d = 1 + (*b)[i] % 9;
    out.push_back(static_cast<char>('0' + d));
  }
  return out;
}

}  // namespace

ServerResponse ControlServer::Impl::OneshotOpen(const ServerRequest& req) {
  if (req.method != "POST") return RefuseMethod(req, "POST");
  if (req.header.Has("X-Agent-Token")) {
    return Refuse(req, 400, "an open carries no agent token");
  }
  json body;
  int status = 0;
  if (std::string e =
          CheckJSONBody(req, {{"hostname", FieldRule::kText, true, false}}, body, status);
      !e.empty()) {
    return Refuse(req, status, e);
  }
  OneshotAccess a;
  a.hostname = body["hostname"];
  a.name = a.hostname.empty() ? "oneshot" : "oneshot-" + a.hostname;
  auto id = NewUUID();
  if (!id) return Refuse(req, 500, id.error().Message());
  a.device_id = *id;
  a.password = RandomDigits(6);
  Device d{a.device_id, RandomHex(32), a.name};
  {
    std::lock_guard lk(mu);
    do {
      a.code = RandomDigits(9);
    } while (std::any_of(oneshots.begin(), oneshots.end(),
                         [&](const OneshotAccess& o) { return o.code == a.code; }));
    devices[d.id] = d;
    device_by_token[d.token] = d.id;
    oneshots.push_back(a);
    Changed();
  }
  Event(fmt::format("one-shot access {} opened for device {}", a.code, a.device_id));
  return JSONAnswer(201, json{{"code", a.code},
                              {"password", a.password},
                              {"token", d.token},
                              {"device_id", a.device_id},
                              {"name", a.name}});
}

ServerResponse ControlServer::Impl::OneshotClose(const ServerRequest& req) {
  if (req.method != "POST") return RefuseMethod(req, "POST");
  int status = 0;
  std::string msg;
  auto device = AgentDevice(req, status, msg);
  if (!device) return Refuse(req, status, msg);
  if (!req.body.empty()) return Refuse(req, 400, "a close has no body");
  std::string code;
  bool oneshot = false;
  std::vector<std::string> ended;
  {
    std::lock_guard lk(mu);
    auto it = std::find_if(oneshots.begin(), oneshots.end(),
                           [&](const OneshotAccess& o) { return o.device_id == *device; });
    if (it != oneshots.end()) {
      oneshot = true;
      code = it->code;
      it->closed = true;
      // The token is revoked: the device's later dials and calls are refused.
      std::erase_if(device_by_token, [&](const auto& kv) { return kv.second == *device; });
      // The access's sessions end with it, as its host ending each would.
      for (auto& [sid, session] : sessions) {
        if (session.device_id != *device || session.status == "closed") continue;
        session.status = "closed";
        ended.push_back(sid);
      }
      Changed();
    }
  }
  if (!oneshot) return Refuse(req, 403, "not a one-shot device");
  for (const std::string& sid : ended) {
    hub->CloseSession(sid);
    udp->DropSession(sid);
  }
  Event(fmt::format("one-shot access {} closed", code));
  return JSONAnswer(200, json{{"ok", true}});
}

// The relay's ends close each other's websockets from their own threads, so each holds a share
// in its connection: an end whose request has returned meanwhile is never closed after it went.
void ControlServer::Impl::ServeWS(const ServerRequest& req, const ConnPtr& conn) {
  std::size_t idx = LogRequest(req);
  if (auto s = TakeScript(req)) {
    WriteHTTPAnswer(*conn, s->status, s->content_type, s->body);
    SetStatus(idx, s->status);
    return;
  }
  int status;
  const std::string& p = req.path;
  constexpr std::string_view kTunnel = "/ws/tunnel/";
  if (p == "/ws/agent") {
    status = AgentWS(req, conn, idx);
  } else if (p.rfind(kTunnel, 0) == 0) {
    std::string rest = p.substr(kTunnel.size());
    auto slash = rest.find('/');
    std::string sid = rest.substr(0, slash);
    std::string role = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (sid.empty() || (role != "host" && role != "viewer")) {
      status = RefuseWS(req, *conn, 404, "404 page not found");
    } else {
      status = TunnelWS(req, conn, sid, role, idx);
    }
  } else {
    status = RefuseWS(req, *conn, 404, "404 page not found");
  }
  SetStatus(idx, status);
}

int ControlServer::Impl::AgentWS(const ServerRequest& req, const ConnPtr& conn,
                                 std::size_t log_index) {
  if (req.method != "GET") return RefuseWS(req, *conn, 405, "method not allowed");
  int status = 0;
  std::string msg;
  auto device = AgentDevice(req, status, msg);
  if (!device) return RefuseWS(req, *conn, status, msg);
  std::string hostname;
  if (req.raw_query.find("hostname=") != std::string::npos &&
      !QueryValue(req.raw_query, "hostname", hostname)) {
    return RefuseWS(req, *conn, 400, "bad hostname escaping");
  }
  auto ws = fixtures::AcceptWebSocket(conn, req, {});
  if (!ws) {
    Fault(fmt::format("{} {}: 400 not a websocket upgrade", req.method, req.path));
    return 400;
  }
  SetStatus(log_index, 101);
  (*ws)->SetReadLimit(kAgentMessageLimit);
  auto me = std::make_shared<AgentConn>();
  me->device_id = *device;
  me->ws = *ws;
  std::shared_ptr<AgentConn> old;
  {
    std::lock_guard lk(mu);
    me->id = next_conn++;
    old = agents[*device];
    agents[*device] = me;
    AgentState& st = agent_state[*device];
    st.connected = true;
    st.hostname = hostname;
    ++st.connections;
    Changed();
  }
  if (old) {
    Bytes bye = netutil::FormatCloseMessage(netutil::kCloseNormalClosure, "replaced");
    (void)old->ws->WriteControl(netutil::MessageType::kClose, bye,
                                RealClock().Now() + std::chrono::seconds(1));
    (void)old->ws->Close();
  }
  for (;;) {
    auto m = me->ws->ReadMessage();
    if (!m) break;
    AgentMessage rec;
    rec.device_id = *device;
    rec.connection = me->id;
    rec.binary = m->type == netutil::MessageType::kBinary;
    rec.text = std::string(AsString(m->data));
    rec.at = opts.clock->WallNow();
    if (auto j = ParseJson(rec.text)) {
      rec.json = std::move(*j);
      if (rec.json.is_object() && rec.json.contains("type") && rec.json["type"].is_string()) {
        rec.type = rec.json["type"].get<std::string>();
      }
    }
    if (rec.binary) rec.faults.push_back("written as a binary message");
    for (auto& f : CheckAgentRecord(rec.text)) rec.faults.push_back(std::move(f));
    std::lock_guard lk(mu);
    rec.index = messages.size();
    for (const auto& f : rec.faults) {
      faults.push_back(fmt::format("agent {} message {}: {}", *device, rec.index, f));
    }
    if (rec.type == "agent_status" && rec.faults.empty()) last_status[*device] = rec.json;
    messages.push_back(std::move(rec));
    Changed();
  }
  std::lock_guard lk(mu);
  if (agents[*device] == me) {
    agents.erase(*device);
    agent_state[*device].connected = false;
  }
  Changed();
  return 101;
}

int ControlServer::Impl::TunnelWS(const ServerRequest& req, const ConnPtr& conn,
                                  const std::string& sid, const std::string& role,
                                  std::size_t log_index) {
  auto answered = [this, log_index](int st) { SetStatus(log_index, st); };
  if (req.method != "GET") return RefuseWS(req, *conn, 405, "method not allowed");
  int status = 0;
  std::string msg;
  if (role == "host") {
    auto device = AgentDevice(req, status, msg);
    if (!device) return RefuseWS(req, *conn, status, msg);
    if (!DeviceSession(*device, sid, status, msg)) return RefuseWS(req, *conn, status, msg);
    return hub->ServeHost(sid, req, conn, answered);
  }
  std::string auth = req.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) {
    return RefuseWS(req, *conn, 401, "missing bearer token");
  }
  std::string token = auth.substr(kBearer.size());
  // An operator's token joins the sessions made with a token of the same account.
  bool operator_token = engine->AcceptsViewer(sid, token);
  bool valid_operator = operator_token || engine->ValidToken(token);
  // The operator's own token serves as the viewer token of the sessions it makes; once it has
  // expired it joins nothing, as the real server refuses it.
  bool expired = engine->ExpiredToken(token);
  {
    std::lock_guard lk(mu);
    bool known = valid_operator ||
                 (!expired && std::any_of(sessions.begin(), sessions.end(), [&](const auto& kv) {
                   return kv.second.viewer_token == token;
                 }));
    auto it = sessions.find(sid);
    if (!known) {
      status = 401;
      msg = "invalid token";
    } else if (it == sessions.end()) {
      status = 404;
      msg = "session not found";
    } else if (it->second.status != "open") {
      status = 410;
      msg = "session closed";
    } else if (it->second.viewer_token != token && !operator_token) {
      status = 403;
      msg = "forbidden";
    }
  }
  if (status) return RefuseWS(req, *conn, status, msg);
  return hub->ServeViewer(sid, req, conn, answered);
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  Stop();
}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(Options options) {
  if (!options.clock) options.clock = &RealClock();
  if (options.udp_relay_label.empty()) options.udp_relay_label = DefaultUDPRelayLabel();
  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  Impl* s = impl.get();
  std::unique_ptr<ControlServer> server(new ControlServer(std::move(impl)));

  RelayHub::Options ro;
  ro.clock = options.clock;
  ro.host_wait = options.host_wait;
  ro.message_limit = options.relay_message_limit;
  ro.fault = [s](std::string f) { s->Fault(std::move(f)); };
  ro.event = [s](std::string e) { s->Event(std::move(e)); };
  ControlServer* self = server.get();
  ro.host_missing = [s, self](const std::string& sid) {
    {
      std::lock_guard lk(s->mu);
      auto it = s->sessions.find(sid);
      if (it == s->sessions.end() || !it->second.open_on_viewer || it->second.status != "open") {
        return;
      }
      if (!s->agents.contains(it->second.device_id)) return;
    }
    if (!self->OpenTunnel(sid)) s->Event(fmt::format("sent open_tunnel for session {}", sid));
  };
  s->hub = std::make_unique<RelayHub>(std::move(ro));
  s->engine = std::make_unique<EngineRoutes>(*self, [s](std::string f) { s->Fault(std::move(f)); });
  s->updates = std::make_unique<UpdateRoutes>([s](const std::string& token) {
    std::lock_guard lk(s->mu);
    auto it = s->device_by_token.find(token);
    return it == s->device_by_token.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  s->companion =
      std::make_unique<CompanionRoutes>(*self, [s](std::string f) { s->Fault(std::move(f)); });

  UDPService::Options uo;
  uo.label = options.udp_relay_label;
  uo.host = options.listen_host;
  uo.binding_ttl = options.relay_binding_ttl;
  uo.clock = options.clock;
  uo.relay_key = [s](const std::string& sid) -> std::optional<Bytes> {
    std::lock_guard lk(s->mu);
    auto it = s->sessions.find(sid);
    if (it == s->sessions.end() || it->second.status != "open" || !it->second.peer.relay) {
      return std::nullopt;
    }
    auto key = Base64Decode(it->second.peer.key);
    if (!key || key->size() != 32) return std::nullopt;
    return *key;
  };
  uo.fault = [s](std::string f) { s->Fault(std::move(f)); };
  uo.event = [s](std::string e) { s->Event(std::move(e)); };
  auto udp = UDPService::Start(std::move(uo));
  if (!udp) return Unexpected(udp.error());
  s->udp = std::move(*udp);

  // The server stands for one that many computers reach: every program on this machine is one
  // client user here, so a bound per user would drop the connections of a few dozen sessions
  // (each holds an agent's control and tunnel websockets, a viewer websocket and REST clients).
  auto http = fixtures::HTTPServer::Start(
      {.host = options.listen_host, .limits = {.total = 4096, .per_user = 0}});
  if (!http) return Unexpected(http.error());
  s->http = std::move(*http);
  s->http->Handle("/", [s](const ServerRequest& req) { return s->ServeHTTP(req); });
  s->http->HandleRaw("/ws/",
                     fixtures::SharedRawHandler(
                         [s](const ServerRequest& req, const ConnPtr& c) { s->ServeWS(req, c); }));

  if (options.admin) {
    auto admin = fixtures::HTTPServer::Start({.host = options.listen_host});
    if (!admin) return Unexpected(admin.error());
    s->admin = std::move(*admin);
    s->admin->Handle("/", [self](const ServerRequest& req) { return ServeAdmin(*self, req); });
  }
  return server;
}

void ControlServer::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->Changed();
  }
  if (impl_->hub) impl_->hub->Stop();
  if (impl_->admin) impl_->admin->Stop();
  if (impl_->http) impl_->http->Stop();
  if (impl_->udp) impl_->udp->Stop();
}

std::string ControlServer::HTTPURL() const {
  return impl_->http->URL();
}
std::string ControlServer::WSURL() const {
  return impl_->http->WSURL();
}
std::string ControlServer::STUNAddr() const {
  return impl_->udp->Address();
}
std::string ControlServer::AdminURL() const {
  return impl_->admin ? impl_->admin->URL() : std::string();
}

std::string ControlServer::AddressesJSON() const {
  nlohmann::ordered_json j;
  j["http"] = HTTPURL();
  j["stun"] = STUNAddr();
  if (impl_->admin) j["admin"] = AdminURL();
  return DumpJson(j);
}

Result<Device> ControlServer::CreateDevice(DeviceSpec spec) {
  Device d{spec.id, spec.token, spec.name};
  if (d.id.empty()) {
    auto id = NewUUID();
    if (!id) return Unexpected(id.error());
    d.id = *id;
  }
  if (d.token.empty()) d.token = RandomHex(32);
  std::lock_guard lk(impl_->mu);
  if (impl_->devices.contains(d.id)) return Unexpected(Errorf("device {} exists", d.id));
  if (impl_->device_by_token.contains(d.token)) {
    return Unexpected(Error("another device has that token"));
  }
  impl_->devices[d.id] = d;
  impl_->device_by_token[d.token] = d.id;
  return d;
}

std::optional<Device> ControlServer::GetDevice(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->devices.find(id);
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second;
}

Result<Session> ControlServer::CreateSession(SessionSpec spec) {
  Session s;
  s.id = spec.id;
  if (s.id.empty()) {
    auto id = NewUUID();
    if (!id) return Unexpected(id.error());
    s.id = *id;
  }
  s.device_id = spec.device_id;
  s.mode = spec.mode;
  s.host_session_id = spec.host_session_id;
  s.requester_email = spec.requester_email;
  s.file_transfer = spec.file_transfer;
  s.max_file_bytes = spec.max_file_bytes;
  s.allowed_extensions = spec.allowed_extensions;
  s.peer = spec.peer;
  if (s.peer.key.empty()) {
    auto key = RandomBytes(32);
    if (!key) return Unexpected(key.error());
    s.peer.key = Base64Encode(*key);
  }
  if (s.peer.stun.empty()) s.peer.stun = STUNAddr();
  s.viewer_token = spec.viewer_token.empty() ? RandomHex(32) : spec.viewer_token;
  s.open_on_viewer = spec.open_on_viewer;
  s.status = "open";
  std::lock_guard lk(impl_->mu);
  if (!impl_->devices.contains(s.device_id)) {
    return Unexpected(Errorf("session for unknown device {:?}", s.device_id));
  }
  if (impl_->sessions.contains(s.id)) return Unexpected(Errorf("session {} exists", s.id));
  impl_->sessions[s.id] = s;
  return s;
}

std::optional<Session> ControlServer::GetSession(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->sessions.find(id);
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second;
}

Error ControlServer::CloseSession(const std::string& id) {
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return Errorf("no session {}", id);
    it->second.status = "closed";
  }
  impl_->hub->CloseSession(id);
  impl_->udp->DropSession(id);
  return {};
}

Error ControlServer::SetViewerUDP(const std::string& session_id, const std::string& udp) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->sessions.find(session_id);
  if (it == impl_->sessions.end()) return Errorf("no session {}", session_id);
  it->second.peer.viewer_udp = udp;
  return {};
}

void ControlServer::SetBundle(nlohmann::json bundle) {
  std::lock_guard lk(impl_->mu);
  impl_->bundle = std::move(bundle);
}

std::vector<Device> ControlServer::Devices() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Device> out;
  for (const auto& [id, d] : impl_->devices) out.push_back(d);
  return out;
}

EngineRoutes& ControlServer::Engine() {
  return *impl_->engine;
}

UpdateRoutes& ControlServer::Updates() {
  return *impl_->updates;
}

CompanionRoutes& ControlServer::Companion() {
  return *impl_->companion;
}

AgentState ControlServer::Agent(const std::string& device_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->agent_state.find(device_id);
  return it == impl_->agent_state.end() ? AgentState{} : it->second;
}

bool ControlServer::WaitAgentConnected(const std::string& device_id, Duration timeout) const {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout,
                     [&] { return impl_->stopped || impl_->agents.contains(device_id); });
  return impl_->agents.contains(device_id);
}

Error ControlServer::Push(const std::string& device_id, const nlohmann::json& message) {
  return PushText(device_id, DumpJson(message));
}

Error ControlServer::PushText(const std::string& device_id, const std::string& text) {
  std::shared_ptr<AgentConn> conn;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->agents.find(device_id);
    if (it == impl_->agents.end()) return Errorf("device {} has no control connection", device_id);
    conn = it->second;
    // Remember what the device is asked, so that its answers can be checked against it.
    if (auto j = ParseJson(text); j && j->is_object()) {
      static const std::map<std::string, std::string> kAskKeys = {
          {"host_consent_request", "session_id"},
          {"support_view_request", "session_id"},
          {"host_invite_notify", "invite_id"},
          {"request_diagnostics", "request_id"}};
      auto type = j->find("type");
      if (type != j->end() && type->is_string()) {
        auto ask = kAskKeys.find(type->get<std::string>());
        if (ask != kAskKeys.end() && j->contains(ask->second) && (*j)[ask->second].is_string()) {
          impl_->asked[device_id].insert({ask->first, Trim((*j)[ask->second].get<std::string>())});
        }
      }
    }
  }
  std::lock_guard wl(conn->write_mu);
  return conn->ws->WriteMessage(netutil::MessageType::kText, AsBytes(text));
}

nlohmann::json ControlServer::OpenTunnelMessage(const Session& s) const {
  json m = {{"type", "open_tunnel"}, {"session_id", s.id}};
  SetOmitEmpty(m, "mode", s.mode);
  SetOmitEmpty(m, "host_session_id", s.host_session_id);
  SetOmitEmpty(m, "file_transfer", s.file_transfer);
  SetOmitEmpty(m, "max_file_bytes", s.max_file_bytes);
  SetOmitEmpty(m, "allowed_extensions", s.allowed_extensions);
  SetOmitEmpty(m, "requester_email", s.requester_email);
  SetOmitEmpty(m, "peer_enabled", s.peer.enabled);
  SetOmitEmpty(m, "peer_relay", s.peer.relay);
  SetOmitEmpty(m, "peer_relay_wrap_on", s.peer.relay_wrap);
  SetOmitEmpty(m, "peer_key", s.peer.key);
  SetOmitEmpty(m, "peer_stun", s.peer.stun);
  return m;
}

Error ControlServer::OpenTunnel(const std::string& session_id) {
  auto s = GetSession(session_id);
  if (!s) return Errorf("no session {}", session_id);
  return Push(s->device_id, OpenTunnelMessage(*s));
}

Error ControlServer::CloseTunnel(const std::string& session_id) {
  auto s = GetSession(session_id);
  if (!s) return Errorf("no session {}", session_id);
  return Push(s->device_id, json{{"type", "close_tunnel"}, {"session_id", s->id}});
}

Error ControlServer::DropAgent(const std::string& device_id) {
  std::shared_ptr<AgentConn> conn;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->agents.find(device_id);
    if (it == impl_->agents.end()) return Errorf("device {} has no control connection", device_id);
    conn = it->second;
  }
  (void)conn->ws->Close();
  return {};
}

std::vector<AgentMessage> ControlServer::AgentMessages(std::size_t since) const {
  std::lock_guard lk(impl_->mu);
  if (since >= impl_->messages.size()) return {};
  return {impl_->messages.begin() + static_cast<std::ptrdiff_t>(since), impl_->messages.end()};
}

namespace {

// Scans a log for a match until the deadline; the predicate runs outside the server's lock.
template <class T>
std::optional<T> WaitLog(const ControlServer::Impl& s, const std::vector<T>& log,
                         const std::function<bool(const T&)>& match, Duration timeout,
                         std::size_t since) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t seen = ~std::uint64_t{0};
  for (;;) {
    std::vector<T> snapshot;
    {
      std::unique_lock lk(s.mu);
      s.cv.wait_until(lk, deadline, [&] { return s.version != seen || s.stopped; });
      seen = s.version;
      for (std::size_t i = since; i < log.size(); ++i) snapshot.push_back(log[i]);
      if (s.stopped) return std::nullopt;
    }
    for (const auto& rec : snapshot) {
      if constexpr (std::is_same_v<T, RequestRecord>) {
        if (rec.status == 0) continue;  // still being answered
      }
      if (match(rec)) return rec;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace

std::optional<AgentMessage> ControlServer::WaitAgentMessage(
    std::function<bool(const AgentMessage&)> match, Duration timeout, std::size_t since) const {
  return WaitLog(*impl_, impl_->messages, match, timeout, since);
}

std::vector<RequestRecord> ControlServer::Requests(std::size_t since) const {
  std::lock_guard lk(impl_->mu);
  if (since >= impl_->requests.size()) return {};
  return {impl_->requests.begin() + static_cast<std::ptrdiff_t>(since), impl_->requests.end()};
}

std::optional<RequestRecord> ControlServer::WaitRequest(
    std::function<bool(const RequestRecord&)> match, Duration timeout, std::size_t since) const {
  return WaitLog(*impl_, impl_->requests, match, timeout, since);
}

std::vector<OneshotAccess> ControlServer::OneshotAccesses() const {
  std::lock_guard lk(impl_->mu);
  return impl_->oneshots;
}

std::optional<OneshotAccess> ControlServer::OneshotByCode(const std::string& code) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& o : impl_->oneshots) {
    if (o.code == code) return o;
  }
  return std::nullopt;
}

Result<nlohmann::ordered_json> AddDemo(ControlServer& server) {
  auto secret = RandomBytes(9);
  if (!secret) return Unexpected(secret.error());
  AccountSpec a{"demo@qel.local", Base64Encode(*secret, Base64::kRawURL), "", "Демо", "org-demo"};
  server.Engine().AddAccount(a);
  auto d = server.CreateDevice({.name = "Demo PC"});
  if (!d) return Unexpected(d.error());
  server.Engine().SetDeviceInfo(d->id, DeviceInfo{.org_id = a.org_id});
  nlohmann::ordered_json j;
  j["email"] = a.email;
  j["password"] = a.password;
  j["org_code"] = a.org_code;
  j["device_id"] = d->id;
  j["device_name"] = d->name;
  j["device_token"] = d->token;
  return j;
}

json ControlServer::LastAgentStatus(const std::string& device_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->last_status.find(device_id);
  return it == impl_->last_status.end() ? json() : it->second;
}

std::vector<std::string> ControlServer::Faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->faults;
}

std::vector<std::string> ControlServer::Events() const {
  std::lock_guard lk(impl_->mu);
  return impl_->events;
}

void ControlServer::Script(ScriptedAnswer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.push_back(std::move(answer));
}

RelayState ControlServer::Relay(const std::string& session_id) const {
  return impl_->hub->State(session_id);
}

std::vector<RelayBinding> ControlServer::RelayBindings() const {
  return impl_->udp->Bindings();
}

}  // namespace qel::controlserver
