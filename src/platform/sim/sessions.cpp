// The session simulation: a table under the platform root, process identities from start
// environments.
#include "platform/sessions.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "platform/desktops.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/sim/sessiontable.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kStateNames[] = {"active",       "connected", "connectquery", "shadow",
                                            "disconnected", "idle",      "listen",       "reset",
                                            "down",         "init"};

fs::path tablePath() {
  return PlatformRoot() / ".kernel" / "sessions.json";
}

std::string linuxUserName(uid_t uid) {
  if (const passwd* pw = getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
  return "user" + std::to_string(uid);
}

std::optional<std::uint32_t> parseU32(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The start environment of another process (NUL-separated NAME=value).
std::optional<std::vector<std::pair<std::string, std::string>>> startEnvironment(
    std::uint32_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  std::string item;
  while (std::getline(in, item, '\0')) {
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return out;
}

std::optional<uid_t> processUid(std::uint32_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream s(line.substr(4));
      long long uid = -1;
      if (s >> uid && uid >= 0) return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

std::string processName(std::uint32_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (!ec) return exe.filename().string();
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The identity recorded in an environment, with the defaults of a process that has none.
Token identityFrom(std::optional<std::string> session, std::optional<std::string> account,
                   uid_t uid) {
  SessionId id = 1;
  // A value that is no session number places the process in no session.
  if (session && !session->empty()) id = parseU32(*session).value_or(kNoSession);
  std::string user = account && !account->empty() ? *account : linuxUserName(uid);
  return MakeToken(user, id);
}

const SessionTable::Process* findProcess(const SessionTable& t, std::uint32_t pid) {
  for (const auto& p : t.processes)
    if (p.pid == pid) return &p;
  return nullptr;
}

class TableSessions final : public Sessions {
 public:
  std::optional<SessionId> ActiveConsoleSession() override {
    return SessionTable::Load().console.value_or(kNoSession);
  }

  std::optional<Result<std::vector<SessionEntry>>> EnumerateSessions() override {
    std::vector<SessionEntry> out;
    for (const auto& s : SessionTable::Load().sessions) out.push_back({s.id, s.station, s.state});
    return Result<std::vector<SessionEntry>>(std::move(out));
  }

  std::optional<Result<std::string>> SessionUserName(SessionId session) override {
    auto t = SessionTable::Load();
    const auto* s = t.Find(session);
    if (!s) return Result<std::string>(Unexpected(SystemError(7022)));
    return Result<std::string>(s->user);
  }

  Result<Token> QueryUserToken(SessionId session) override {
    auto t = SessionTable::Load();
    const auto* s = t.Find(session);
    if (!s) return Unexpected(SystemError(7022));
    if (s->user.empty()) return Unexpected(SystemError(kErrorNoToken));
    // Only a caller with SeTcbPrivilege (LocalSystem) may take a user's token.
    if (!CurrentToken().IsSystem()) return Unexpected(SystemError(kErrorPrivilegeNotHeld));
    return MakeToken(s->Account(), session);
  }

  Result<std::pair<std::string, std::string>> LookupAccount(std::string_view sid) override {
    if (sid == kLocalSystemSid)
      return std::pair<std::string, std::string>("NT AUTHORITY", "SYSTEM");
    for (const auto& s : SessionTable::Load().sessions) {
      if (!s.user.empty() && AccountSid(s.Account()) == sid)
        return std::pair<std::string, std::string>(s.domain, s.user);
    }
    return Unexpected(SystemError(1332));  // ERROR_NONE_MAPPED
  }

  Result<std::vector<ProcessEntry>> Processes() override {
    auto t = SessionTable::Load();
    std::vector<ProcessEntry> out;
    for (const auto& p : t.processes) out.push_back({p.pid, p.name, p.session});
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
      auto pid = parseU32(d.path().filename().string());
      if (!pid || findProcess(t, *pid)) continue;
      auto env = startEnvironment(*pid);
      if (!env) continue;
      // Only processes placed in a session belong to the simulated machine.
      auto it = std::find_if(env->begin(), env->end(),
                             [](const auto& v) { return v.first == kSessionVar; });
      if (it == env->end()) continue;
      auto id = parseU32(it->second);
      if (!id) continue;
      out.push_back({*pid, processName(*pid), *id});
    }
    return out;
  }

  Result<SessionId> ProcessSession(std::uint32_t pid) override {
    auto tok = ProcessToken(pid);
    if (!tok) return Unexpected(tok.error());
    return tok->session;
  }

  Result<Token> ProcessToken(std::uint32_t pid) override {
    if (pid == static_cast<std::uint32_t>(getpid())) return CurrentToken();
    auto t = SessionTable::Load();
    if (const auto* p = findProcess(t, pid)) return MakeToken(p->account, p->session);
    auto env = startEnvironment(pid);
    auto uid = processUid(pid);
    if (!env || !uid) return Unexpected(SystemError(87));  // ERROR_INVALID_PARAMETER
    std::optional<std::string> session, account;
    for (const auto& [k, v] : *env) {
      if (k == kSessionVar) session = v;
      if (k == kAccountVar) account = v;
    }
    return identityFrom(session, account, *uid);
  }

  Token CurrentToken() override {
    auto& env = ProcessEnvironment();
    return identityFrom(env.Get(kSessionVar), env.Get(kAccountVar), geteuid());
  }

  Error EnablePrivilege(std::string_view) override {
    if (!CurrentToken().IsSystem()) return SystemError(kErrorNotAllAssigned);
    return {};
  }

  Result<Token> SetTokenSession(const Token& token, SessionId session) override {
    if (!CurrentToken().IsSystem()) return Unexpected(SystemError(kErrorPrivilegeNotHeld));
    Token out = token;
    out.session = session;
    return out;
  }

  Error SetThreadToken(const std::optional<Token>& token) override {
    // Impersonating another user needs SeImpersonatePrivilege.
    if (token && !CurrentToken().IsSystem() && token->sid != CurrentToken().sid) {
      return SystemError(kErrorPrivilegeNotHeld);
    }
    thread_token_ = token;
    return {};
  }
  std::optional<Token> ThreadToken() override { return thread_token_; }

 private:
  static thread_local std::optional<Token> thread_token_;
};

thread_local std::optional<Token> TableSessions::thread_token_;

}  // namespace

Error SystemError(std::uint32_t code) {
  std::string text;
  switch (code) {
    case 2:
      text = "The system cannot find the file specified.";
      break;
    case kErrorAccessDenied:
      text = "Access is denied.";
      break;
    case 6:
      text = "The handle is invalid.";
      break;
    case 32:
      text = "The process cannot access the file because it is being used by another process.";
      break;
    case 87:
      text = "The parameter is incorrect.";
      break;
    case 231:
      text = "All pipe instances are busy.";
      break;
    case kErrorNoToken:
      text = "An attempt was made to reference a token that does not exist.";
      break;
    case kErrorNotAllAssigned:
      text = "Not all privileges or groups referenced are assigned to the caller.";
      break;
    case kErrorPrivilegeNotHeld:
      text = "A required privilege is not held by the client.";
      break;
    case 1332:
      text = "No mapping between account names and security IDs was done.";
      break;
    case 4312:
      text = "The object identifier does not represent a valid object.";
      break;
    case 7022:
      text = "The specified session cannot be found.";
      break;
    default:
      text = "system error " + std::to_string(code);
      break;
  }
  return Error(std::make_shared<SystemErrorDetail>(code, std::move(text)));
}

std::uint32_t SystemErrorCode(const Error& err) {
  if (const auto* d = As<SystemErrorDetail>(err)) return d->code();
  return 0;
}

std::string AccountSid(std::string_view account) {
  std::string lower = detail::ToLowerAscii(account);
  if (lower == "system" || lower == "nt authority\\system") return std::string(kLocalSystemSid);
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : lower) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return "S-1-5-21-1000-2000-3000-" + std::to_string(1000 + h % 900000);
}

Token MakeToken(std::string_view account, SessionId session) {
  return Token{std::string(account), AccountSid(account), session};
}

std::string_view ConnectStateName(std::uint32_t state) {
  if (state < std::size(kStateNames)) return kStateNames[state];
  return "unknown";
}

std::optional<std::uint32_t> ParseConnectState(std::string_view name) {
  for (std::uint32_t i = 0; i < std::size(kStateNames); ++i)
    if (detail::EqualFoldAscii(kStateNames[i], name)) return i;
  return std::nullopt;
}

std::string SessionTable::Session::Account() const {
  if (user.empty()) return {};
  return domain.empty() ? user : domain + "\\" + user;
}

const SessionTable::Session* SessionTable::Find(SessionId id) const {
  for (const auto& s : sessions)
    if (s.id == id) return &s;
  return nullptr;
}

SessionTable SessionTable::Default() {
  SessionTable t;
  t.console = 1;
  t.sessions.push_back({0, "Services", kWTSDisconnected, "", "", "", 0});
  Session console{1, "Console", kWTSActive, linuxUserName(geteuid()), "", "", geteuid()};
  if (auto d = Getenv("DISPLAY")) console.display = *d;
  t.sessions.push_back(console);
  return t;
}

SessionTable SessionTable::Load() {
  std::ifstream in(tablePath(), std::ios::binary);
  if (!in) return Default();
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = ParseJson(ss.str());
  // A table that can't be read is a machine without sessions rather than the default one.
  SessionTable t;
  if (!doc || !doc->is_object()) return t;
  if (const json* c = FindField(*doc, "console"); c && c->is_number_unsigned())
    t.console = c->get<SessionId>();
  if (const json* list = FindField(*doc, "sessions"); list && list->is_array()) {
    for (const json& e : *list) {
      Session s;
      unsigned id = 0, uid = 0;
      std::string state = "active";
      (void)ReadField(e, "id", id);
      (void)ReadField(e, "station", s.station);
      (void)ReadField(e, "state", state);
      (void)ReadField(e, "user", s.user);
      (void)ReadField(e, "domain", s.domain);
      (void)ReadField(e, "display", s.display);
      (void)ReadField(e, "uid", uid);
      s.id = id;
      s.uid = uid;
      s.state = ParseConnectState(state).value_or(kWTSDown);
      t.sessions.push_back(std::move(s));
    }
  }
  if (const json* list = FindField(*doc, "processes"); list && list->is_array()) {
    for (const json& e : *list) {
      Process p;
      unsigned pid = 0, session = 0;
      (void)ReadField(e, "pid", pid);
      (void)ReadField(e, "name", p.name);
      (void)ReadField(e, "session", session);
      (void)ReadField(e, "account", p.account);
      p.pid = pid;
      p.session = session;
      t.processes.push_back(std::move(p));
    }
  }
  return t;
}

Error SessionTable::Save() const {
  json doc = json::object();
  if (console) doc["console"] = *console;
  json list = json::array();
  for (const auto& s : sessions) {
    list.push_back({{"id", s.id},
                    {"station", s.station},
                    {"state", ConnectStateName(s.state)},
                    {"user", s.user},
                    {"domain", s.domain},
                    {"display", s.display},
                    {"uid", s.uid}});
  }
  doc["sessions"] = list;
  json procs = json::array();
  for (const auto& p : processes) {
    procs.push_back(
        {{"pid", p.pid}, {"name", p.name}, {"session", p.session}, {"account", p.account}});
  }
  doc["processes"] = procs;
  std::error_code ec;
  fs::create_directories(tablePath().parent_path(), ec);
  if (ec) return Errorf("sessions: {}", ec.message());
  return WriteFileAtomic(tablePath(), DumpJson(doc));
}

Sessions& SystemSessions() {
  static TableSessions s;
  return s;
}

SessionId CurrentSessionId() {
  return SystemSessions().CurrentToken().session;
}

}  // namespace qel::platform
