#include "clientengine/agent_install.h"

#include <atomic>
#include <system_error>

#include <nlohmann/json.hpp>

#include "autoupdate/stage.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "clientengine/payload.h"
#include "netutil/http.h"
#include "netutil/policy.h"
#include "platform/commands.h"
#include "platform/dataprotect.h"
#include "platform/elevation.h"
#include "platform/folderhandle.h"
#include "platform/hostinfo.h"
#include "platform/knownfolders.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "platform/tcptable.h"
#include "product/product.h"
#include "setup/install.h"
#include "setup/setup.h"

namespace qel::clientengine {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInstalled =
    "Агент установлен. Этот компьютер доступен для подключения.";
constexpr std::string_view kSignInFirst = "сначала войдите";
constexpr std::string_view kNoElevation = "не удалось запросить права администратора";
constexpr std::string_view kBusy = "установка или удаление агента уже выполняется";

std::atomic<bool> g_busy{false};

// Holds the one install or uninstall of this engine.
class busyGuard {
 public:
  busyGuard() : held_(!g_busy.exchange(true)) {}
  ~busyGuard() {
    if (held_) g_busy = false;
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

std::string reply(const ojson& j) {
  return j.dump();
}
std::pair<int, std::string> errorReply(int status, std::string_view text) {
  return {status, reply(ojson{{"error", text}})};
}

std::optional<std::string> argAfter(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (a.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view v = std::string_view(a).substr(prefix.size());
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

ElevationHooks withDefaults(ElevationHooks h) {
  if (!h.run_elevated) h.run_elevated = setup::RunElevated;
  if (!h.executable) h.executable = [] { return platform::ExecutablePath(); };
  if (!h.short_path) h.short_path = shortPath;
  if (!h.clock) h.clock = &RealClock();
  if (!h.sleep) h.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  return h;
}

std::string modeCommand(std::string_view prefix, const fs::path& file, const ElevationHooks& h) {
  auto needsQuote = [](std::string_view s) {
    return s.find_first_of(" \t\"") != std::string_view::npos;
  };
  std::string p = file.string();
  if (needsQuote(p)) {
    std::string s = h.short_path(file);
    if (!s.empty() && !needsQuote(s)) p = s;
  }
  if (p.find_first_of(" \t") == std::string::npos) return std::string(prefix) + p;
  std::erase(p, '"');
  return std::string(prefix) + "\"" + p + "\"";
}

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::optional<std::string> InstallAgentArg(const std::vector<std::string>& args) {
  return argAfter(args, "--install-agent=");
}

std::optional<std::string> UninstallAgentArg(const std::vector<std::string>& args) {
  return argAfter(args, "--uninstall-agent=");
}

fs::path longPath(const fs::path& p) {
  auto l = platform::LongPathName(p);
  if (!l || l->empty() || l->string().size() > 32768) return p;
  return *l;
}

std::string shortPath(const fs::path& p) {
  auto s = platform::ShortPathName(p);
  if (!s || s->empty() || s->string().size() > 32768) return {};
  return s->string();
}

Result<fs::path> userInstallDir() {
  auto user = platform::KnownFolders().CurrentUser();
  if (!user || user->empty())
    return Unexpected(Error("не удалось определить текущего пользователя"));
  auto profile = platform::KnownFolderPath(platform::KnownFolder::kProfile);
  if (!profile || TrimSpaceASCII(profile->string()).empty()) {
    return Unexpected(Error("не удалось определить профиль текущего пользователя"));
  }
  fs::path dir = *profile / "AppData" / "Local" / "Temp";
  if (MakeDirs(dir, 0700)) return Unexpected(Error("нет доступа к папке профиля"));
  return longPath(dir);
}

std::optional<fs::path> ElevatedPendingInstall(Clock& clock) {
  if (!setup::IsAdmin()) return std::nullopt;
  auto dir = userInstallDir();
  if (!dir) return std::nullopt;
  fs::path job = *dir / kJobFile;
  auto folder = platform::FolderHandle::Open(*dir);
  if (!folder) return std::nullopt;
  auto st = folder->Stat(kJobFile);
  if (!st || !st->regular) return std::nullopt;
  if (clock.WallNow() - st->modified > 600s) return std::nullopt;
  return job;
}

std::string TranslateEnrollError(std::string_view text) {
  std::string t(TrimSpaceASCII(text));
  std::string low = ToLowerText(t);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"organization disabled", "Организация отключена. Установка агента недоступна."},
      {"another user",
       "Этот компьютер уже зарегистрирован на другого пользователя. Установка агента недоступна."},
      {"invalid organization", "Неверный код организации."},
      {"invalid credentials", "Неверная почта или пароль. Войдите ещё раз и введите пароль."},
      {"super admin", "Эта учётная запись не регистрирует компьютеры организации."},
  };
  for (const auto& [sub, out] : table) {
    if (low.find(sub) != std::string::npos) return std::string(out);
  }
  return t;
}

std::pair<bool, bool> agentServiceState() {
  auto r = platform::RunCommand(Context::Background(),
                                {.program = "sc.exe", .args = {"query", "QELGateway2Agent"}});
  bool installed = r.exit_code == 0;
  std::string up = r.output;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {installed, installed && up.find("RUNNING") != std::string::npos};
}

// ---- job and result files -------------------------------------------------------------------

Result<std::string> encodeInstallJob(const InstallJob& job) {
  auto sealed = platform::ProtectData(AsBytes(job.password), "qel install job",
                                      platform::ProtectScope::kLocalMachine);
  if (!sealed) return Unexpected(sealed.error());
  return ojson{{"server", job.server},
               {"email", job.email},
               {"password", Base64Encode(ByteView(*sealed))},
               {"org_code", job.org_code},
               {"hostname", job.hostname}}
      .dump();
}

Result<InstallJob> decodeInstallJob(std::string_view text) {
  const Error bad("файл установки повреждён");
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(bad);
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  InstallJob job{str("server"), str("email"), "", str("org_code"), str("hostname")};
  auto blob = Base64Decode(str("password"));
  if (!blob) return Unexpected(bad);
  auto clear = platform::UnprotectData(ByteView(*blob), platform::ProtectScope::kLocalMachine);
  if (!clear) return Unexpected(bad);
  job.password.assign(AsString(ByteView(*clear)));
  return job;
}

Result<std::string> readOwnJob(const fs::path& job) {
  const Error missing("файл установки не найден");
  const Error foreign("файл установки принадлежит другому пользователю");
  auto folder = platform::FolderHandle::Open(job.parent_path().empty() ? "." : job.parent_path());
  if (!folder) return Unexpected(missing);
  // The folder must be one that only its owner and the administrators can write into (a
  // profile's Temp folder); the file must be its owner's (the user who asked for the install,
  // whoever approved the elevation) or an administrator's.
  auto self = folder->Self();
  if (!self || self->others_write) return Unexpected(foreign);
  platform::UserID me = platform::CurrentUserID();
  auto trusted = [&](platform::UserID owner) {
    return owner == me || owner == self->owner || platform::UserIsAdministrator(owner);
  };
  if (!trusted(self->owner)) return Unexpected(foreign);
  std::string name = job.filename().string();
  auto st = folder->Stat(name);
  if (!st) return Unexpected(missing);
  if (!trusted(st->owner)) return Unexpected(foreign);
  platform::FolderEntry info;
  auto text = folder->ReadFile(name, 1 << 20, &info);
  (void)folder->Remove(name);
  if (!text) return Unexpected(missing);
  if (!trusted(info.owner)) return Unexpected(foreign);
  return text;
}

void writeInstallResult(const fs::path& file, bool done, bool ok, std::string_view message,
                        std::string_view warning) {
  ojson j{{"done", done}, {"ok", ok}, {"message", message}};
  if (!warning.empty()) j["warning"] = warning;
  fs::path tmp = file.string() + ".tmp";
  if (WriteFileAtomic(tmp, j.dump(), 0600)) return;
  std::error_code ec;
  fs::rename(tmp, file, ec);
}

std::optional<InstallResult> parseInstallResult(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  InstallResult r;
  auto flag = [&](const char* k, bool& out) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto text_of = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!flag("done", r.done) || !flag("ok", r.ok) || !text_of("message", r.message) ||
      !text_of("warning", r.warning)) {
    return std::nullopt;
  }
  return r;
}

Result<std::string> waitInstallResult(const fs::path& result, const ElevationHooks& hooks,
                                      std::string* warning) {
  ElevationHooks h = withDefaults(hooks);
  TimePoint start = h.clock->Now();
  bool seen = false;
  while (h.clock->Now() - start < 300s) {
    if (!seen && h.clock->Now() - start > 180s) {
      return Unexpected(
          Error("нет ответа от установки. Если окно прав закрыли, нажмите кнопку ещё раз"));
    }
    // A file that does not read or parse as a result (a wrong type included) is read again on
    // the next poll.
    auto text = ReadFileLimited(result, 1 << 20);
    if (auto r = text ? parseInstallResult(*text) : std::nullopt) {
      if (r->done && r->ok) {
        if (warning != nullptr) *warning = r->warning;
        return r->message.empty() ? std::string(kInstalled) : r->message;
      }
      if (r->done) {
        return Unexpected(Error(r->message.empty() ? "установка не выполнена" : r->message));
      }
      seen = true;
    }
    h.sleep(400ms);
  }
  return Unexpected(
      Error("установка не завершилась. Если окно прав закрыли, нажмите кнопку ещё раз"));
}

std::string installCommand(const fs::path& job, const ElevationHooks& hooks) {
  return modeCommand("--install-agent=", job, withDefaults(hooks));
}

std::string uninstallCommand(const fs::path& result, const ElevationHooks& hooks) {
  return modeCommand("--uninstall-agent=", result, withDefaults(hooks));
}

Result<std::string> installElevated(const InstallJob& job, const ElevationHooks& hooks,
                                    std::string* warning) {
  ElevationHooks h = withDefaults(hooks);
  auto dir = userInstallDir();
  if (!dir) return Unexpected(dir.error());
  fs::path jobFile = *dir / kJobFile, result = *dir / kInstallResultFile;
  // The job holds the protected password: it goes on every way out, a throw included, so that
  // no later elevated start picks it up.
  struct jobRemover {
    fs::path file;
    ~jobRemover() { removeFile(file); }
  } remover{jobFile};
  auto text = encodeInstallJob(job);
  if (!text || WriteFileAtomic(jobFile, *text, 0600)) {
    return Unexpected(Error("не удалось подготовить установку"));
  }
  removeFile(result);
  auto exe = h.executable();
  if (!exe) return Unexpected(exe.error());
  if (h.run_elevated(*exe, installCommand(jobFile, h))) {
    return Unexpected(Error(std::string(kNoElevation)));
  }
  auto out = waitInstallResult(result, h, warning);
  removeFile(result);
  return out;
}

Result<std::string> uninstallElevated(const ElevationHooks& hooks) {
  ElevationHooks h = withDefaults(hooks);
  auto dir = userInstallDir();
  if (!dir) return Unexpected(dir.error());
  fs::path result = *dir / kUninstallResultFile;
  removeFile(result);
  auto exe = h.executable();
  if (!exe) return Unexpected(exe.error());
  if (h.run_elevated(*exe, uninstallCommand(result, h)))
    return Unexpected(Error(std::string(kNoElevation)));
  return waitInstallResult(result, h);
}

// ---- the elevated child ---------------------------------------------------------------------

Result<fs::path> agentInstallStageDir() {
  fs::path dir = product::ProgramDataBase() / "QELGateway2" / "install-stage";
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Unexpected(Error(ec.message()));
  if (Error e = MakeDirs(dir, 0755)) return Unexpected(e);
  return dir;
}

Error writeEmbeddedAssets(const fs::path& folder) {
  for (const PayloadFile& f : EmbeddedPayload()) {
    std::string name = fs::path(f.name).filename().string();
    if (Error e = WriteFileAtomic(folder / name, f.data, 0644)) return e;
  }
  return {};
}

Result<std::string> enrollAndInstall(const ProgressFunc& progress_in, std::string server,
                                     std::string email, const std::string& password,
                                     std::string org_code, std::string hostname) {
  ProgressFunc progress = progress_in ? progress_in : [](const std::string&) {};
  if (!setup::IsAdmin()) return Unexpected(Error("нужны права администратора"));
  server = std::string(TrimSpaceASCII(server));
  while (!server.empty() && server.back() == '/') server.pop_back();
  email = std::string(TrimSpaceASCII(email));
  org_code = std::string(TrimSpaceASCII(org_code));
  hostname = std::string(TrimSpaceASCII(hostname));
  if (hostname.empty()) hostname = setup::Hostname();
  if (server.empty() || email.empty() || password.empty() || org_code.empty()) {
    return Unexpected(Error("не хватает данных для регистрации агента"));
  }
  progress("Связь с сервером…");
  netutil::Client client(netutil::ProxyTransport(netutil::NeedsTLSSkipVerify(server)), 300s);
  std::string body = ojson{
      {"email", email},
      {"hostname", hostname},
      {"org_code", org_code},
      {"password",
       password}}.dump();
  auto resp = client.Post(Context(), server + "/api/enroll/agent", "application/json", body);
  if (!resp) return Unexpected(Error("нет связи с сервером"));
  auto text = resp->ReadBody(1 << 20);
  auto j = nlohmann::json::parse(text ? *text : std::string(), nullptr, false);
  auto field = [&](const char* k) {
    if (j.is_discarded() || !j.is_object()) return std::string();
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (resp->status_code != 201) {
    std::string err = field("error");
    if (!err.empty()) return Unexpected(Error(TranslateEnrollError(err)));
    return Unexpected(Error("регистрация не выполнена"));
  }
  std::string token = field("token");
  if (token.empty()) return Unexpected(Error("сервер не выдал токен агента"));
  std::string agentServer = field("server");
  while (!agentServer.empty() && agentServer.back() == '/') agentServer.pop_back();
  if (agentServer.empty()) agentServer = server;
  std::string code = field("org_code").empty() ? org_code : field("org_code");

  auto stage = agentInstallStageDir();
  if (!stage) return Unexpected(stage.error());
  struct stageRemover {
    fs::path dir;
    ~stageRemover() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remover{*stage};
  if (Error e = writeEmbeddedAssets(*stage)) return Unexpected(e);
  auto ctx = WithTimeout(Context(), 300s);
  auto version =
      autoupdate::StageStableAgentBinaries(ctx.first, &client, agentServer, *stage, progress);
  ctx.second();
  if (!version) {
    return Unexpected(Errorf("не удалось скачать агента: {}", version.error().Message()));
  }
  progress("Ставлю службу…");
  if (Error e = setup::InstallManagedAgent({.server = agentServer,
                                            .servers = {agentServer},
                                            .token = token,
                                            .device_id = field("device_id"),
                                            .org_name = field("org_name"),
                                            .org_code = code,
                                            .version = *version,
                                            .staged = *stage})) {
    return Unexpected(e);
  }
  return std::string(kInstalled);
}

Result<std::string> installFromJob(const fs::path& job, const ProgressFunc& progress) {
  auto text = readOwnJob(job);
  if (!text) return Unexpected(text.error());
  auto j = decodeInstallJob(*text);
  if (!j) return Unexpected(j.error());
  return enrollAndInstall(progress, j->server, j->email, j->password, j->org_code, j->hostname);
}

int RunInstallAgent(const fs::path& job) {
  fs::path result = job.parent_path() / kInstallResultFile;
  auto progress = [&](const std::string& text) { writeInstallResult(result, false, false, text); };
  progress("Связь с сервером…");
  auto out = installFromJob(job, progress);
  if (!out) {
    writeInstallResult(result, true, false, TranslateEnrollError(out.error().Message()));
    return 1;
  }
  writeInstallResult(result, true, true, *out, setup::LastInstallWarning());
  setup::NotifyH264IfMissing();
  return 0;
}

int RunUninstallAgent(const fs::path& result) {
  bool present = setup::AgentPresent();
  if (Error e = setup::UninstallAgent()) {
    writeInstallResult(result, true, false, "Не удалось удалить агент: " + e.Message());
    return 1;
  }
  writeInstallResult(result, true, true,
                     present ? "Агент удалён с этого компьютера. Эта программа остаётся. В "
                               "организации компьютер останется, пока его не удалит администратор."
                             : "На этом компьютере агента уже нет.");
  return 0;
}

// ---- routes ---------------------------------------------------------------------------------

std::pair<int, std::string> AgentStatusRoute(Engine& e) {
  if (!e.SnapshotClient()) return errorReply(401, kSignInFirst);
  auto [installed, running] = agentServiceState();
  return {200, reply(ojson{{"installed", installed}, {"running", running}})};
}

std::pair<int, std::string> InstallAgentRoute(Engine& e, const ElevationHooks& hooks) {
  if (!e.SnapshotClient()) return errorReply(401, kSignInFirst);
  KeptLogin l = e.Login();
  if (TrimSpaceASCII(l.email).empty() || l.password.empty()) {
    return errorReply(
        400, "Войдите ещё раз и введите пароль — он нужен, чтобы зарегистрировать этот ПК.");
  }
  if (TrimSpaceASCII(l.org).empty()) {
    return errorReply(400, "Нужен код организации. Войдите с кодом организации.");
  }
  busyGuard busy;
  if (!busy.held()) return errorReply(409, kBusy);
  InstallJob job{l.server, l.email, l.password, l.org, platform::ComputerName()};
  std::string warning;
  auto out = installElevated(job, hooks, &warning);
  if (!out) return errorReply(502, TranslateEnrollError(out.error().Message()));
  ojson ok{{"ok", true}, {"message", *out}};
  if (!warning.empty()) ok["warning"] = warning;
  return {200, reply(ok)};
}

std::pair<int, std::string> UninstallAgentRoute(Engine& e, const ElevationHooks& hooks) {
  if (!e.SnapshotClient()) return errorReply(401, kSignInFirst);
  busyGuard busy;
  if (!busy.held()) return errorReply(409, kBusy);
  auto out = uninstallElevated(hooks);
  if (!out) return errorReply(502, out.error().Message());
  return {200, reply(ojson{{"ok", true}, {"message", *out}})};
}

}  // namespace qel::clientengine
