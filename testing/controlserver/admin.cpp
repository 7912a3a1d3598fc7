#include "controlserver/admin.h"
#include "controlserver/updates.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "controlserver/records.h"

namespace qel::controlserver {

namespace {

using fixtures::ServerRequest;
using fixtures::ServerResponse;
using json = nlohmann::json;

constexpr int kMaxWaitMillis = 120000;

ServerResponse Answer(int status, const json& body) {
  ServerResponse r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = DumpJson(body) + "\n";
  return r;
}

ServerResponse Fail(int status, const std::string& msg) {
  return Answer(status, json{{"error", msg}});
}

// The request body as a JSON object holding only the given keys (an empty body is {}).
Result<json> Body(const ServerRequest& req, std::set<std::string> allowed) {
  if (req.body.empty()) return json::object();
  auto j = ParseJson(req.body);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("body is not a JSON object"));
  for (const auto& [k, v] : j->items()) {
    if (!allowed.contains(k)) return Unexpected(Errorf("unknown key \"{}\"", k));
  }
  return j;
}

std::size_t Since(const ServerRequest& req) {
  std::string v;
  if (!QueryValue(req.raw_query, "since", v)) return 0;
  try {
    return static_cast<std::size_t>(std::stoull(v));
  } catch (...) {
    return 0;
  }
}

Duration WaitTime(const json& j) {
  int ms = 5000;
  (void)ReadField(j, "timeout_ms", ms);
  return std::chrono::milliseconds(std::clamp(ms, 0, kMaxWaitMillis));
}

// Every key of want is in have with an equal value.
bool Contains(const json& have, const json& want) {
  if (!want.is_object()) return have == want;
  if (!have.is_object()) return false;
  for (const auto& [k, v] : want.items()) {
    auto it = have.find(k);
    if (it == have.end() || !Contains(*it, v)) return false;
  }
  return true;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An operator account for the engine's sign-in.
ServerResponse Accounts(ControlServer& s, const ServerRequest& req) {
  auto b = Body(req, {"email", "password", "org_code", "org_name", "org_id"});
  if (!b) return Fail(400, b.error().Message());
  AccountSpec a;
  for (auto [key, out] : {std::pair{"email", &a.email},
                          {"password", &a.password},
                          {"org_code", &a.org_code},
                          {"org_name", &a.org_name},
                          {"org_id", &a.org_id}}) {
    if (Error e = ReadField(*b, key, *out)) return Fail(400, e.Message());
  }
  if (a.email.empty() || a.password.empty()) return Fail(400, "email and password are required");
  s.Engine().AddAccount(a);
  return Answer(201, json{{"email", a.email}});
}

ServerResponse Devices(ControlServer& s, const ServerRequest& req,
                       const std::vector<std::string>& seg) {
  if (seg.size() == 1) {
    if (req.method != "POST") return Fail(405, "method not allowed");
    auto b = Body(req, {"id", "token", "name"});
    if (!b) return Fail(400, b.error().Message());
    DeviceSpec spec;
    if (Error e = ReadField(*b, "id", spec.id)) return Fail(400, e.Message());
    if (Error e = ReadField(*b, "token", spec.token)) return Fail(400, e.Message());
    if (Error e = ReadField(*b, "name", spec.name)) return Fail(400, e.Message());
    auto d = s.CreateDevice(spec);
    if (!d) return Fail(409, d.error().Message());
    return Answer(201, ToJSON(*d));
  }
  const std::string& id = seg[1];
  auto d = s.GetDevice(id);
  if (!d) return Fail(404, "no device " + id);
  if (seg.size() == 2) {
    if (req.method != "GET") return Fail(405, "method not allowed");
    json j = ToJSON(*d);
    AgentState st = s.Agent(id);
    j["agent"] = {
        {"connected", st.connected}, {"hostname", st.hostname}, {"connections", st.connections}};
    return Answer(200, j);
  }
  if (seg.size() == 3 && req.method == "POST") {
    Error e;
    if (seg[2] == "push") {
      e = s.PushText(id, req.body);
    } else if (seg[2] == "drop") {
      e = s.DropAgent(id);
    } else {
      return Fail(404, "no such route");
    }
    if (e) return Fail(409, e.Message());
    return Answer(200, json{{"ok", true}});
  }
  return Fail(404, "no such route");
}

ServerResponse Sessions(ControlServer& s, const ServerRequest& req,
                        const std::vector<std::string>& seg) {
  if (seg.size() == 1) {
    if (req.method != "POST") return Fail(405, "method not allowed");
    auto b = ParseJson(req.body);
    if (!b) return Fail(400, b.error().Message());
    auto spec = SessionSpecFromJSON(*b);
    if (!spec) return Fail(400, spec.error().Message());
    auto created = s.CreateSession(*spec);
    if (!created) return Fail(409, created.error().Message());
    return Answer(201, ToJSON(*created));
  }
  const std::string& id = seg[1];
  auto sess = s.GetSession(id);
  if (!sess) return Fail(404, "no session " + id);
  if (seg.size() == 2) {
    if (req.method == "GET") {
      json j = ToJSON(*sess);
      j["relay"] = ToJSON(s.Relay(id));
      return Answer(200, j);
    }
    if (req.method == "DELETE") {
      if (Error e = s.CloseSession(id)) return Fail(404, e.Message());
      return Answer(200, json{{"ok", true}});
    }
    return Fail(405, "method not allowed");
  }
  if (seg.size() != 3 || req.method != "POST") return Fail(404, "no such route");
  Error e;
  if (seg[2] == "viewer_udp") {
    auto b = Body(req, {"udp"});
    if (!b) return Fail(400, b.error().Message());
    std::string udp;
    if (Error r = ReadField(*b, "udp", udp)) return Fail(400, r.Message());
    e = s.SetViewerUDP(id, udp);
  } else if (seg[2] == "open_tunnel") {
    e = s.OpenTunnel(id);
  } else if (seg[2] == "close_tunnel") {
    e = s.CloseTunnel(id);
  } else {
    return Fail(404, "no such route");
  }
  if (e) return Fail(409, e.Message());
  return Answer(200, json{{"ok", true}});
}

ServerResponse WaitMessage(ControlServer& s, const ServerRequest& req) {
  auto b = Body(req, {"device_id", "match", "since", "timeout_ms"});
  if (!b) return Fail(400, b.error().Message());
  std::string device;
  std::uint64_t since = 0;
  json match = json::object();
  if (Error e = ReadField(*b, "device_id", device)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "since", since)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "match", match)) return Fail(400, e.Message());
  auto m = s.WaitAgentMessage(
      [&](const AgentMessage& m) {
        return (device.empty() || m.device_id == device) && Contains(m.json, match);
      },
      WaitTime(*b), since);
  if (!m) return Fail(408, "no matching message");
  return Answer(200, ToJSON(*m));
}

ServerResponse WaitRequest(ControlServer& s, const ServerRequest& req) {
  auto b = Body(req, {"method", "path", "status", "since", "timeout_ms"});
  if (!b) return Fail(400, b.error().Message());
  std::string method, path;
  int status = 0;
  std::uint64_t since = 0;
  if (Error e = ReadField(*b, "method", method)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "path", path)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "status", status)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "since", since)) return Fail(400, e.Message());
  auto r = s.WaitRequest(
      [&](const RequestRecord& r) {
        return (method.empty() || r.method == method) && (path.empty() || r.path == path) &&
               (status == 0 || r.status == status);
      },
      WaitTime(*b), since);
  if (!r) return Fail(408, "no matching request");
  return Answer(200, ToJSON(*r));
}

ServerResponse Script(ControlServer& s, const ServerRequest& req) {
  auto b = Body(req, {"method", "path", "status", "body", "content_type", "times"});
  if (!b) return Fail(400, b.error().Message());
  ScriptedAnswer a;
  if (Error e = ReadField(*b, "method", a.method)) return Fail(400, e.Message());
  if (Error e = RequireField(*b, "path", a.path)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "status", a.status)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "body", a.body)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "content_type", a.content_type)) return Fail(400, e.Message());
  if (Error e = ReadField(*b, "times", a.times)) return Fail(400, e.Message());
  s.Script(a);
  return Answer(200, json{{"ok", true}});
}

}  // namespace

ServerResponse ServeAdmin(ControlServer& s, const ServerRequest& req) {
  std::vector<std::string> seg = Split(req.path);
  if (seg.empty()) {
    if (req.method != "GET") return Fail(405, "method not allowed");
    return Answer(200, json::parse(s.AddressesJSON()));
  }
  const std::string& top = seg[0];
  if (top == "devices") return Devices(s, req, seg);
  if (top == "accounts" && seg.size() == 1 && req.method == "POST") return Accounts(s, req);
  if (top == "sessions") return Sessions(s, req, seg);
  if (top == "messages" && seg.size() == 1 && req.method == "GET") {
    json list = json::array();
    for (const auto& m : s.AgentMessages(Since(req))) list.push_back(ToJSON(m));
    return Answer(200, json{{"messages", list}});
  }
  if (top == "messages" && seg.size() == 2 && seg[1] == "wait" && req.method == "POST") {
    return WaitMessage(s, req);
  }
  if (top == "requests" && seg.size() == 1 && req.method == "GET") {
    json list = json::array();
    for (const auto& r : s.Requests(Since(req))) list.push_back(ToJSON(r));
    return Answer(200, json{{"requests", list}});
  }
  if (top == "requests" && seg.size() == 2 && seg[1] == "wait" && req.method == "POST") {
    return WaitRequest(s, req);
  }
  if (top == "faults" && seg.size() == 1 && req.method == "GET") {
    return Answer(200, json{{"faults", s.Faults()}});
  }
  if (top == "events" && seg.size() == 1 && req.method == "GET") {
    return Answer(200, json{{"events", s.Events()}});
  }
  if (top == "bindings" && seg.size() == 1 && req.method == "GET") {
    json list = json::array();
    for (const auto& b : s.RelayBindings()) list.push_back(ToJSON(b));
    return Answer(200, json{{"bindings", list}});
  }
  if (top == "oneshots" && seg.size() == 1 && req.method == "GET") {
    json list = json::array();
    for (const auto& o : s.OneshotAccesses()) list.push_back(ToJSON(o));
    return Answer(200, json{{"oneshots", list}});
  }
  if (top == "updates") {
    return ServeUpdateAdmin(s.Updates(), req, std::vector<std::string>(seg.begin() + 1, seg.end()));
  }
  if (top == "script" && seg.size() == 1 && req.method == "POST") return Script(s, req);
  if (top == "bundle" && seg.size() == 1 && req.method == "PUT") {
    auto b = ParseJson(req.body);
    if (!b || !b->is_object()) return Fail(400, "bundle must be a JSON object");
    s.SetBundle(*b);
    return Answer(200, json{{"ok", true}});
  }
  return Fail(404, "no such route");
}

json ToJSON(const Device& d) {
  return {{"id", d.id}, {"token", d.token}, {"name", d.name}};
}

json ToJSON(const OneshotAccess& o) {
  return {{"code", o.code}, {"password", o.password}, {"device_id", o.device_id},
          {"name", o.name}, {"hostname", o.hostname}, {"closed", o.closed}};
}

json ToJSON(const Session& s) {
  return {{"id", s.id},
          {"device_id", s.device_id},
          {"mode", s.mode},
          {"status", s.status},
          {"host_session_id", s.host_session_id},
          {"requester_email", s.requester_email},
          {"file_transfer", s.file_transfer},
          {"max_file_bytes", s.max_file_bytes},
          {"allowed_extensions", s.allowed_extensions},
          {"viewer_token", s.viewer_token},
          {"open_on_viewer", s.open_on_viewer},
          {"peer",
           {{"enabled", s.peer.enabled},
            {"relay", s.peer.relay},
            {"relay_wrap", s.peer.relay_wrap},
            {"key", s.peer.key},
            {"stun", s.peer.stun},
            {"lan", s.peer.lan},
            {"host_udp", s.peer.host_udp},
            {"viewer_udp", s.peer.viewer_udp}}}};
}

json ToJSON(const AgentMessage& m) {
  return {{"index", m.index},   {"device_id", m.device_id}, {"connection", m.connection},
          {"binary", m.binary}, {"text", m.text},           {"json", m.json},
          {"type", m.type},     {"faults", m.faults},       {"at", FormatRFC3339Nano(m.at)}};
}

json ToJSON(const RequestRecord& r) {
  json header = json::object();
  for (const auto& [k, v] : r.header.Entries()) header[k] = v;
  return {{"index", r.index},   {"method", r.method}, {"path", r.path},
          {"query", r.query},   {"header", header},   {"body", r.body},
          {"remote", r.remote}, {"status", r.status}, {"at", FormatRFC3339Nano(r.at)}};
}

json ToJSON(const RelayState& r) {
  return {{"host", r.host},
          {"viewer", r.viewer},
          {"paired", r.paired},
          {"host_connections", r.host_connections},
          {"viewer_connections", r.viewer_connections},
          {"pairs", r.pairs}};
}

json ToJSON(const RelayBinding& b) {
  return {{"session_id", b.session_id},
          {"role", std::string(1, b.role)},
          {"addr", b.addr.String()},
          {"nonce", b.nonce}};
}

Result<SessionSpec> SessionSpecFromJSON(const json& j) {
  if (!j.is_object()) return Unexpected(Error("session spec is not a JSON object"));
  static const std::set<std::string> kKeys = {"id",
                                              "device_id",
                                              "mode",
                                              "host_session_id",
                                              "requester_email",
                                              "file_transfer",
                                              "max_file_bytes",
                                              "allowed_extensions",
                                              "peer",
                                              "viewer_token",
                                              "open_on_viewer"};
  for (const auto& [k, v] : j.items()) {
    if (!kKeys.contains(k)) return Unexpected(Errorf("unknown key \"{}\"", k));
  }
  SessionSpec s;
  for (Error e : {ReadField(j, "id", s.id), RequireField(j, "device_id", s.device_id),
                  ReadField(j, "mode", s.mode), ReadField(j, "host_session_id", s.host_session_id),
                  ReadField(j, "requester_email", s.requester_email),
                  ReadField(j, "file_transfer", s.file_transfer),
                  ReadField(j, "max_file_bytes", s.max_file_bytes),
                  ReadField(j, "allowed_extensions", s.allowed_extensions),
                  ReadField(j, "viewer_token", s.viewer_token),
                  ReadField(j, "open_on_viewer", s.open_on_viewer)}) {
    if (e) return Unexpected(e);
  }
  if (auto p = j.find("peer"); p != j.end()) {
    static const std::set<std::string> kPeer = {"enabled", "relay", "relay_wrap", "key", "stun"};
    if (!p->is_object()) return Unexpected(Error("\"peer\" is not an object"));
    for (const auto& [k, v] : p->items()) {
      if (!kPeer.contains(k)) return Unexpected(Errorf("unknown key \"peer.{}\"", k));
    }
    for (Error e : {ReadField(*p, "enabled", s.peer.enabled), ReadField(*p, "relay", s.peer.relay),
                    ReadField(*p, "relay_wrap", s.peer.relay_wrap),
                    ReadField(*p, "key", s.peer.key), ReadField(*p, "stun", s.peer.stun)}) {
      if (e) return Unexpected(e);
    }
  }
  return s;
}

}  // namespace qel::controlserver
