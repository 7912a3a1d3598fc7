#include "gateway/api/api.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "netutil/escape.h"
#include "netutil/policy.h"

namespace qel::api {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr Duration kCallTimeout = std::chrono::seconds(60);
constexpr Duration kSupportTimeout = std::chrono::seconds(150);
constexpr std::size_t kWholeBody = 64 << 20;
constexpr std::size_t kVaultBody = 1 << 20;

std::string lower(std::string_view s) {
  return ToLowerText(s);
}

// The route of an id: prefix, the id as one path segment, suffix; a dot-segment id is refused.
Result<std::string> idRoute(std::string_view prefix, std::string_view id,
                            std::string_view suffix = {}) {
  auto seg = netutil::IDSegment(id);
  if (!seg) return Unexpected(seg.error());
  return std::string(prefix) + *seg + std::string(suffix);
}

// Reads at most limit bytes of a body; a read error keeps what came before it.
std::string readUpTo(netutil::Response& r, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    auto n = r.body->Read(MutableByteView(reinterpret_cast<std::uint8_t*>(buf), want));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  r.body->Close();
  return out;
}

// The text of a key of a parsed reply object, "" when absent or not a text.
std::string textKey(const json& j, std::string_view key) {
  std::string s;
  if (j.is_object()) (void)ReadField(j, key, s);
  return s;
}

json parseObject(std::string_view body) {
  auto j = ParseJson(body);
  if (!j || !j->is_object()) return json::object();
  return *j;
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<HostSession> decodeHostSession(const json& j) {
  HostSession s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Unexpected(Error("json: host session is not an object"));
  for (Error e :
       {ReadField(j, "id", s.id), ReadField(j, "user", s.user), ReadField(j, "state", s.state),
        ReadField(j, "station", s.station), ReadField(j, "is_console", s.is_console),
        ReadField(j, "helper_ready", s.helper_ready)}) {
    if (e) return Unexpected(e);
  }
  return s;
}

Result<Device> decodeDevice(const json& j) {
  Device d;
  if (j.is_null()) return d;
  if (!j.is_object()) return Unexpected(Error("json: device is not an object"));
  for (Error e :
       {ReadField(j, "id", d.id), ReadField(j, "name", d.name), ReadField(j, "label", d.label),
        ReadField(j, "status", d.status), ReadField(j, "relay_url", d.relay_url),
        ReadField(j, "rdp_ready", d.rdp_ready), ReadField(j, "agent_version", d.agent_version),
        ReadField(j, "org_id", d.org_id), ReadField(j, "org_name", d.org_name)}) {
    if (e) return Unexpected(e);
  }
  if (const json* hs = FindField(j, "host_sessions"); hs && !hs->is_null()) {
    if (!hs->is_array()) return Unexpected(Error("json: host_sessions is not an array"));
    for (const auto& e : *hs) {
      auto s = decodeHostSession(e);
      if (!s) return Unexpected(s.error());
      d.host_sessions.push_back(std::move(*s));
    }
  }
  if (const json* ls = FindField(j, "last_seen"); ls && !ls->is_null()) {
    if (!ls->is_string()) return Unexpected(Error("json: last_seen is not a time"));
    auto t = ParseRFC3339(ls->get<std::string>());
    if (!t) return Unexpected(Wrap(t.error(), "json: last_seen"));
    d.last_seen = *t;
  }
  return d;
}

Result<std::vector<Device>> decodeDeviceArray(const json& j) {
  std::vector<Device> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Unexpected(Error("json: devices value is not an array"));
  for (const auto& e : j) {
    auto d = decodeDevice(e);
    if (!d) return Unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

std::string body(const ojson& j) {
  return DumpJson(j);
}

// A refused reply's error with the server's (or the call's own) text.
Error refused(int status, std::string text) {
  return Error(std::make_shared<StatusError>(status, std::move(text)));
}

}  // namespace

// One request: method, path under Base, bearer or not, optional JSON body.
struct Client::call {
  const Client& c;
  std::string method;
  std::string path;
  bool bearer = true;
  std::optional<std::string> body;
  bool support = false;

  Result<netutil::Response> Do() const {
    auto req = netutil::NewRequest(method, c.base_ + path, body.value_or(""));
    if (!req) return Unexpected(req.error());
    if (bearer) req->header.Set("Authorization", "Bearer " + c.Token());
    if (body) req->header.Set("Content-Type", "application/json");
    // Not tied to the caller's cancellation: the client's time limit bounds the call.
    return (support ? c.support_http_ : c.http_).Do(Context(), std::move(*req));
  }
};

std::shared_ptr<Client> Client::New(std::string_view base) {
  std::string b = trimSlashes(base);
  bool insecure = netutil::NeedsTLSSkipVerify(b);
  auto transport = netutil::ProxyTransport(insecure);
  netutil::Client http(transport, kCallTimeout, netutil::Redirects::kDontFollow);
  netutil::Client support(netutil::ProxyTransport(insecure), kSupportTimeout,
                          netutil::Redirects::kDontFollow);
  return std::shared_ptr<Client>(new Client(std::move(b), std::move(http), std::move(support)));
}

std::string Client::Token() const {
  std::lock_guard lk(mu_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

Result<std::string> Client::Login(std::string_view email, std::string_view password,
                                  std::string_view org_code) {
  ojson b{{"email", email}, {"password", password}};
  if (!org_code.empty()) b["org_code"] = org_code;
  auto r = call{*this, "POST", "/api/auth/login", false, body(b)}.Do();
  if (!r) return Unexpected(r.error());
  std::string text = readUpTo(*r, kWholeBody);
  auto j = ParseJson(text);
  if (!j) return Unexpected(j.error());
  // A reply that does not fit the record (not an object, keys of other types) does not parse.
  std::string token, err, org;
  if (!j->is_object() && !j->is_null()) {
    return Unexpected(Error("json: cannot unmarshal the login reply into an object"));
  }
  if (j->is_object()) {
    const json* o = FindField(*j, "org");
    if (o && !o->is_null() && !o->is_object()) {
      return Unexpected(Error("json: org of the login reply is not an object"));
    }
    for (Error e : {ReadField(*j, "token", token), ReadField(*j, "error", err),
                    o && o->is_object() ? ReadField(*o, "name", org) : Error()}) {
      if (e) return Unexpected(e);
    }
  }
  if (r->status_code != 200) {
    if (err.empty()) err = "login failed: " + r->status;
    return Unexpected(Error(err));
  }
  SetToken(token);
  return org;
}

Result<std::vector<Device>> DecodeDevices(std::string_view text) {
  auto j = ParseJson(text);
  if (j && j->is_array()) {
    if (auto list = decodeDeviceArray(*j)) return list;
  }
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) {
    return Unexpected(Error("json: cannot unmarshal the devices reply into an object"));
  }
  for (const char* key : {"devices", "data", "items"}) {
    if (auto it = j->find(key); it != j->end()) return decodeDeviceArray(*it);
  }
  return Unexpected(Error("devices response did not contain a devices array"));
}

Result<std::vector<Device>> Client::ListDevices() const {
  auto r = call{*this, "GET", "/api/devices"}.Do();
  if (!r) return Unexpected(r.error());
  std::string text = readUpTo(*r, kWholeBody);
  if (r->status_code != 200) return Unexpected(HTTPError(r->status_code, text));
  return DecodeDevices(text);
}

Result<std::string> Client::UpdateDeviceLabel(std::string_view device_id,
                                              std::string_view label) const {
  auto route = idRoute("/api/devices/", device_id, "/label");
  if (!route) return Unexpected(route.error());
  auto r = call{*this, "PATCH", *route, true, body(ojson{{"label", label}})}.Do();
  if (!r) return Unexpected(r.error());
  json j = parseObject(readUpTo(*r, kWholeBody));
  if (r->status_code == 200) return textKey(j, "label");
  std::string err = textKey(j, "error");
  if (err.empty()) err = fmt::format("update label failed ({})", r->status);
  return Unexpected(Error(err));
}

Result<NewSession> Client::CreateSession(std::string_view device_id, std::string_view mode,
                                         bool support, std::uint32_t host_session_id,
                                         std::string_view viewer_device_id) const {
  ojson b{{"device_id", device_id}};
  if (!viewer_device_id.empty()) b["viewer_device_id"] = viewer_device_id;
  if (!mode.empty()) b["mode"] = mode;
  if (support) b["support"] = true;
  if (host_session_id != 0) b["host_session_id"] = host_session_id;
  b["relay_wrap"] = true;
  call c{*this, "POST", "/api/sessions", true, body(b)};
  c.support = support;
  auto r = c.Do();
  if (!r) return Unexpected(r.error());
  std::string text = readUpTo(*r, kWholeBody);
  json j = parseObject(text);
  if (r->status_code == 201) {
    NewSession s{textKey(j, "session_id"), textKey(j, "mode")};
    if (s.mode.empty()) s.mode = "rdp";
    return s;
  }
  if (r->status_code == 401) return Unexpected(HTTPError(401, text));
  std::string err = textKey(j, "error");
  std::string relay = textKey(j, "relay_url");
  if (err == "agent_on_other_node" && !relay.empty()) {
    return Unexpected(
        Error(std::make_shared<AgentElsewhereError>(trimSlashes(relay), textKey(j, "message"))));
  }
  if (!err.empty()) return Unexpected(refused(r->status_code, err));
  return Unexpected(refused(r->status_code, "session failed: " + r->status));
}

Result<DeviceRef> Client::ClaimOneshot(std::string_view code, std::string_view password) const {
  auto r = call{*this, "POST", "/api/oneshot/claim", true,
                body(ojson{{"code", code}, {"password", password}})}
               .Do();
  if (!r) return Unexpected(r.error());
  std::string text = readUpTo(*r, kWholeBody);
  json j = parseObject(text);
  std::string err = textKey(j, "error");
  if (r->status_code == 200) {
    DeviceRef d{textKey(j, "device_id"), textKey(j, "name")};
    if (d.device_id.empty()) return Unexpected(Error("сервер не вернул компьютер"));
    return d;
  }
  if (r->status_code == 401 && lower(err).find("парол") == std::string::npos) {
    return Unexpected(HTTPError(401, text));
  }
  if (!err.empty()) return Unexpected(Error(err));
  return Unexpected(Error("oneshot claim failed: " + r->status));
}

Error Client::BindOneshot(std::string_view code, std::string_view device_id) const {
  auto r = call{*this, "POST", "/api/oneshot/bind", true,
                body(ojson{{"code", code}, {"device_id", device_id}})}
               .Do();
  if (!r) return r.error();
  json j = parseObject(readUpTo(*r, kWholeBody));
  if (r->status_code == 200) return {};
  std::string err = textKey(j, "error");
  if (!err.empty()) return Error(err);
  return Error("bind failed: " + r->status);
}

Result<DeviceRef> Client::GuestConnect(std::string_view code, std::string_view password) {
  auto r = call{*this, "POST", "/api/guest/code", false,
                body(ojson{{"code", code}, {"password", password}})}
               .Do();
  if (!r) return Unexpected(r.error());
  json j = parseObject(readUpTo(*r, kWholeBody));
  if (r->status_code == 200) {
    std::string token = textKey(j, "token");
    DeviceRef d{textKey(j, "device_id"), textKey(j, "name")};
    if (token.empty() || d.device_id.empty()) {
      return Unexpected(Error("сервер не вернул компьютер"));
    }
    SetToken(token);
    return d;
  }
  std::string err = std::string(TrimSpaceASCII(textKey(j, "error")));
  if (err.empty() || lower(err).find("page not found") != std::string::npos) {
    return Unexpected(Error("Сервер ещё не принимает гостевой вход."));
  }
  return Unexpected(Error(err));
}

Error Client::DeleteSession(std::string_view session_id) const {
  auto route = idRoute("/api/sessions/", session_id);
  if (!route) return route.error();
  auto r = call{*this, "DELETE", *route}.Do();
  if (!r) return r.error();
  r->body->Close();
  return {};
}

Error Client::PostPeer(std::string_view session_id, std::string_view udp,
                       std::string_view path) const {
  auto route = idRoute("/api/sessions/", session_id, "/peer");
  if (!route) return route.error();
  auto r = call{*this, "POST", *route, true, body(ojson{{"udp", udp}, {"path", path}})}.Do();
  if (!r) return r.error();
  (void)readUpTo(*r, kWholeBody);
  if (r->status_code < 300) return {};
  return refused(r->status_code, "peer post: " + r->status);
}

Result<SupportInviteResult> Client::CreateSupportInvite(std::string_view device_id,
                                                        std::string_view host_device_id,
                                                        std::string_view mode) const {
  auto route = idRoute("/api/devices/", device_id, "/support-invite");
  if (!route) return Unexpected(route.error());
  auto r = call{*this, "POST", *route, true,
                body(ojson{{"host_device_id", host_device_id}, {"mode", mode}})}
               .Do();
  if (!r) return Unexpected(r.error());
  json j = parseObject(readUpTo(*r, kWholeBody));
  if (r->status_code == 201) {
    SupportInviteResult s;
    (void)ReadField(j, "session_id", s.session_id);
    (void)ReadField(j, "host_device_id", s.host_device_id);
    (void)ReadField(j, "support_device_id", s.support_device_id);
    (void)ReadField(j, "mode", s.mode);
    (void)ReadField(j, "status", s.status);
    (void)ReadField(j, "timeout_seconds", s.timeout_seconds);
    return s;
  }
  std::string err = textKey(j, "error");
  if (!err.empty()) return Unexpected(Error(err));
  return Unexpected(Error("support invite failed: " + r->status));
}

Result<SessionInfo> Client::GetSession(std::string_view session_id) const {
  auto route = idRoute("/api/sessions/", session_id);
  if (!route) return Unexpected(route.error());
  auto r = call{*this, "GET", *route}.Do();
  if (!r) return Unexpected(r.error());
  json j = parseObject(readUpTo(*r, kWholeBody));
  if (r->status_code == 200) {
    return SessionInfo{textKey(j, "id"), textKey(j, "status"), textKey(j, "mode")};
  }
  std::string err = textKey(j, "error");
  if (!err.empty()) return Unexpected(refused(r->status_code, err));
  return Unexpected(refused(r->status_code, "session: " + r->status));
}

Result<PeerOffer> Client::GetPeer(std::string_view session_id) const {
  auto route = idRoute("/api/sessions/", session_id, "/peer");
  if (!route) return Unexpected(route.error());
  auto r = call{*this, "GET", *route}.Do();
  if (!r) return Unexpected(r.error());
  json j = parseObject(readUpTo(*r, kWholeBody));
  if (r->status_code != 200) return Unexpected(refused(r->status_code, "peer: " + r->status));
  PeerOffer p;
  (void)ReadField(j, "enabled", p.enabled);
  (void)ReadField(j, "relay", p.relay);
  (void)ReadField(j, "relay_wrap", p.relay_wrap);
  (void)ReadField(j, "key", p.key);
  (void)ReadField(j, "stun", p.stun);
  (void)ReadField(j, "lan", p.lan);
  (void)ReadField(j, "host_udp", p.host_udp);
  (void)ReadField(j, "viewer_udp", p.viewer_udp);
  return p;
}

namespace {

// The shared step of the vault calls: 404 means the server keeps no vault; 200 fills out (when
// asked and the body is not empty).
Error vaultDo(const Client::call& c, json* out) {
  auto r = c.Do();
  if (!r) return r.error();
  std::string text = readUpTo(*r, kVaultBody);
  if (r->status_code == 404) return refused(404, "сервер ещё не хранит пароли RDP");
  if (r->status_code != 200) return HTTPError(r->status_code, text);
  if (out && !text.empty()) {
    auto j = ParseJson(text);
    if (!j) return j.error();
    *out = std::move(*j);
  }
  return {};
}

}  // namespace

Result<RDPVaultRecord> Client::GetRDPVault() const {
  auto r = call{*this, "GET", "/api/rdp-vault"}.Do();
  if (!r) return Unexpected(r.error());
  std::string text = readUpTo(*r, kVaultBody);
  RDPVaultRecord rec;
  if (r->status_code == 404) return rec;
  if (r->status_code != 200) return Unexpected(HTTPError(r->status_code, text));
  auto j = ParseJson(text);
  if (!j) return Unexpected(j.error());
  if (!j->is_object() && !j->is_null()) {
    return Unexpected(Error("json: cannot unmarshal the vault reply into an object"));
  }
  for (Error e : {ReadField(*j, "password_wrap", rec.password_wrap),
                  ReadField(*j, "recovery_wrap", rec.recovery_wrap)}) {
    if (e) return Unexpected(e);
  }
  if (const json* cs = j->is_object() ? FindField(*j, "credentials") : nullptr;
      cs && !cs->is_null()) {
    if (!cs->is_array()) return Unexpected(Error("json: credentials is not an array"));
    for (const auto& e : *cs) {
      RDPVaultCredential cred;
      if (!e.is_null()) {
        if (!e.is_object()) return Unexpected(Error("json: credential is not an object"));
        for (Error err :
             {ReadField(e, "id", cred.id), ReadField(e, "device_id", cred.device_id),
              ReadField(e, "blob", cred.blob), ReadField(e, "last_used", cred.last_used)}) {
          if (err) return Unexpected(err);
        }
      }
      rec.credentials.push_back(std::move(cred));
    }
  }
  return rec;
}

Error Client::PutRDPVault(std::string_view password_wrap, std::string_view recovery_wrap) const {
  return vaultDo(
      call{*this, "PUT", "/api/rdp-vault", true,
           body(ojson{{"password_wrap", password_wrap}, {"recovery_wrap", recovery_wrap}})},
      nullptr);
}

Result<std::string> Client::CreateRDPCredential(std::string_view device_id,
                                                std::string_view blob) const {
  json out;
  if (Error e = vaultDo(call{*this, "POST", "/api/rdp-vault/credentials", true,
                             body(ojson{{"blob", blob}, {"device_id", device_id}})},
                        &out)) {
    return Unexpected(e);
  }
  std::string id = textKey(out, "id");
  if (id.empty()) return Unexpected(Error("credential id"));
  return id;
}

Error Client::UpdateRDPCredential(std::string_view credential_id, std::string_view blob) const {
  auto route = idRoute("/api/rdp-vault/credentials/", credential_id);
  if (!route) return route.error();
  return vaultDo(call{*this, "PATCH", *route, true, body(ojson{{"blob", blob}})}, nullptr);
}

Error Client::DeleteRDPCredential(std::string_view credential_id) const {
  auto route = idRoute("/api/rdp-vault/credentials/", credential_id);
  if (!route) return route.error();
  return vaultDo(call{*this, "DELETE", *route}, nullptr);
}

Error Client::TouchRDPCredential(std::string_view credential_id) const {
  auto route = idRoute("/api/rdp-vault/credentials/", credential_id, "/used");
  if (!route) return route.error();
  return vaultDo(call{*this, "POST", *route, true, std::string("{}")}, nullptr);
}

Error Client::AuthedGet(std::string_view path, RawReply& reply) const {
  auto r = call{*this, "GET", std::string(path)}.Do();
  if (!r) return r.error();
  reply.body = readUpTo(*r, kVaultBody);
  reply.status = r->status_code;
  if (reply.status == 401) return HTTPError(401, reply.body);
  return {};
}

int RefusedStatus(const Error& err) {
  auto* s = As<StatusError>(err);
  return s ? s->Status() : 0;
}

Error HTTPError(int status, std::string_view b) {
  json j = parseObject(b);
  std::string text = textKey(j, "error");
  if (text.empty()) text = textKey(j, "message");
  if (status == 401 && text.empty()) text = "сессия авторизации истекла — войдите снова";
  if (text.empty()) text = fmt::format("request failed ({})", status);
  return refused(status, std::move(text));
}

bool TokenRefused(const Error& err) {
  return RefusedStatus(err) == 401;
}

bool IsAuthError(const Error& err) {
  if (!err) return false;
  std::string t = lower(err.Message());
  for (std::string_view s : {"invalid credentials", "неверный email", "неверный пароль"}) {
    if (t.find(s) != std::string::npos) return false;
  }
  for (std::string_view s :
       {"unauthorized", "invalid token", "token expired", "token is expired", "авторизации истекла",
        "не авторизован", "not authorized", "срок входа истёк", "срок входа истек"}) {
    if (t.find(s) != std::string::npos) return true;
  }
  return false;
}

ojson ToJSON(const HostSession& s) {
  ojson j{{"id", s.id}};
  if (!s.user.empty()) j["user"] = s.user;
  if (!s.state.empty()) j["state"] = s.state;
  if (!s.station.empty()) j["station"] = s.station;
  if (s.is_console) j["is_console"] = true;
  if (s.helper_ready) j["helper_ready"] = true;
  return j;
}

}  // namespace qel::api
