#include "clientupdate/uiapply.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>
#include <thread>

#include "autoupdate/manifest.h"
#include "autoupdate/stage.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "clientupdate/release.h"
#include "platform/commands.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/shell.h"
#include "product/product.h"
#include "setup/setup.h"

namespace qel::clientupdate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgentService = "QELGateway2Agent";
constexpr std::string_view kShortcut = "QEL.lnk";
constexpr std::string_view kOlderShortcut = "QEL Gateway.lnk";

constexpr Duration kProcessWait = 20s;
constexpr Duration kAgentWait = 45s;
constexpr Duration kAgentPoll = 500ms;
constexpr Duration kLockedRetry = 20s;
constexpr Duration kLockedPoll = 300ms;

std::string withoutQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

// A text without double quotes, enclosed in them so that CommandLineToArgvW reads it back whole:
// backslashes before the closing quote are doubled (a folder ending in a backslash).
std::string inQuotes(std::string_view s) {
  std::string t = withoutQuotes(s);
  std::size_t n = 0;
  while (n < t.size() && t[t.size() - 1 - n] == '\\') ++n;
  return "\"" + t + std::string(n, '\\') + "\"";
}

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string envTrimmed(std::string_view name) {
  auto v = platform::Getenv(name);
  return v ? std::string(TrimSpaceASCII(*v)) : std::string();
}

// A path with forward slashes and in lower case, for comparisons that ignore case.
std::string folded(const fs::path& p) {
  std::string s = ToLowerASCII(p.generic_string());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// ---- The relaunch ----------------------------------------------------------------------------

std::string uiRelaunchCommand(const fs::path& program, std::uint32_t pid) {
  std::string prog(TrimSpaceASCII(program.string()));
  fs::path engine = uiStageDir() / EngineFile();
  if (prog.empty() || !regularFile(engine)) return inQuotes(prog);
  std::string ui_dir = fs::path(prog).parent_path().string();
  return inQuotes(engine.string()) + " " + std::string(kApplyUiFlag) + inQuotes(ui_dir) + " " +
         std::string(kWaitPidFlag) + std::to_string(pid);
}

Error startOutsideJob(const std::string& command_line) {
  std::string lit;
  for (char c : command_line) {
    lit.push_back(c);
    if (c == '\'') lit.push_back('\'');
  }
  auto r = platform::RunCommand(
      Context::Background(),
      {.program = "powershell.exe",
       .args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
                "@{CommandLine='" +
                    lit + "'} | Out-Null"},
       .hidden = true});
  return r.err;
}

Result<fs::path> verifiedStagedEngine(FailedStage failed) {
  fs::path engine = uiStageDir() / EngineFile();
  auto fail = [failed](Error e) -> Result<fs::path> {
    if (failed == FailedStage::kRemove) clearStaged("ui");
    return Unexpected(Wrap(e, "staged engine"));
  };
  auto staged = readStagedUiPackage();
  if (!staged) return fail(staged.error());
  auto entry = readZipEntry(staged->package, EngineFile());
  if (!entry) return fail(entry.error());
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(engine, ec))) return fail(Error("link in the stage"));
  auto have = autoupdate::fileSHA256(engine);
  if (!have) return fail(have.error());
  if (!EqualFoldASCII(*have, autoupdate::SHA256Hex(AsBytes(*entry)))) {
    return fail(Error("хеш локальной части клиента не совпал с пакетом"));
  }
  return engine;
}

void RestartUiClient(const fs::path& program) {
  // A stage that does not verify is removed, so the command line then starts the UI itself.
  if (regularFile(uiStageDir() / EngineFile())) (void)verifiedStagedEngine();
  std::string line = uiRelaunchCommand(program, platform::CurrentProcessId());
  if (TrimSpaceASCII(line).empty() || line == "\"\"") return;
  (void)startOutsideJob(line);
}

// ---- The apply mode --------------------------------------------------------------------------

UiApplyArgs ParseUiApply(const std::vector<std::string>& args) {
  UiApplyArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.pass.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with(kApplyUiFlag)) {
      std::string rest = a.substr(kApplyUiFlag.size());
      out.launch_dir = trimQuotes(rest);
      out.apply = !TrimSpaceASCII(rest).empty();
    } else if (a.starts_with(kWaitPidFlag)) {
      std::string_view rest = std::string_view(a).substr(kWaitPidFlag.size());
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      out.pid = (ec == std::errc() && p == rest.data() + rest.size()) ? v : 0;
    }
  }
  return out;
}

ApplyEnv DefaultApplyEnv() {
  ApplyEnv env;
  env.pause = [](Duration d) { std::this_thread::sleep_for(d); };
  env.wait_process = [](std::uint32_t pid, Duration limit) {
    return platform::WaitProcessByID(pid, limit);
  };
  env.agent_service = [] { return agentServiceInstalled(); };
  env.install = [](const fs::path& target, const StagedPackage& p) {
    return installVerifiedUi(target, p);
  };
  env.start_ui = [](const fs::path& folder, const std::vector<std::string>& args) {
    return startUi(folder, args);
  };
  return env;
}

void waitForProcess(std::int64_t pid, const ApplyEnv& env) {
  if (pid <= 0) {
    env.pause(400ms);
    return;
  }
  Error e = pid > UINT32_MAX ? platform::SystemError(87)
                             : env.wait_process(static_cast<std::uint32_t>(pid), kProcessWait);
  if (e && !IsTimeout(e)) {
    env.pause(1s);  // it could not be opened: it has ended already
    return;
  }
  env.pause(300ms);
}

bool agentServiceInstalled(platform::ServiceManager& scm) {
  auto st = scm.Query(kAgentService);
  if (st) return true;
  return platform::SystemErrorCode(st.error()) == 5;  // present, but not ours to open
}

bool agentServiceInstalled() {
  return agentServiceInstalled(platform::SystemServiceManager());
}

bool uiDirCurrent(const fs::path& folder, const Manifest& m) {
  auto hash = autoupdate::fileSHA256(folder / UiFile());
  if (!hash || !EqualFoldASCII(*hash, m.exe_sha256)) return false;
  std::string have = readLocalVersion(folder / UiFile());
  return have.empty() || !Newer(m.version, have);
}

bool installedUiReady(const fs::path& folder) {
  std::error_code ec;
  auto mb = ReadFileLimited(uiStageDir() / "manifest.json", kManifestLimit);
  if (!mb) {
    if (fs::exists(uiStageDir() / "manifest.json", ec) || ec) return false;
    if (fs::exists(uiStageDir(), ec) || ec) return false;
    return regularFile(folder / UiFile());  // the agent has installed and cleared the stage
  }
  auto sb = ReadFileLimited(uiStageDir() / "manifest.sig", kSignatureLimit);
  if (!sb) return false;
  auto m = verifyManifest(AsBytes(*mb), *sb);
  if (!m) return false;
  return uiDirCurrent(folder, *m);
}

bool launchDirUsable(const fs::path& folder) {
  std::string t(TrimSpaceASCII(folder.string()));
  if (t.empty()) return false;
  fs::path norm = fs::path(t).lexically_normal();
  if (norm.empty() || norm == ".") return false;
  fs::path rel =
      fs::path(folded(norm)).lexically_relative(folded(uiUpdateDir().lexically_normal()));
  if (!rel.empty()) {
    std::string r = rel.generic_string();
    if (r != ".." && !r.starts_with("../")) return false;  // inside the staging folder
  }
  return regularFile(norm / UiFile());
}

Error installStagedUiInto(const fs::path& folder, const ApplyEnv& env) {
  auto staged = readStagedUiPackage();
  if (!staged) return staged.error();
  TimePoint first = env.clock->Now();
  for (;;) {
    Error e = env.install(folder, *staged);
    if (!e) return {};
    // Only files held open pass; a folder that is not ours stays refused.
    if (Is(e, ErrNotClientFolder) || env.clock->Now() - first >= kLockedRetry) return e;
    env.pause(kLockedPoll);
  }
}

Result<fs::path> installStagedUiForUser(const ApplyEnv& env) {
  auto staged = readStagedUiPackage();
  if (!staged) return Unexpected(staged.error());
  fs::path dir = uiUserInstallDir();
  if (Error e = env.install(dir, *staged)) return Unexpected(e);
  placeClientShortcuts(dir);
  forgetStagedUi();
  return dir;
}

void forgetStagedUi() {
  std::error_code ec;
  fs::remove(uiUpdateDir() / "ready", ec);
  fs::remove(uiUpdateDir() / "next.meta", ec);
}

Error ApplyUiClient(const fs::path& launch_dir, std::int64_t pid,
                    const std::vector<std::string>& pass, const ApplyEnv& env) {
  std::error_code ec;
  fs::path launch = fs::absolute(launch_dir, ec);
  if (ec) return Errorf("{}: {}", launch_dir.string(), ec.message());
  waitForProcess(pid, env);
  if (env.agent_service()) {
    // The agent installs into its machine-wide folder; wait for it rather than write there.
    fs::path dir = uiInstallDir();
    TimePoint until = env.clock->Now() + kAgentWait;
    for (;;) {
      if (installedUiReady(dir)) return env.start_ui(dir, pass);
      if (env.clock->Now() >= until) break;
      env.pause(kAgentPoll);
    }
  }
  if (launchDirUsable(launch) && !installStagedUiInto(launch, env)) {
    placeClientShortcuts(launch);
    forgetStagedUi();
    retargetOlderShortcuts(launch / UiFile());
    return env.start_ui(launch, withSkipUiApply(pass));
  }
  auto user = installStagedUiForUser(env);
  if (user) {
    retargetOlderShortcuts(*user / UiFile());
    return env.start_ui(*user, withSkipUiApply(pass));
  }
  if (regularFile(launch / UiFile())) return env.start_ui(launch, withSkipUiApply(pass));
  return user.error();
}

fs::path uiInstallDir() {
  return product::ProgramFilesBase() / "QELGateway2" / "client";
}

fs::path uiUserInstallDir() {
  std::string local = envTrimmed("LOCALAPPDATA");
  fs::path base = local;
  if (local.empty()) {
    std::error_code ec;
    auto tmp = platform::KnownFolderPath(platform::KnownFolder::kTemp);
    base = tmp ? *tmp : fs::temp_directory_path(ec);
  }
  return base / "QEL" / "client";
}

namespace {

fs::path startMenuPrograms() {
  std::string appdata = envTrimmed("APPDATA");
  if (appdata.empty()) return {};
  return fs::path(appdata) / "Microsoft" / "Windows" / "Start Menu" / "Programs";
}

}  // namespace

void placeClientShortcuts(const fs::path& folder) {
  fs::path target = folder / UiFile();
  for (const fs::path& dir : {setup::DesktopDir(), startMenuPrograms()}) {
    if (dir.empty()) continue;
    std::error_code ec;
    (void)MakeDirs(dir);
    fs::remove(dir / kOlderShortcut, ec);
    (void)setup::CreateShortcutWithIcon(dir / kShortcut, target.string(), "", folder,
                                        target.string() + ",0");
  }
}

std::vector<fs::path> shortcutSearchDirs() {
  std::vector<fs::path> candidates = {setup::DesktopDir(), setup::CommonDesktopDir()};
  for (auto var : {"APPDATA", "ProgramData"}) {
    std::string v = envTrimmed(var);
    if (!v.empty()) candidates.push_back(fs::path(v) / "Microsoft" / "Windows" / "Start Menu");
  }
  std::vector<fs::path> out;
  for (const fs::path& c : candidates) {
    std::string t(TrimSpaceASCII(c.string()));
    if (t.empty()) continue;
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const fs::path& o) { return EqualFoldASCII(o.string(), t); });
    if (!seen) out.emplace_back(t);
  }
  return out;
}

namespace {

// Calls fn with every *.lnk file in dir and its subfolders (symbolic links to folders are not
// followed). A folder that cannot be listed, and an entry whose kind cannot be read, are
// skipped, whatever the error: the walk goes on with the rest.
void forEachShortcut(const fs::path& dir, const std::function<void(const fs::path&)>& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const fs::path& p = it->path();
    if (it->is_directory(kind) && !it->is_symlink(kind) && !kind) {
      forEachShortcut(p, fn);
      continue;
    }
    if (EqualFoldASCII(p.extension().string(), ".lnk") && it->is_regular_file(kind) && !kind) {
      fn(p);
    }
  }
}

}  // namespace

void retargetOlderShortcuts(const fs::path& program) {
  fs::path prog = std::string(TrimSpaceASCII(program.string()));
  std::string version = readLocalVersion(prog);
  if (prog.empty() || version.empty()) return;
  const std::string runner = "/" + folded(UiFile());
  const std::string machine_wide = "/qelgateway2/client" + runner;
  auto retarget = [&](const fs::path& lnk) {
    auto t = platform::ReadShortcut(lnk);
    if (!t || t->program.empty()) return;
    std::string target = folded(t->program);
    if (!target.ends_with(runner) || target == folded(prog) || target.ends_with(machine_wide)) {
      return;
    }
    fs::path target_dir = fs::path(t->program).parent_path();
    auto have = ReadFileLimited(target_dir / "release-version.txt", 4096);
    std::string v = have ? std::string(TrimSpaceASCII(*have)) : std::string();
    if (EqualFoldASCII(v, version)) return;
    t->program = prog.string();
    t->dir = prog.parent_path();
    t->icon = prog.string() + ",0";
    (void)platform::WriteShortcut(lnk, *t);
  };
  for (const fs::path& dir : shortcutSearchDirs()) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) forEachShortcut(dir, retarget);
  }
}

Error startUi(const fs::path& folder, const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.program = (folder / UiFile()).string();
  o.args = args;
  o.dir = folder;
  auto p = platform::StartProcess(o);
  if (!p) return p.error();
  return {};
}

std::vector<std::string> withSkipUiApply(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), kSkipUiApply) == args.end()) {
    args.emplace_back(kSkipUiApply);
  }
  return args;
}

bool uiClientOS() {
  return (platform::OSVersion().build & 0xFFFF) >= 10240;
}

}  // namespace qel::clientupdate
