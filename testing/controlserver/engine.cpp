#include "controlserver/engine.h"
#include "controlserver/updates.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "controlserver/records.h"
#include "controlserver/server.h"

namespace qel::controlserver {

namespace {

using json = nlohmann::json;

fixtures::ServerResponse reply(int status, const json& body) {
  return JSONReply(status, body);
}

bool digits(const std::string& s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path segments of a request target ("/api/devices/a%2Fb/label" → api, devices, a/b,
// label); false when one is badly escaped.
bool segments(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string s;
    if (!PathUnescape(std::string_view(path).substr(start, end - start), s)) return false;
    out.push_back(std::move(s));
    start = end + 1;
  }
  return true;
}

std::size_t codePoints(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const std::set<std::string> kPathKinds = {"relay", "lan", "udp", "relay_udp"};

}  // namespace

void EngineRoutes::AddAccount(AccountSpec a) {
  std::lock_guard lk(mu_);
  // An account of the same e-mail is replaced (a changed password).
  std::erase_if(accounts_, [&](const AccountSpec& x) { return x.email == a.email; });
  accounts_.push_back(std::move(a));
}

void EngineRoutes::SetDeviceInfo(const std::string& device_id, DeviceInfo info) {
  std::lock_guard lk(mu_);
  info_[device_id] = std::move(info);
}

void EngineRoutes::AddOneshot(AccessCode c) {
  std::lock_guard lk(mu_);
  oneshots_.push_back(std::move(c));
}

void EngineRoutes::AddGuestCode(AccessCode c) {
  std::lock_guard lk(mu_);
  guests_.push_back(std::move(c));
}

void EngineRoutes::ExpireTokens() {
  std::lock_guard lk(mu_);
  for (auto& [t, p] : tokens_) p.expired = true;
}

bool EngineRoutes::AcceptsViewer(const std::string& sid, const std::string& token) const {
  std::lock_guard lk(mu_);
  auto t = tokens_.find(token);
  auto o = session_owner_.find(sid);
  return t != tokens_.end() && !t->second.expired && o != session_owner_.end() &&
         o->second == t->second.Key();
}

// The fault sink takes the server's own lock, never mu_, so refusals may be made under mu_.
bool EngineRoutes::ValidToken(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto t = tokens_.find(token);
  return t != tokens_.end() && !t->second.expired;
}

bool EngineRoutes::ExpiredToken(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto t = tokens_.find(token);
  return t != tokens_.end() && t->second.expired;
}

EngineRoutes::Response EngineRoutes::refuse(const Request& req, int status,
                                            const std::string& msg) {
  fault_(fmt::format("{} {}: {} {}", req.method, req.path, status, msg));
  return reply(status, json{{"error", msg}});
}

std::string EngineRoutes::issue(Principal p) {
  auto b = RandomBytes(24);
  std::string token = b ? HexEncode(*b) : std::string();
  std::lock_guard lk(mu_);
  tokens_[token] = std::move(p);
  return token;
}

std::optional<EngineRoutes::Principal> EngineRoutes::bearer(const Request& req, Response& refusal) {
  std::string auth = req.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) {
    refusal = refuse(req, 401, "missing bearer token");
    return std::nullopt;
  }
  std::lock_guard lk(mu_);
  auto it = tokens_.find(auth.substr(kBearer.size()));
  if (it == tokens_.end()) {
    refusal = refuse(req, 401, "invalid token");
    return std::nullopt;
  }
  if (it->second.expired) {
    refusal = refuse(req, 401, "token expired");
    return std::nullopt;
  }
  return it->second;
}

bool EngineRoutes::visible(const Principal& p, const std::string& device_id) const {
  if (!server_.GetDevice(device_id)) return false;
  std::lock_guard lk(mu_);
  if (p.account.empty()) return p.guest_device == device_id;
  auto acc = std::find_if(accounts_.begin(), accounts_.end(),
                          [&](const AccountSpec& a) { return a.email == p.account; });
  auto info = info_.find(device_id);
  std::string org = info == info_.end() ? "" : info->second.org_id;
  return acc != accounts_.end() && (org.empty() || org == acc->org_id);
}

json EngineRoutes::deviceJSON(const std::string& id, const std::string& name) const {
  DeviceInfo info;
  std::string org_name;
  {
    std::lock_guard lk(mu_);
    if (auto it = info_.find(id); it != info_.end()) info = it->second;
    for (const auto& a : accounts_) {
      if (!info.org_id.empty() && a.org_id == info.org_id) org_name = a.org_name;
    }
  }
  std::string status = info.status;
  if (status.empty()) status = server_.Agent(id).connected ? "online" : "offline";
  // What the device's agent last reported, where the test set nothing of its own.
  json reported = server_.LastAgentStatus(id);
  if (reported.is_object()) {
    info.rdp_ready = info.rdp_ready || reported.value("rdp_ready", false);
    if (info.agent_version.empty()) info.agent_version = reported.value("agent_version", "");
    if (info.host_sessions.is_null() && reported.contains("host_sessions")) {
      info.host_sessions = reported["host_sessions"];
    }
  }
  json j{{"id", id},
         {"name", name},
         {"label", info.label},
         {"status", status},
         {"relay_url", server_.HTTPURL()},
         {"rdp_ready", info.rdp_ready},
         {"agent_version", info.agent_version},
         {"host_sessions", info.host_sessions.is_null() ? json::array() : info.host_sessions},
         {"org_id", info.org_id},
         {"org_name", org_name},
         {"last_seen", info.last_seen.empty() ? json(nullptr) : json(info.last_seen)}};
  return j;
}

std::optional<fixtures::ServerResponse> EngineRoutes::Route(const Request& req) {
  const std::string& p = req.path;
  if (p == "/api/auth/login") return login(req);
  if (p == "/api/enroll/agent") return enroll(req);
  if (p == "/api/agent/uninstalled") return uninstalled(req);
  {
    std::lock_guard lk(mu_);
    for (auto [rel, base] : {std::pair{&client_release_, "/api/client-updates/ui/stable/"}}) {
      if (!*rel) continue;
      const AgentRelease& a = **rel;
      std::string manifest = std::string(base) + "manifest", sig = std::string(base) + "signature";
      if (p != manifest && p != sig && p != a.package_path) continue;
      if (req.method != "GET") return refuse(req, 405, "method not allowed");
      Response r;
      r.status = 200;
      r.header.Set("Content-Type", "application/octet-stream");
      r.body = p == a.package_path ? a.package : p == manifest ? a.manifest : a.signature;
      return r;
    }
  }
  if (p == "/api/devices") return devices(req);
  if (p == "/api/oneshot/claim") return claim(req);
  if (p == "/api/oneshot/bind") return bind(req);
  if (p == "/api/guest/code") return guest(req);
  if (p == "/api/sessions") return createSession(req);
  if (p == "/api/rdp-vault" || p == "/api/rdp-vault/credentials") return vault(req);
  std::vector<std::string> seg;
  if (p.rfind("/api/devices/", 0) == 0 || p.rfind("/api/sessions/", 0) == 0 ||
      p.rfind("/api/rdp-vault/credentials/", 0) == 0) {
    if (!segments(p, seg)) return refuse(req, 400, "badly escaped path");
    if (seg.size() >= 4 && seg[1] == "rdp-vault" && seg[2] == "credentials" && !seg[3].empty()) {
      if (seg.size() == 4) return vaultCredential(req, seg[3], false);
      if (seg.size() == 5 && seg[4] == "used") return vaultCredential(req, seg[3], true);
    }
    if (seg.size() == 4 && seg[1] == "devices" && seg[3] == "label" && !seg[2].empty()) {
      return label(req, seg[2]);
    }
    if (seg.size() == 4 && seg[1] == "devices" && seg[3] == "support-invite" && !seg[2].empty()) {
      return supportInvite(req, seg[2]);
    }
    if (seg.size() == 4 && seg[1] == "sessions" && seg[3] == "invite-result" && !seg[2].empty()) {
      return inviteResult(req, seg[2]);
    }
    if (seg.size() == 3 && seg[1] == "sessions" && !seg[2].empty())
      return session(req, seg[2], false);
    if (seg.size() == 4 && seg[1] == "sessions" && seg[3] == "peer" && !seg[2].empty()) {
      return session(req, seg[2], true);
    }
  }
  return std::nullopt;
}

EngineRoutes::Response EngineRoutes::login(const Request& req) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  if (req.header.Has("Authorization")) return refuse(req, 400, "sign-in carries no token");
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(req,
                                    {{"email", FieldRule::kText, true, true},
                                     {"password", FieldRule::kText, true, true},
                                     {"org_code", FieldRule::kText, false, true}},
                                    b, status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  std::string email = b["email"], password = b["password"];
  std::string code = b.value("org_code", "");
  std::optional<AccountSpec> acc;
  {
    std::lock_guard lk(mu_);
    for (const auto& a : accounts_) {
      if (a.email == email && a.password == password) acc = a;
    }
  }
  if (!acc || (!acc->org_code.empty() && acc->org_code != code)) {
    return refuse(req, 401, kWrongLogin);
  }
  std::string token = issue(Principal{acc->email, "", false});
  return reply(200,
               json{{"token", token}, {"org", {{"id", acc->org_id}, {"name", acc->org_name}}}});
}

EngineRoutes::Response EngineRoutes::devices(const Request& req) {
  if (req.method != "GET") return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  json list = json::array();
  std::set<std::string> closed;
  for (const auto& o : server_.OneshotAccesses()) {
    if (o.closed) closed.insert(o.device_id);
  }
  for (const auto& d : server_.Devices()) {
    // A one-shot access that its host closed is gone for good.
    if (closed.contains(d.id)) continue;
    if (visible(*who, d.id)) list.push_back(deviceJSON(d.id, d.name));
  }
  return reply(200, json{{"devices", list}});
}

EngineRoutes::Response EngineRoutes::label(const Request& req, const std::string& id) {
  if (req.method != "PATCH") return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(req, {{"label", FieldRule::kText, true, false}}, b, status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  if (!visible(*who, id)) return refuse(req, 404, kNoDevice);
  std::string text = b["label"];
  if (!ValidUTF8(text)) return refuse(req, 400, "label is not UTF-8");
  if (codePoints(text) > 120) return refuse(req, 400, "label longer than 120 characters");
  std::lock_guard lk(mu_);
  info_[id].label = text;
  return reply(200, json{{"label", text}});
}

void EngineRoutes::OfferPaths(bool direct, bool relay) {
  std::lock_guard lk(mu_);
  offer_direct_ = direct;
  offer_relay_ = relay;
}

void EngineRoutes::MapHostLAN(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  map_lan_ = std::move(fn);
}

EngineRoutes::Response EngineRoutes::createSession(const Request& req) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(req,
                                    {{"device_id", FieldRule::kText, true, true},
                                     {"viewer_device_id", FieldRule::kText, false, true},
                                     {"mode", FieldRule::kText, false, true},
                                     {"support", FieldRule::kBool, false, false},
                                     {"host_session_id", FieldRule::kUint32, false, true},
                                     {"relay_wrap", FieldRule::kBool, true, false}},
                                    b, status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  if (b.contains("support") && !b["support"].get<bool>()) {
    return refuse(req, 400, "\"support\" is sent only when true");
  }
  std::string device = b["device_id"];
  if (!visible(*who, device)) return refuse(req, 404, kNoDevice);
  SessionSpec spec;
  spec.device_id = device;
  spec.mode = b.value("mode", "rdp");
  spec.host_session_id = b.value("host_session_id", std::uint32_t{0});
  spec.peer.relay_wrap = b["relay_wrap"].get<bool>();
  {
    std::lock_guard lk(mu_);
    spec.peer.enabled = offer_direct_;
    spec.peer.relay = offer_relay_;
  }
  std::string auth = req.header.Get("Authorization");
  spec.viewer_token = auth.substr(std::string_view("Bearer ").size());
  auto s = server_.CreateSession(spec);
  if (!s) return refuse(req, 500, s.error().Message());
  std::lock_guard lk(mu_);
  session_owner_[s->id] = who->Key();
  return reply(201, json{{"session_id", s->id}, {"mode", s->mode}});
}

std::optional<EngineRoutes::Response> EngineRoutes::notOwner(const Request& req,
                                                             const Principal& who,
                                                             const std::string& sid) {
  std::lock_guard lk(mu_);
  auto o = session_owner_.find(sid);
  if (o == session_owner_.end() || o->second != who.Key()) {
    return refuse(req, 403, "session belongs to another operator");
  }
  return std::nullopt;
}

EngineRoutes::Response EngineRoutes::session(const Request& req, const std::string& sid,
                                             bool peer) {
  bool allowed = peer ? (req.method == "GET" || req.method == "POST")
                      : (req.method == "GET" || req.method == "DELETE");
  if (!allowed) return refuse(req, 405, "method not allowed");
  Response r;
  auto s = server_.GetSession(sid);
  // A session's viewer token (a support view joins with it) opens that session alone.
  bool by_viewer = s && !s->viewer_token.empty() &&
                   req.header.Get("Authorization") == "Bearer " + s->viewer_token;
  if (by_viewer) {
    // The operator's own token serves as the viewer token of the sessions it makes; once it has
    // expired it opens nothing, as the real server refuses it.
    std::lock_guard lk(mu_);
    auto t = tokens_.find(s->viewer_token);
    by_viewer = t == tokens_.end() || !t->second.expired;
  }
  if (!by_viewer) {
    auto who = bearer(req, r);
    if (!who) return r;
    if (!s) return refuse(req, 404, kNoSession);
    if (auto refusal = notOwner(req, *who, sid)) return *refusal;
  }
  if (!peer && req.method == "GET") {
    return reply(200, json{{"id", s->id}, {"status", s->status}, {"mode", s->mode}});
  }
  if (!peer) {
    if (Error e = server_.CloseSession(sid)) return refuse(req, 500, e.Message());
    return reply(200, json{{"ok", true}});
  }
  if (req.method == "GET") {
    std::vector<std::string> lan = s->peer.lan;
    std::function<std::string(const std::string&)> map;
    {
      std::lock_guard lk(mu_);
      map = map_lan_;
    }
    if (map) {
      for (auto& a : lan) a = map(a);
    }
    return reply(200, json{{"enabled", s->peer.enabled},
                           {"relay", s->peer.relay},
                           {"relay_wrap", s->peer.relay_wrap},
                           {"key", s->peer.key},
                           {"stun", s->peer.stun},
                           {"lan", lan},
                           {"host_udp", s->peer.host_udp},
                           {"viewer_udp", s->peer.viewer_udp}});
  }
  if (s->status != "open") return refuse(req, 410, "session closed");
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(
          req, {{"udp", FieldRule::kText, true, false}, {"path", FieldRule::kText, true, false}}, b,
          status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  std::string udp = b["udp"], path = b["path"];
  if (!udp.empty() && !ValidIPPort(udp)) {
    return refuse(req, 400, fmt::format("\"udp\" \"{}\" is no ip:port", udp));
  }
  if (!path.empty() && !kPathKinds.contains(path)) {
    return refuse(req, 400, fmt::format("\"path\" \"{}\" is no path kind", path));
  }
  if (!udp.empty()) (void)server_.SetViewerUDP(sid, udp);
  std::lock_guard lk(mu_);
  session_path_[sid] = path;
  return reply(200, json{{"ok", true}});
}

std::optional<AccessCode> EngineRoutes::openCode(const std::string& code) const {
  std::optional<AccessCode> c;
  for (const auto& o : server_.OneshotAccesses()) {
    if (o.code == code && !o.closed) c = AccessCode{o.code, o.password, o.device_id};
  }
  std::lock_guard lk(mu_);
  for (const auto& o : oneshots_) {
    if (o.code == code) c = o;
  }
  if (c) {
    if (auto b = bound_.find(code); b != bound_.end()) c->device_id = b->second;
  }
  return c;
}

std::optional<EngineRoutes::Response> EngineRoutes::codeBody(const Request& req, std::string& code,
                                                             std::string& password) {
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(
          req, {{"code", FieldRule::kText, true, true}, {"password", FieldRule::kText, true, true}},
          b, status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  code = b["code"];
  password = b["password"];
  if (!digits(code, 9) || !digits(password, 6)) {
    return refuse(req, 400, "code or password malformed");
  }
  return std::nullopt;
}

EngineRoutes::Response EngineRoutes::claim(const Request& req) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  if (who->account.empty()) return refuse(req, 403, "guests cannot claim");
  std::string code, password;
  if (auto refused = codeBody(req, code, password)) return *refused;
  std::optional<AccessCode> c = openCode(code);
  if (!c) return refuse(req, 404, kNoCode);
  if (c->password != password) return refuse(req, 401, kWrongCodePassword);
  auto d = server_.GetDevice(c->device_id);
  return reply(200, json{{"device_id", c->device_id}, {"name", d ? d->name : ""}});
}

EngineRoutes::Response EngineRoutes::bind(const Request& req) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(
          req,
          {{"code", FieldRule::kText, true, true}, {"device_id", FieldRule::kText, true, true}}, b,
          status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  std::string code = b["code"], device = b["device_id"];
  std::optional<AccessCode> c = openCode(code);
  if (!c) return refuse(req, 404, kNoCode);
  // The code may stay with its own device or move to one the caller sees (the agent of the PC
  // that the one-shot host runs on); a claim of the code then opens that device.
  if (device != c->device_id && !visible(*who, device)) return refuse(req, 404, kNoDevice);
  std::lock_guard lk(mu_);
  bound_[code] = device;
  return reply(200, json{{"ok", true}});
}

EngineRoutes::Response EngineRoutes::guest(const Request& req) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  if (req.header.Has("Authorization")) return refuse(req, 400, "guest entry carries no token");
  std::string code, password;
  if (auto refused = codeBody(req, code, password)) return *refused;
  std::optional<AccessCode> c;
  {
    std::lock_guard lk(mu_);
    for (const auto& g : guests_) {
      if (g.code == code && g.password == password) c = g;
    }
  }
  // A guest also reaches a computer by the code its one-shot host shows.
  if (!c) {
    if (auto o = openCode(code); o && o->password == password) c = o;
  }
  if (!c) return refuse(req, 401, kWrongGuestCode);
  auto d = server_.GetDevice(c->device_id);
  std::string token = issue(Principal{"", c->device_id, false});
  return reply(200,
               json{{"token", token}, {"device_id", c->device_id}, {"name", d ? d->name : ""}});
}

VaultRecord EngineRoutes::Vault(const std::string& email) const {
  std::lock_guard lk(mu_);
  auto it = vaults_.find(email);
  return it == vaults_.end() ? VaultRecord{} : it->second;
}

// GET and PUT of the record, POST of a new credential. Only accounts have a vault.
EngineRoutes::Response EngineRoutes::vault(const Request& req) {
  bool record = req.path == "/api/rdp-vault";
  if (record ? (req.method != "GET" && req.method != "PUT") : req.method != "POST") {
    return refuse(req, 405, "method not allowed");
  }
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  if (who->account.empty()) return refuse(req, 403, "guests have no vault");
  if (record && req.method == "GET") {
    std::lock_guard lk(mu_);
    auto it = vaults_.find(who->account);
    if (it == vaults_.end()) return reply(404, json{{"error", "no vault"}});
    json creds = json::array();
    for (const auto& c : it->second.credentials) {
      creds.push_back(json{
          {"id", c.id}, {"device_id", c.device_id}, {"blob", c.blob}, {"last_used", c.last_used}});
    }
    return reply(200, json{{"password_wrap", it->second.password_wrap},
                           {"recovery_wrap", it->second.recovery_wrap},
                           {"credentials", creds}});
  }
  json b;
  int status = 0;
  if (record) {
    if (std::string e = CheckJSONBody(req,
                                      {{"password_wrap", FieldRule::kText, true, true},
                                       {"recovery_wrap", FieldRule::kText, true, false}},
                                      b, status);
        !e.empty()) {
      return refuse(req, status, e);
    }
    std::lock_guard lk(mu_);
    bool exists = vaults_.contains(who->account);
    std::string recovery = b["recovery_wrap"];
    if (recovery.empty() && (!exists || vaults_[who->account].recovery_wrap.empty())) {
      return refuse(req, 400, "a new vault needs a recovery wrap");
    }
    VaultRecord& v = vaults_[who->account];
    v.password_wrap = b["password_wrap"];
    // An empty recovery wrap keeps the stored one.
    if (!recovery.empty()) v.recovery_wrap = recovery;
    return reply(200, json{{"ok", true}});
  }
  if (std::string e = CheckJSONBody(
          req,
          {{"device_id", FieldRule::kText, true, true}, {"blob", FieldRule::kText, true, true}}, b,
          status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  std::string device = b["device_id"];
  if (!visible(*who, device)) return refuse(req, 404, kNoDevice);
  std::lock_guard lk(mu_);
  auto it = vaults_.find(who->account);
  if (it == vaults_.end() || it->second.password_wrap.empty()) {
    return refuse(req, 409, "no vault");
  }
  std::string id = fmt::format("cred-{}", ++next_credential_);
  it->second.credentials.push_back(VaultCredential{id, device, b["blob"], 0});
  return reply(200, json{{"id", id}});
}

// PATCH and DELETE of a credential, POST of its use.
EngineRoutes::Response EngineRoutes::vaultCredential(const Request& req, const std::string& id,
                                                     bool used) {
  bool allowed = used ? req.method == "POST" : (req.method == "PATCH" || req.method == "DELETE");
  if (!allowed) return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  if (who->account.empty()) return refuse(req, 403, "guests have no vault");
  json b;
  int status = 0;
  if (req.method != "DELETE") {
    std::vector<FieldRule> rules;
    if (!used) rules.push_back({"blob", FieldRule::kText, true, true});
    if (std::string e = CheckJSONBody(req, rules, b, status); !e.empty()) {
      return refuse(req, status, e);
    }
  }
  std::lock_guard lk(mu_);
  auto& creds = vaults_[who->account].credentials;
  auto c = std::find_if(creds.begin(), creds.end(),
                        [&](const VaultCredential& x) { return x.id == id; });
  // Deleting what is not there is done already.
  if (c == creds.end() && req.method == "DELETE") return reply(200, json{{"ok", true}});
  if (c == creds.end()) return refuse(req, 404, "credential not found");
  if (req.method == "DELETE") {
    creds.erase(c);
  } else if (used) {
    c->last_used =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  } else {
    c->blob = b["blob"];
  }
  return reply(200, json{{"ok", true}});
}

}  // namespace qel::controlserver

namespace qel::controlserver {

void EngineRoutes::PublishAgentRelease(AgentRelease r) {
  server_.Updates().Publish("stable", std::move(r));
}

void EngineRoutes::PublishClientRelease(AgentRelease r) {
  std::lock_guard lk(mu_);
  client_release_ = std::move(r);
}

std::vector<std::string> EngineRoutes::UninstalledDevices() const {
  std::lock_guard lk(mu_);
  return uninstalled_;
}

EngineRoutes::Response EngineRoutes::enroll(const Request& req) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(req,
                                    {{"email", FieldRule::kText, true, true},
                                     {"hostname", FieldRule::kText, true, true},
                                     {"org_code", FieldRule::kText, true, true},
                                     {"password", FieldRule::kText, true, true}},
                                    b, status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  std::string email = b["email"], password = b["password"], code = b["org_code"];
  std::optional<AccountSpec> acc;
  {
    std::lock_guard lk(mu_);
    for (const auto& a : accounts_) {
      if (a.email == email && a.password == password) acc = a;
    }
  }
  if (!acc) return refuse(req, 403, "invalid credentials");
  if (acc->org_code != code) return refuse(req, 403, "invalid organization code");
  auto dev = server_.CreateDevice(DeviceSpec{.name = b["hostname"]});
  if (!dev) return refuse(req, 500, dev.error().Message());
  {
    std::lock_guard lk(mu_);
    info_[dev->id].org_id = acc->org_id;
  }
  return reply(201, json{{"token", dev->token},
                         {"server", server_.HTTPURL()},
                         {"device_id", dev->id},
                         {"org_name", acc->org_name},
                         {"org_code", acc->org_code}});
}

EngineRoutes::Response EngineRoutes::uninstalled(const Request& req) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  std::string token = req.header.Get("X-Agent-Token");
  for (const auto& d : server_.Devices()) {
    if (!token.empty() && d.token == token) {
      std::lock_guard lk(mu_);
      uninstalled_.push_back(d.id);
      return reply(200, json{{"ok", true}});
    }
  }
  return refuse(req, 401, "invalid agent token");
}

}  // namespace qel::controlserver
