#include "clientengine/routes.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "clientengine/agent_install.h"
#include "clientengine/client_update.h"
#include "clientengine/dovrin.h"
#include "clientengine/invite.h"
#include "clientengine/print.h"
#include "clientengine/rdpaccounts.h"
#include "clientengine/screens.h"
#include "clientupdate/release.h"
#include "clientupdate/uiupdate.h"
#include "desktop/clientauth/clientauth.h"
#include "desktop/config/client.h"
#include "netutil/escape.h"
#include "netutil/policy.h"
#include "netutil/url.h"
#include "platform/process.h"

namespace qel::clientengine {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::string_view kSignInFirst = "сначала войдите";
constexpr std::string_view kBadRequest = "не разобрать запрос";
constexpr std::string_view kNeedDevice = "нужен компьютер";
constexpr std::string_view kNeedCodes = "нужны код из 9 цифр и пароль из 6";
constexpr std::string_view kForbidden =
    "доступ запрещён: запрос не из приложения на этом компьютере";
constexpr std::string_view kExpressRelease = "2026.10.08-q2";
constexpr std::size_t kLabelMax = 120;
// Connections at once: the UI keeps a few and opens one per running request.
constexpr ConnLimits kConnLimits{.total = 256, .per_user = 64};

void writeJSON(ResponseWriter& w, int status, const ojson& v) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(status, DumpJson(v) + "\n");
}

void writeError(ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status, ojson{{"error", text}});
}

std::string trim(std::string_view s) {
  return std::string(TrimSpaceASCII(s));
}

// The server address as the sign-in routes take it: trimmed, without trailing "/", with
// https:// put in front when it has no scheme.
std::string cleanServer(std::string_view raw) {
  std::string s = trim(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (!s.empty() && s.find("://") == std::string::npos) s = "https://" + s;
  return s;
}

std::string oneshotDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<json> FirstJSONValue(std::string_view body) {
  std::istringstream in{std::string(body)};
  json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return j;
}

namespace {

bool decodeJSONTexts(std::string_view body,
                     std::initializer_list<std::pair<const char*, std::string*>> f, json* doc) {
  auto j = FirstJSONValue(body);
  if (!j || !(j->is_object() || j->is_null())) return false;
  for (auto [key, out] : f) {
    if (ReadField(*j, key, *out)) return false;
  }
  if (doc) *doc = std::move(*j);
  return true;
}

bool decodeTexts(const Request& r, std::initializer_list<std::pair<const char*, std::string*>> f,
                 json* doc = nullptr) {
  return decodeJSONTexts(r.body, f, doc);
}

struct signedIn {
  std::shared_ptr<api::Client> client;
  std::string server;
  std::string org_name;
  std::string device_id, name;
};

// Tries the server candidates in turn; a failure that got an HTTP answer ends the search.
template <class Call>
Result<signedIn> openWith(std::string_view server, Call&& call) {
  auto candidates = netutil::ServerCandidates(server);
  if (candidates.empty()) return Unexpected(Error("нужен сервер"));
  Error last;
  for (const auto& cand : candidates) {
    auto c = api::Client::New(cand);
    signedIn s{c, c->Base(), {}, {}, {}};
    Error e = call(*c, s);
    if (!e) return s;
    last = e;
    if (!netutil::IsTransportError(e)) break;
  }
  return Unexpected(last);
}

class apiHandler {
 public:
  explicit apiHandler(Engine& e) : e_(e) {}

  void Serve(Request& r, ResponseWriter& w);
  // Checks a request's head: access, then its route. Answers and returns false when the
  // request reaches no handler.
  static bool CheckHead(Request& r, ResponseWriter& w) { return findRoute(r, w) != nullptr; }

 private:
  using Fn = void (apiHandler::*)(Request&, ResponseWriter&, const std::string& id);
  struct route {
    std::string method, pattern;
    Fn fn;
  };

  std::shared_ptr<api::Client> needClient(ResponseWriter& w) {
    auto c = e_.SnapshotClient();
    if (!c) writeError(w, 401, kSignInFirst);
    return c;
  }

  void saved(Request&, ResponseWriter&, const std::string&);
  void login(Request&, ResponseWriter&, const std::string&);
  void devices(Request&, ResponseWriter&, const std::string&);
  void hostSessions(Request&, ResponseWriter&, const std::string&);
  void patchLabel(Request&, ResponseWriter&, const std::string&);
  void claimOneshot(Request&, ResponseWriter&, const std::string&);
  void guestEnter(Request&, ResponseWriter&, const std::string&);
  void dovrinSeat(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, DovrinSeatRoute(e_, r.context));
  }
  void dovrinSetup(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, DovrinSetupState(e_, r.context));
  }
  void dovrinInstall(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, DovrinSetupLaunch(e_, r.context));
  }
  void openScreen(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, OpenScreen(e_, r));
  }
  void openRDP(Request& r, ResponseWriter& w, const std::string&) { writeReply(w, OpenRDP(e_, r)); }
  void rdpOpen(Request&, ResponseWriter& w, const std::string&) { writeReply(w, RDPOpen(e_)); }
  void closeScreen(Request&, ResponseWriter& w, const std::string& id) {
    writeReply(w, CloseScreen(e_, id));
  }
  void listAccounts(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, ListRDPAccounts(e_, r));
  }
  void addAccount(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, AddRDPAccount(e_, r));
  }
  void editAccount(Request& r, ResponseWriter& w, const std::string& id) {
    writeReply(w, EditRDPAccount(e_, r, id));
  }
  void deleteAccount(Request&, ResponseWriter& w, const std::string& id) {
    writeReply(w, DeleteRDPAccount(e_, id));
  }
  void recoverVault(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, RecoverRDPVault(e_, r));
  }
  void agentStatus(Request&, ResponseWriter& w, const std::string&) {
    writeReply(w, AgentStatusRoute(e_));
  }
  void installAgent(Request&, ResponseWriter& w, const std::string&) {
    writeReply(w, InstallAgentRoute(e_));
  }
  void uninstallAgent(Request&, ResponseWriter& w, const std::string&) {
    writeReply(w, UninstallAgentRoute(e_));
  }
  void inviteStart(Request&, ResponseWriter& w, const std::string&) {
    writeReply(w, InviteStart(e_));
  }
  void guestHost(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, GuestHost(e_, r));
  }
  void inviteInfo(Request&, ResponseWriter& w, const std::string&) {
    writeReply(w, InviteInfo(e_));
  }
  void inviteStop(Request&, ResponseWriter& w, const std::string&) {
    writeReply(w, InviteStop(e_));
  }
  void inviteCall(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, InviteCall(e_, r));
  }
  void inviteCallStatus(Request&, ResponseWriter& w, const std::string& id) {
    writeReply(w, InviteCallStatus(e_, id));
  }
  void inviteCallCancel(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, InviteCallCancel(e_, r));
  }
  void clientUpdate(Request& r, ResponseWriter& w, const std::string&) {
    auto self = platform::ExecutablePath();
    writeReply(w, ClientUpdateRoute(e_, r.context, r.body,
                                    self ? self->parent_path() / clientupdate::UiFile()
                                         : std::filesystem::path()));
  }
  void printers(Request&, ResponseWriter& w, const std::string&) {
    writeReply(w, PrintersRoute(spooler()));
  }
  void print(Request& r, ResponseWriter& w, const std::string&) {
    writeReply(w, PrintRoute(spooler(), r.body));
  }
  platform::PrintSpooler& spooler() {
    return e_.print_spooler ? *e_.print_spooler : platform::SystemSpooler();
  }
  static void writeReply(ResponseWriter& w, const std::pair<int, std::string>& reply) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(reply.first, reply.second + "\n");
  }

  // The route of a request with its {id}, or null once 403, 404 or 405 is answered.
  static const route* findRoute(Request& r, ResponseWriter& w, std::string* id = nullptr);

  Engine& e_;

 public:
  static const std::vector<route>& table();
};

const std::vector<apiHandler::route>& apiHandler::table() {
  static const std::vector<route> t = {
      {"GET", "/v1/saved", &apiHandler::saved},
      {"POST", "/v1/login", &apiHandler::login},
      {"GET", "/v1/devices", &apiHandler::devices},
      {"GET", "/v1/host-sessions", &apiHandler::hostSessions},
      {"PATCH", "/v1/devices/{id}/label", &apiHandler::patchLabel},
      {"POST", "/v1/screen", &apiHandler::openScreen},
      {"POST", "/v1/oneshot", &apiHandler::claimOneshot},
      {"POST", "/v1/guest", &apiHandler::guestEnter},
      {"POST", "/v1/guest/host", &apiHandler::guestHost},
      {"POST", "/v1/rdp", &apiHandler::openRDP},
      {"GET", "/v1/rdp-open", &apiHandler::rdpOpen},
      {"GET", "/v1/rdp-accounts", &apiHandler::listAccounts},
      {"POST", "/v1/rdp-accounts", &apiHandler::addAccount},
      {"PATCH", "/v1/rdp-accounts/{id}", &apiHandler::editAccount},
      {"DELETE", "/v1/rdp-accounts/{id}", &apiHandler::deleteAccount},
      {"POST", "/v1/rdp-vault/recover", &apiHandler::recoverVault},
      {"DELETE", "/v1/screen/{id}", &apiHandler::closeScreen},
      {"GET", "/v1/printers", &apiHandler::printers},
      {"POST", "/v1/print", &apiHandler::print},
      {"GET", "/v1/agent/status", &apiHandler::agentStatus},
      {"GET", "/v1/dovrin/seat", &apiHandler::dovrinSeat},
      {"GET", "/v1/dovrin/setup", &apiHandler::dovrinSetup},
      {"POST", "/v1/dovrin/setup", &apiHandler::dovrinInstall},
      {"POST", "/v1/agent/install", &apiHandler::installAgent},
      {"POST", "/v1/agent/uninstall", &apiHandler::uninstallAgent},
      {"POST", "/v1/invite/start", &apiHandler::inviteStart},
      {"GET", "/v1/invite", &apiHandler::inviteInfo},
      {"POST", "/v1/invite/stop", &apiHandler::inviteStop},
      {"POST", "/v1/invite/call", &apiHandler::inviteCall},
      {"POST", "/v1/invite/cancel", &apiHandler::inviteCallCancel},
      {"GET", "/v1/invite/call/{id}", &apiHandler::inviteCallStatus},
      {"POST", "/v1/client/update", &apiHandler::clientUpdate},
  };
  return t;
}

// The path's segments, each percent-decoded; false on a bad escape.
bool splitPath(std::string_view path, std::vector<std::string>& out) {
  out.clear();
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view raw = path.substr(start, end == std::string_view::npos ? end : end - start);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); i++) {
      if (raw[i] != '%') {
        seg.push_back(raw[i]);
        continue;
      }
      auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
      };
      if (i + 2 >= raw.size()) return false;
      int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      seg.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    out.push_back(std::move(seg));
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Whether path segments match a pattern; {id} takes one non-empty segment.
bool matches(const std::vector<std::string>& segs, std::string_view pattern, std::string& id) {
  std::vector<std::string> pat;
  (void)splitPath(pattern, pat);
  if (pat.size() != segs.size()) return false;
  for (std::size_t i = 0; i < pat.size(); i++) {
    if (pat[i] == "{id}") {
      if (segs[i].empty()) return false;
      id = segs[i];
    } else if (pat[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

bool isPrint(const Request& r) {
  return r.method == "POST" && r.path == "/v1/print";
}

const apiHandler::route* apiHandler::findRoute(Request& r, ResponseWriter& w, std::string* id) {
  if (!httpserver::LoopbackHostAndOrigin(r)) {
    writeError(w, 403, kForbidden);
    return nullptr;
  }
  std::vector<std::string> segs;
  std::string_view raw = r.target;
  raw = raw.substr(0, raw.find('?'));
  if (splitPath(raw, segs)) {
    std::vector<std::string> allow;
    for (const auto& rt : table()) {
      std::string seg;
      if (!matches(segs, rt.pattern, seg)) continue;
      if (rt.method == r.method) {
        // A dot segment would reach the server's routes as a step, not as an id.
        if (netutil::IsDotSegment(seg)) {
          writeError(w, 400, kBadID);
          return nullptr;
        }
        if (id) *id = std::move(seg);
        return &rt;
      }
      allow.push_back(rt.method);
    }
    if (!allow.empty()) {
      std::string a;
      for (const auto& m : allow) a += (a.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", a);
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(405, "Method Not Allowed\n");
      return nullptr;
    }
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(404, "404 page not found\n");
  return nullptr;
}

void apiHandler::Serve(Request& r, ResponseWriter& w) {
  std::string id;
  if (const route* rt = findRoute(r, w, &id)) (this->*rt->fn)(r, w, id);
}

void apiHandler::saved(Request&, ResponseWriter& w, const std::string&) {
  auto cfg = config::LoadClient();
  if (!cfg) {
    return writeJSON(
        w, 200,
        ojson{{"server", ""}, {"email", ""}, {"org", ""}, {"password", ""}, {"remember", false}});
  }
  writeJSON(w, 200,
            ojson{{"server", cfg->server},
                  {"email", cfg->email},
                  {"org", cfg->org_code},
                  {"password", clientauth::LoadSecret(*cfg)},
                  {"remember", cfg->remember || !cfg->secret.empty()}});
}

void apiHandler::login(Request& r, ResponseWriter& w, const std::string&) {
  std::string server, email, password, org;
  json doc;
  if (!decodeTexts(r,
                   {{"server", &server}, {"email", &email}, {"password", &password}, {"org", &org}},
                   &doc)) {
    return writeError(w, 400, kBadRequest);
  }
  std::optional<bool> remember;
  if (const json* rem = doc.is_object() ? FindField(doc, "remember") : nullptr;
      rem && !rem->is_null()) {
    if (!rem->is_boolean()) return writeError(w, 400, kBadRequest);
    remember = rem->get<bool>();
  }
  server = trim(server);
  while (!server.empty() && server.back() == '/') server.pop_back();
  email = trim(email);
  org = trim(org);
  if (server.empty() || email.empty() || password.empty()) {
    return writeError(w, 400, "нужны сервер, почта и пароль");
  }
  server = cleanServer(server);
  auto s = openWith(server, [&](api::Client& c, signedIn& out) -> Error {
    auto name = c.Login(email, password, org);
    if (!name) return name.error();
    out.org_name = *name;
    return {};
  });
  if (!s) {
    // A server that cannot be reached has refused no credentials: 502 in Russian.
    if (netutil::IsTransportError(s.error())) {
      return writeError(w, 502, OperatorFailureText(s.error()));
    }
    return writeError(w, 401, s.error().Message());
  }
  std::string token = s->client->Token();
  if (e_.StoreLogin(s->client, KeptLogin{s->server, email, password, org})) e_.ClearVaultKey();
  ojson answer{{"org_name", s->org_name}};
  if (remember) {
    // The sign-in stands; a client file that cannot be written is said beside it.
    if (Error e = e_.persist()(s->server, email, token, s->org_name, org, password, *remember)) {
      LogPrintf("client file not written: {}", e.Message());
      answer["remembered"] = false;
      answer["warning"] = *remember ? "Вход не запомнен: не удалось записать файл входа."
                                    : "Запомненный вход не удалён: не удалось записать файл входа.";
    }
  }
  writeJSON(w, 200, answer);
}

void apiHandler::guestEnter(Request& r, ResponseWriter& w, const std::string&) {
  std::string server, code, password;
  if (!decodeTexts(r, {{"server", &server}, {"code", &code}, {"password", &password}})) {
    return writeError(w, 400, kBadRequest);
  }
  server = cleanServer(server);
  if (server.empty()) return writeError(w, 400, "нужен сервер");
  code = oneshotDigits(code);
  password = oneshotDigits(password);
  if (code.size() != 9 || password.size() != 6) return writeError(w, 400, kNeedCodes);
  auto s = openWith(server, [&](api::Client& c, signedIn& out) -> Error {
    auto d = c.GuestConnect(code, password);
    if (!d) return d.error();
    out.device_id = d->device_id;
    out.name = d->name;
    return {};
  });
  if (!s) return writeError(w, 502, s.error().Message());
  e_.StoreGuest(s->client, s->server);
  writeJSON(w, 200, ojson{{"device_id", s->device_id}, {"name", s->name}});
}

void apiHandler::claimOneshot(Request& r, ResponseWriter& w, const std::string&) {
  std::string code, password;
  if (!decodeTexts(r, {{"code", &code}, {"password", &password}})) {
    return writeError(w, 400, kBadRequest);
  }
  code = oneshotDigits(code);
  password = oneshotDigits(password);
  if (code.size() != 9 || password.size() != 6) return writeError(w, 400, kNeedCodes);
  auto c = needClient(w);
  if (!c) return;
  auto d = e_.WithRelogin(c, [&](api::Client& cl) { return cl.ClaimOneshot(code, password); });
  if (!d) return writeError(w, 502, d.error().Message());
  writeJSON(w, 200, ojson{{"device_id", d->device_id}, {"name", d->name}});
}

void apiHandler::devices(Request&, ResponseWriter& w, const std::string&) {
  auto c = needClient(w);
  if (!c) return;
  auto list = e_.WithRelogin(c, [](api::Client& cl) { return cl.ListDevices(); });
  if (!list) return writeError(w, 502, list.error().Message());
  // This PC's own entries, as far as its open invitation names them: its one-shot device and,
  // with an installed agent, the agent's device.
  std::string own_oneshot, own_agent;
  if (auto inv = e_.CurrentInvite(); inv && !inv->code.empty()) {
    own_oneshot = inv->device_id;
    if (inv->host_via == "agent") own_agent = inv->host_id;
  }
  ojson rows = ojson::array();
  for (const auto& d : *list) {
    const bool this_pc = !d.id.empty() && (d.id == own_oneshot || d.id == own_agent);
    // A device of no organisation is a one-shot access, not an enrolled agent.
    const bool oneshot = trim(d.org_id).empty() || (!own_oneshot.empty() && d.id == own_oneshot);
    rows.push_back(ojson{{"id", d.id},
                         {"name", d.name},
                         {"label", d.label},
                         {"status", d.status},
                         {"org_name", d.org_name},
                         {"rdp_ready", d.rdp_ready ? "true" : "false"},
                         {"express_ready", ExpressReady(d.agent_version) ? "true" : "false"},
                         {"oneshot", oneshot ? "true" : "false"},
                         {"this_pc", this_pc ? "true" : "false"}});
  }
  writeJSON(w, 200, ojson{{"devices", rows}});
}

void apiHandler::hostSessions(Request& r, ResponseWriter& w, const std::string&) {
  std::string id = trim(r.QueryValue("device_id"));
  if (id.empty()) return writeError(w, 400, kNeedDevice);
  auto c = needClient(w);
  if (!c) return;
  auto list = e_.WithRelogin(c, [](api::Client& cl) { return cl.ListDevices(); });
  if (!list) return writeError(w, 502, list.error().Message());
  ojson sessions = ojson::array();
  for (const auto& d : *list) {
    if (d.id != id) continue;
    for (const auto& s : d.host_sessions) sessions.push_back(api::ToJSON(s));
    break;
  }
  writeJSON(w, 200, ojson{{"device_id", id}, {"host_sessions", sessions}});
}

void apiHandler::patchLabel(Request& r, ResponseWriter& w, const std::string& raw_id) {
  std::string id = trim(raw_id);
  if (id.empty()) return writeError(w, 400, kNeedDevice);
  std::string label;
  if (!decodeTexts(r, {{"label", &label}})) return writeError(w, 400, kBadRequest);
  auto c = needClient(w);
  if (!c) return;
  label = CutCodePoints(trim(label), kLabelMax);
  auto got = e_.WithRelogin(c, [&](api::Client& cl) { return cl.UpdateDeviceLabel(id, label); });
  if (!got) return writeError(w, 502, got.error().Message());
  writeJSON(w, 200, ojson{{"label", *got}});
}

}  // namespace

std::vector<RouteInfo> Routes() {
  std::vector<RouteInfo> out;
  for (const auto& r : apiHandler::table()) out.push_back({r.method, r.pattern});
  return out;
}

httpserver::Handler NewHandler(Engine& engine) {
  auto h = std::make_shared<apiHandler>(engine);
  return [h](Request& r, ResponseWriter& w) { h->Serve(r, w); };
}

httpserver::Options ServerOptions() {
  httpserver::Options o;
  o.admit = [](const Request& r) {
    return httpserver::SameUserClient(r.local_addr, r.remote_addr);
  };
  o.check_head = &apiHandler::CheckHead;
  o.max_body_bytes = 8 << 20;
  o.body_limit = [](const Request& r) {
    return isPrint(r) ? kPrintBodyLimit : std::size_t{8 << 20};
  };
  // A print job over its limit gets the route's own answer.
  o.body_too_large = [](Request& r, ResponseWriter& w) {
    if (!isPrint(r)) return false;
    writeError(w, 400, kBadPrintJob);
    return true;
  };
  // The server's own refusals are error replies too.
  o.refusal = [](ResponseWriter& w, int status, std::string_view text) {
    switch (status) {
      case 403:
        return writeError(w, status, kForbidden);
      case 413:
        return writeError(w, status, "запрос слишком большой");
      case 501:
        return writeError(w, status, "тело запроса частями не поддерживается");
      case 503:
        return writeError(w, status, "слишком много соединений, повторите позже");
      default:
        return writeError(w, status, fmt::format("{}: {}", kBadRequest, text));
    }
  };
  o.read_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  o.limits = kConnLimits;
  o.watch_client = true;
  return o;
}

bool ExpressReady(std::string_view agent_version) {
  std::string_view v = TrimSpaceASCII(agent_version);
  if (v.empty()) return false;
  if (v == kExpressRelease) return true;
  auto a = clientupdate::parseRelease(v);
  auto base = clientupdate::parseRelease(kExpressRelease);
  if (!a) return false;
  return a->date > base->date || (a->date == base->date && a->counter >= base->counter);
}

bool DecodeTexts(std::string_view body,
                 std::initializer_list<std::pair<const char*, std::string*>> fields) {
  return decodeJSONTexts(body, fields, nullptr);
}

std::string CutCodePoints(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) break;
    count++;
  }
  return std::string(s.substr(0, i));
}

}  // namespace qel::clientengine
