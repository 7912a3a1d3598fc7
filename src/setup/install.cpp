#include "setup/install.h"

#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "autoupdate/status.h"
#include "base/fileutil.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/config/agent.h"
#include "netutil/http.h"
#include "netutil/policy.h"
#include "platform/commands.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/machinefile.h"
#include "platform/printing.h"
#include "platform/process.h"
#include "platform/programfiles.h"
#include "product/product.h"
#include "screen/print/queues.h"
#include "setup/firewall.h"
#include "setup/service.h"
#include "setup/setup.h"
#include "setup/updatertask.h"
#include "watchdog/watchdog.h"

namespace qel::setup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex g_mu;
UiInstaller g_ui_installer;
std::string g_warning;

platform::CommandResult hidden(std::string program, std::vector<std::string> args,
                               const Context& ctx = Context::Background()) {
  return platform::RunCommand(
      ctx, {.program = std::move(program), .args = std::move(args), .hidden = true});
}

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct stagedFile {
  const char* name;
  bool required;
};

std::vector<stagedFile> stagedFiles() {
  static const std::string agent = product::AgentExe();
  return {{agent.c_str(), true},       {"qel-updater.exe", true},   {"agent-tray.ps1", true},
          {"start-agent.vbs", true},   {"qel-tray.exe", false},     {"icon.ico", false},
          {"tray-running.ico", false}, {"tray-stopped.ico", false}, {"release-version.txt", false}};
}

Error selfTestStaged(const fs::path& program) {
  platform::ProcessOptions o;
  o.program = program.string();
  o.args = {"-self-test"};
  o.hidden = true;
  o.std_in = platform::Stdio::Null();
  o.std_out = platform::Stdio::Pipe();
  o.std_err = platform::Stdio::ToStdout();
  auto p = platform::StartProcess(o);
  if (!p) return p.error();
  std::string out;
  std::thread reader([&] {
    if (auto all = ReadAll(*(*p)->Stdout(), 1 << 16)) out.assign(AsString(*all));
  });
  auto st = (*p)->WaitFor(20s);
  if (!st) {
    (void)(*p)->Kill();
    (void)(*p)->Wait();
  }
  reader.join();
  if (!st) return st.error();
  if (st->Success()) return {};
  return Errorf("{} ({})", st->String(), out.substr(0, 400));
}

void stopAgentTray() {
  (void)hidden("powershell.exe",
               {"-NoProfile", "-Command",
                "Get-Process qel-tray -ErrorAction SilentlyContinue | Stop-Process -Force "
                "-ErrorAction SilentlyContinue; Get-CimInstance Win32_Process -Filter "
                "\"Name='powershell.exe'\" -ErrorAction SilentlyContinue | Where-Object { "
                "$_.CommandLine -match 'agent-tray\\.ps1' } | ForEach-Object { Stop-Process -Id "
                "$_.ProcessId -Force -ErrorAction SilentlyContinue }"});
}

Error copyFile(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::path a = fs::absolute(src, ec), b = fs::absolute(dst, ec);
  if (ToLowerASCII(a.lexically_normal().string()) == ToLowerASCII(b.lexically_normal().string())) {
    return {};
  }
  auto data = ReadFileLimited(src, std::size_t{1} << 31);
  if (!data) return data.error();
  return WriteFileAtomic(dst, *data, 0755);
}

bool windowsClientSupported() {
  // The Linux simulation stands for a current Windows 10/11 build.
  return true;
}

Result<fs::path> installUiClient(const std::string& server) {
  UiInstaller ui;
  {
    std::lock_guard lk(g_mu);
    ui = g_ui_installer;
  }
  if (!ui) return Unexpected(Error("ui installer is not linked"));
  fs::path target = product::InstallDir() / "client";
  if (Error e = ui(600s, server, target)) return Unexpected(e);
  fs::path exe = target / platform::ProgramFile(platform::kRunnerProgram);
  if (!fileExists(exe)) return Unexpected(PathError("stat", exe, ENOENT));
  return exe;
}

// One compact object, keys in this order, optional ones only when set.
std::string agentJSON(const ManagedInstall& in, const std::string& gateway_exe) {
  nlohmann::ordered_json j;
  j["server"] = in.server;
  j["token"] = in.token;
  if (!in.servers.empty()) j["servers"] = in.servers;
  if (!in.device_id.empty()) j["device_id"] = in.device_id;
  if (!gateway_exe.empty()) j["gateway_exe"] = gateway_exe;
  if (!in.org_name.empty()) j["org_name"] = in.org_name;
  if (!in.org_code.empty()) j["org_code"] = in.org_code;
  if (netutil::NeedsTLSSkipVerify(in.server)) j["allow_insecure"] = true;
  return j.dump();
}

Error startInstalledTray(const fs::path& inst) {
  auto t = product::TrayCommand(inst);
  if (!t.found) return Error("tray launcher missing");
  platform::ProcessOptions o;
  o.program = t.program;
  o.args = t.args;
  o.dir = inst;
  o.hidden = true;
  o.std_in = platform::Stdio::Null();
  o.std_out = platform::Stdio::Null();
  o.std_err = platform::Stdio::Null();
  auto p = platform::StartProcess(o);
  if (!p) return p.error();
  return {};
}

// Steps from the install guard on; the first error ends them, nothing is undone.
Error installSteps(const ManagedInstall& in) {
  fs::path inst = product::InstallDir();
  std::this_thread::sleep_for(400ms);
  if (Error e = MakeDirs(inst, 0755)) return e;
  if (Error e = MakeDirs(product::ConfigDir(), 0755)) return e;
  for (const auto& f : stagedFiles()) {
    fs::path src = in.staged / f.name;
    if (!fileExists(src)) {
      if (f.required) return Wrap(PathError("stat", src, ENOENT), fmt::format("staged {}", f.name));
      continue;
    }
    if (Error e = copyFile(src, inst / f.name)) return e;
  }
  if (!in.version.empty()) {
    (void)WriteFileAtomic(inst / "release-version.txt", in.version + "\n", 0644);
    (void)autoupdate::WriteDisplayVersion(in.version);
  }
  if (Error e = InstallUpdaterTask()) return e;
  std::string ui_path;
  if (windowsClientSupported()) {
    if (auto ui = installUiClient(in.server)) ui_path = ui->string();
  }
  if (Error e = platform::WriteMachineFile(config::AgentConfigFile(), agentJSON(in, ui_path))) {
    return e;
  }
  std::string autostart = product::TrayAutostartCommand(inst);
  if (autostart.empty()) return Error("tray launcher missing");
  if (Error e = SetRunValue(product::RunValueName(), autostart)) return e;
  auto tray = product::TrayCommand(inst);
  std::string args;
  for (std::size_t i = 0; i < tray.args.size(); ++i) {
    if (i > 0) args += " ";
    args += i == 2 ? "\"" + tray.args[i] + "\"" : tray.args[i];
  }
  (void)CreateShortcutWithIcon(StartMenuDir() / (product::AppTitle() + " Agent.lnk"), tray.program,
                               args, inst, (inst / "icon.ico").string());
  PlaceTransferFolderShortcut(inst);
  if (Error e = ServiceInstall(inst / product::AgentExe())) return e;
  setServiceRecovery();
  (void)AllowDirectUDP((inst / product::AgentExe()).string());
  if (!ui_path.empty()) (void)AllowDirectUDP(ui_path);
  return {};
}

}  // namespace

void SetUiClientInstaller(UiInstaller installer) {
  std::lock_guard lk(g_mu);
  g_ui_installer = std::move(installer);
}

std::string LastInstallWarning() {
  std::lock_guard lk(g_mu);
  return g_warning;
}

Error BeginAgentInstallGuard(std::function<void()>& end) {
  fs::path dir = product::ConfigDir() / "updates";
  if (Error e = MakeDirs(dir, 0755)) return e;
  fs::path marker = dir / "manual-installing";
  if (Error e = WriteFileAtomic(marker, std::string_view("1"), 0644)) return e;
  (void)hidden("schtasks.exe", {"/End", "/TN", product::UpdaterTaskName()});
  (void)hidden("taskkill.exe", {"/F", "/IM", "qel-updater.exe"});
  (void)hidden("taskkill.exe", {"/F", "/IM", product::AgentExe()});
  end = [marker] {
    std::error_code ec;
    fs::remove(marker, ec);
  };
  return {};
}

Error InstallManagedAgent(const ManagedInstall& in) {
  product::UseV2();
  {
    std::lock_guard lk(g_mu);
    g_warning.clear();
  }
  if (TrimSpaceASCII(in.server).empty() || TrimSpaceASCII(in.token).empty()) {
    return Error("agent enrollment is incomplete");
  }
  fs::path staged_agent = in.staged / product::AgentExe();
  if (!fileExists(staged_agent)) {
    return Wrap(PathError("stat", staged_agent, ENOENT), "staged agent");
  }
  if (Error e = selfTestStaged(staged_agent)) return Wrap(e, "agent self-test");
  fs::path inst = product::InstallDir();
  stopAgentTray();
  (void)ServiceStop();
  (void)ServiceUninstall();
  std::function<void()> end;
  if (Error e = BeginAgentInstallGuard(end)) return e;
  Error err = installSteps(in);
  end();
  if (err) return err;
  // The agent is installed and running: a tray that does not start is a warning beside the
  // success, not a failed install that the operator would repeat.
  if (Error e = startInstalledTray(inst)) {
    std::lock_guard lk(g_mu);
    g_warning = "Предупреждение: значок агента в трее не запущен (" + e.Message() + ").";
  }
  return {};
}

// ---- presence and removal --------------------------------------------------------------------

bool AgentPresent() {
  product::UseV2();
  return ServiceInstalled() || (IsAdmin() && watchdog::Installed()) ||
         fileExists(product::InstallDir() / product::AgentExe()) ||
         fileExists(config::AgentConfigFile());
}

namespace {

struct enrollment {
  std::string server, token, gateway_exe;
};

enrollment readAgentEnrollment() {
  enrollment e;
  auto text = ReadFileLimited(config::AgentConfigFile(), 1 << 20);
  if (!text) return e;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return e;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? std::string(TrimSpaceASCII(it->get<std::string>()))
                                            : std::string();
  };
  return {str("server"), str("token"), str("gateway_exe")};
}

void notifyRemoved(std::string server, const std::string& token) {
  server = std::string(TrimSpaceASCII(server));
  while (!server.empty() && server.back() == '/') server.pop_back();
  std::string tok(TrimSpaceASCII(token));
  if (server.empty() || tok.empty()) return;
  netutil::Client client(netutil::ProxyTransport(netutil::NeedsTLSSkipVerify(server)), 8s);
  auto req = netutil::NewRequest("POST", server + "/api/agent/uninstalled");
  if (!req) return;
  req->header.Set("X-Agent-Token", tok);
  auto [ctx, cancel] = WithTimeout(Context(), 8s);
  auto resp = client.Do(ctx, *req);
  if (resp) (void)resp->ReadBody(1 << 20);
  cancel();
}

void killImage(const std::string& image) {
  (void)hidden("taskkill.exe", {"/IM", image, "/F", "/T"});
}

void stopAgentProcesses() {
  for (const std::string& image :
       {std::string("qel-agent.exe"), product::AgentExe(), std::string("qel-updater.exe"),
        std::string("qel-watchdog.exe")}) {
    killImage(image);
  }
  (void)hidden("powershell.exe",
               {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                "Get-CimInstance Win32_Process -Filter \"Name='powershell.exe'\" | Where-Object { "
                "$_.CommandLine -match 'agent-tray\\.ps1' } | ForEach-Object { Stop-Process -Id "
                "$_.ProcessId -Force -ErrorAction SilentlyContinue }"});
  std::this_thread::sleep_for(300ms);
}

bool sameClean(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec1, ec2;
  fs::path x = fs::absolute(a, ec1), y = fs::absolute(b, ec2);
  if (ec1 || ec2) return ToLowerASCII(a.string()) == ToLowerASCII(b.string());
  return ToLowerASCII(x.lexically_normal().string()) == ToLowerASCII(y.lexically_normal().string());
}

void markDeleteOnReboot(const fs::path& p) {
  // MoveFileEx with no target and the delay-until-reboot flag: recorded for the next start.
  fs::path list = platform::PlatformRoot() / "Windows" / "PendingFileRenameOperations";
  std::string old;
  if (auto t = ReadFileLimited(list, 1 << 20)) old = *t;
  (void)WriteFileAtomic(list, old + p.string() + "\n", 0644);
}

}  // namespace

bool underInstallDir(const fs::path& path) {
  std::string t(TrimSpaceASCII(path.string()));
  if (t.empty()) return false;
  std::error_code ec;
  fs::path rel = fs::relative(fs::path(t), product::InstallDir(), ec);
  if (ec || rel.empty()) return false;
  std::string r = rel.string();
  return !(r == ".." || r.rfind("../", 0) == 0 || r.rfind("..\\", 0) == 0 || r == ".");
}

std::string treeCleanupScript(const fs::path& folder) {
  return "$d = '" + escapePS(folder.string()) +
         "'\nfor ($i = 0; $i -lt 90; $i++) {\n"
         "  if (-not (Test-Path -LiteralPath $d)) { exit 0 }\n"
         "  Get-ChildItem -LiteralPath $d -Recurse -Force -ErrorAction SilentlyContinue | "
         "Sort-Object FullName -Descending | ForEach-Object { Remove-Item -LiteralPath "
         "$_.FullName -Force -Recurse -ErrorAction SilentlyContinue }\n"
         "  Remove-Item -LiteralPath $d -Recurse -Force -ErrorAction SilentlyContinue\n"
         "  if (-not (Test-Path -LiteralPath $d)) { exit 0 }\n"
         "  Start-Sleep -Seconds 2\n"
         "}";
}

Result<std::uint32_t> scheduleTreeCleanup(const fs::path& folder) {
  // Detached, in a process group of its own: the script outlives the engine and its job.
  return platform::StartCommand(
      {.program = "powershell.exe",
       .args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command", treeCleanupScript(folder)},
       .hidden = true});
}

void removeTree(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  auto self = platform::ExecutablePath();
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    if (self && sameClean(it->path(), *self)) continue;
    if (!fs::remove(it->path(), e2) && e2) markDeleteOnReboot(it->path());
  }
  fs::remove_all(folder, ec);
  if (fs::exists(folder, ec)) (void)scheduleTreeCleanup(folder);
}

Error UninstallAgent() {
  product::UseV2();
  enrollment en = readAgentEnrollment();
  if (IsAdmin()) (void)watchdog::Uninstall();
  if (Error e = ServiceUninstall()) return e;
  stopAgentProcesses();
  screen::PrintQueues(platform::SystemSpooler(), Logger()).RemoveSessionPrinters(std::nullopt);
  notifyRemoved(en.server, en.token);
  (void)RemoveUpdaterTask();
  (void)DeleteRunValue(product::RunValueName());
  RemoveTransferFolderShortcuts();
  std::error_code ec;
  fs::path start = StartMenuDir();
  fs::remove(start / "QEL Agent.lnk", ec);
  fs::remove(start / (product::AppTitle() + " Agent.lnk"), ec);
  fs::remove(product::ProgramDataBase() / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
                 "Startup" / "QEL Agent.lnk",
             ec);
  if (auto appdata = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData)) {
    fs::remove(*appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup" /
                   "QEL Agent.lnk",
               ec);
  }
  RemoveDirectUDP((product::InstallDir() / product::AgentExe()).string());
  if (underInstallDir(en.gateway_exe)) RemoveDirectUDP(en.gateway_exe);
  removeTree(product::ConfigDir());
  removeTree(product::InstallDir());
  return {};
}

}  // namespace qel::setup
