#include "product/product.h"

#include <atomic>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/knownfolders.h"

namespace qel::product {

namespace {

std::atomic<std::int32_t> line{LineClassic};

// The line-1 or line-2 form of a name.
std::string Pick(std::string_view classic, std::string_view v2) {
  return std::string(IsV2() ? v2 : classic);
}

std::string Env(std::string_view name) {
  return platform::Getenv(name).value_or("");
}

constexpr std::string_view kFeatures =
    "host_invite_notify,host_consent,support_view,tray_ui_queue,consent_http,check_updates,"
    "broker_service,host_sessions";

}  // namespace

std::int32_t Current() {
  return line.load();
}
bool IsV2() {
  return line.load() == LineV2;
}
void UseV2() {
  line.store(LineV2);
}
void UseClassic() {
  line.store(LineClassic);
}

void DetectFromDir(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  if (auto pos = dir.find_last_of("/\\"); pos != std::string_view::npos) {
    dir.remove_prefix(pos + 1);
  }
  if (EqualFoldASCII(dir, "QELGateway2")) UseV2();
}

std::string DirName() {
  return Pick("QELGateway", "QELGateway2");
}
std::string ServiceName() {
  return Pick("QELGatewayAgent", "QELGateway2Agent");
}
std::string ServiceDisplay() {
  return Pick("QEL Gateway Agent", "QEL Gateway 2.0 Agent");
}
std::string ServiceDesc() {
  return Pick(
      "Keeps QEL Gateway agent online as SYSTEM and spawns a session helper for screen/RDP.",
      "QEL.GATEWAY 2.0 agent broker (SYSTEM) with H.264 screen host.");
}
std::string PipeBase() {
  return Pick(R"(\\.\pipe\QELGatewayAgent)", R"(\\.\pipe\QELGateway2Agent)");
}
std::string WatchdogServiceName() {
  return Pick("QELGatewayUpdate", "QELGateway2Update");
}
std::string WatchdogServiceDisplay() {
  return Pick("QEL Gateway Update", "QEL Gateway 2.0 Update");
}
std::string UpdaterTaskName() {
  return Pick("QELGatewayUpdater", "QELGateway2Updater");
}
std::string AgentExe() {
  return Pick("qel-agent.exe", "qel-agent2.exe");
}
std::string GatewayExe() {
  return Pick("qel-gateway.exe", "qel-gateway2.exe");
}
std::string GatewayDisplayExe() {
  return Pick("QEL-Gateway.exe", "QEL.GATEWAY 2.0.exe");
}
std::vector<std::string> TrayMutexNames() {
  if (IsV2()) return {R"(Local\QELGateway2AgentTray)"};
  return {R"(Local\QELGatewayAgentTray)"};
}
std::vector<std::string> ScreenCodecs() {
  if (IsV2()) return {"h264", "jpeg"};
  return {"jpeg"};
}
std::string AgentFeatures() {
  std::string f(kFeatures);
  if (IsV2()) f += ",screen_h264,gateway2";
  return f;
}
std::string RunValueName() {
  return Pick("QELAgent", "QELAgent2");
}
std::string AppTitle() {
  return Pick("QEL Gateway", "QEL.GATEWAY 2.0");
}

std::filesystem::path ProgramFilesBase() {
  std::string v = Env("ProgramFiles");
  if (v.empty()) return platform::PlatformRoot() / "Program Files";  // C:\Program Files
  return v;
}

std::filesystem::path ProgramDataBase() {
  std::string v = Env("ProgramData");
  if (v.empty()) return platform::PlatformRoot() / "ProgramData";  // C:\ProgramData
  return v;
}

std::filesystem::path LocalAppDataBase() {
  std::string v = Env("LocalAppData");
  if (!v.empty()) return v;
  std::filesystem::path profile = Env("USERPROFILE");
  return profile / "AppData" / "Local";
}

std::filesystem::path InstallDir() {
  return ProgramFilesBase() / DirName();
}
std::filesystem::path ConfigDir() {
  return ProgramDataBase() / DirName();
}
std::filesystem::path LocalAppDataDir() {
  return LocalAppDataBase() / DirName();
}

bool regularFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

TrayStart TrayCommand(const std::filesystem::path& folder) {
  if (auto tray = folder / "qel-tray.exe"; regularFile(tray)) return {tray.string(), {}, true};
  if (auto vbs = folder / "start-agent.vbs"; regularFile(vbs)) {
    return {"wscript.exe", {"//B", "//Nologo", vbs.string()}, true};
  }
  return {};
}

std::string TrayAutostartCommand(const std::filesystem::path& folder) {
  TrayStart t = TrayCommand(folder);
  if (!t.found) return {};
  if (std::filesystem::path(t.program).filename() == "qel-tray.exe") {
    return "\"" + t.program + "\"";
  }
  if (t.args.size() > 2) return "wscript.exe //B //Nologo \"" + t.args[2] + "\"";
  return {};
}

}  // namespace qel::product
