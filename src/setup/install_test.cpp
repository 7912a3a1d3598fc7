#include "setup/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "fixtures/environment.h"
#include "fixtures/http_server.h"
#include "platform/commands.h"
#include "platform/elevation.h"
#include "platform/printing.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/sim/elevation.h"
#include "platform/sim/simrunner.h"
#include "product/product.h"
#include "setup/service.h"
#include "setup/setup.h"
#include "setup/updatertask.h"

namespace qel::setup {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  auto t = ReadFileLimited(p, 1 << 20);
  return t ? *t : std::string("<missing>");
}

void writeProgram(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  ASSERT_FALSE(WriteFileAtomic(p, "#!/bin/sh\n" + body + "\n", 0755));
}

std::vector<std::string> line(const platform::Command& c) {
  std::vector<std::string> v{platform::ToolName(c.program)};
  v.insert(v.end(), c.args.begin(), c.args.end());
  return v;
}

class ManagedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::SetElevatedForTests(true));
    platform::AddSystemToolRules(*runner);
    product::UseV2();
    inst = product::InstallDir();
    staged = root.path() / "ProgramData" / "QELGateway2" / "install-stage";
    // The staged agent passes its self-test and then idles as the service would.
    writeProgram(staged / "qel-agent2.exe", "[ \"$1\" = -self-test ] && exit 0\nexec sleep 30");
    ASSERT_FALSE(WriteFileAtomic(staged / "qel-updater.exe", std::string_view("u"), 0755));
    ASSERT_FALSE(WriteFileAtomic(staged / "agent-tray.ps1", std::string_view("tray"), 0644));
    ASSERT_FALSE(WriteFileAtomic(staged / "start-agent.vbs", std::string_view("vbs"), 0644));
    ASSERT_FALSE(WriteFileAtomic(staged / "icon.ico", std::string_view("ico"), 0644));
  }
  void TearDown() override {
    (void)ServiceUninstall(platform::SystemServiceManager(), fast);
    product::UseClassic();
    ASSERT_FALSE(platform::SetElevatedForTests(false));
  }
  ManagedInstall in() {
    return {.server = "http://gw.example.org",
            .servers = {"http://gw.example.org"},
            .token = "tok",
            .device_id = "dev-1",
            .org_name = "Ромашка",
            .org_code = "ORG7",
            .version = "2026.12.01-t1",
            .staged = staged};
  }
  std::vector<std::vector<std::string>> toolCalls(std::vector<std::string> tools) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner->Calls()) {
      if (std::find(tools.begin(), tools.end(), platform::ToolName(c.program)) != tools.end()) {
        out.push_back(line(c));
      }
    }
    return out;
  }

  fixtures::TempRoot root;
  std::shared_ptr<platform::SimulatedRunner> runner = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped{runner};
  ServiceTimings fast{.stop_deadline = 1s, .stop_poll = 20ms, .after_kill = 50ms};
  fs::path staged;
  fs::path inst;
};

TEST_F(ManagedInstallTest, InstallsFilesConfigTrayServiceFirewallAndTask) {
  ASSERT_FALSE(InstallManagedAgent(in()));
  fs::path cfgDir = root.path() / "ProgramData" / "QELGateway2";
  fs::path exe = root.path() / "Program Files" / "QELGateway2" / "qel-agent2.exe";
  for (const char* f :
       {"qel-agent2.exe", "qel-updater.exe", "agent-tray.ps1", "start-agent.vbs", "icon.ico"}) {
    EXPECT_TRUE(fs::exists(exe.parent_path() / f)) << f;
  }
  EXPECT_FALSE(fs::exists(exe.parent_path() / "qel-tray.exe"));
  EXPECT_EQ(readFile(exe.parent_path() / "release-version.txt"), "2026.12.01-t1\n");
  // One compact object in its key order: plain http to a host that is not loopback allows
  // insecure; no UI installer linked, so no gateway_exe.
  EXPECT_EQ(
      readFile(cfgDir / "agent.json"),
      R"({"server":"http://gw.example.org","token":"tok","servers":["http://gw.example.org"],)"
      R"("device_id":"dev-1","org_name":"Ромашка","org_code":"ORG7","allow_insecure":true})");
  EXPECT_FALSE(fs::exists(cfgDir / "updates" / "manual-installing"));
  fs::path vbs = exe.parent_path() / "start-agent.vbs";
  EXPECT_EQ(*platform::MachineString(platform::kRunKey, "QELAgent2"),
            "wscript.exe //B //Nologo \"" + vbs.string() + "\"");
  auto sc = platform::ReadShortcut(StartMenuDir() / "QEL.GATEWAY 2.0 Agent.lnk");
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->program, "wscript.exe");
  EXPECT_EQ(sc->args, (std::vector<std::string>{"//B", "//Nologo", vbs.string()}));
  // The service runs the installed program, restarts on failure.
  auto cfg = platform::SystemServiceManager().QueryConfig("QELGateway2Agent");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->binary_path, "\"" + exe.string() + "\"");
  EXPECT_EQ(cfg->display_name, "QEL Gateway 2.0 Agent");
  EXPECT_EQ(cfg->start_type, platform::kServiceAutoStart);
  EXPECT_EQ(cfg->failure_actions.reset_period, 86400s);
  ASSERT_EQ(cfg->failure_actions.actions.size(), 3u);
  EXPECT_EQ(cfg->failure_actions.actions[0].delay, 10s);
  EXPECT_TRUE(platform::FindEventSource("QELGateway2Agent"));
  // The tools, in order, with their exact arguments.
  fs::path updates = cfgDir / "updates";
  fs::path task = root.path() / "Windows" / "System32" / "Tasks" / "QELGateway2Updater";
  EXPECT_EQ(
      toolCalls({"schtasks", "taskkill", "icacls", "sc", "netsh"}),
      (std::vector<std::vector<std::string>>{
          {"schtasks", "/End", "/TN", "QELGateway2Updater"},
          {"taskkill", "/F", "/IM", "qel-updater.exe"},
          {"taskkill", "/F", "/IM", "qel-agent2.exe"},
          {"icacls", updates.string(), "/grant", "*S-1-5-32-545:(OI)(CI)M", "/T", "/C"},
          {"schtasks", "/Create", "/TN", "QELGateway2Updater", "/TR",
           "\"" + (exe.parent_path() / "qel-updater.exe").string() + "\" --apply", "/SC", "ONSTART",
           "/DELAY", "0001:00", "/RU", "SYSTEM", "/RL", "HIGHEST", "/F"},
          {"icacls", task.string(), "/grant", "*S-1-5-32-545:RX", "/C"},
          {"icacls", task.string(), "/grant", "*S-1-5-11:RX", "/C"},
          {"sc", "failure", "QELGateway2Agent", "reset=", "86400",
           "actions=", "restart/10000/restart/30000/restart/60000"},
          {"netsh", "advfirewall", "firewall", "show", "rule", "name=QEL-Direct-UDP-Agent"},
          {"netsh", "advfirewall", "firewall", "delete", "rule", "name=QEL-Direct-UDP-Agent"},
          {"netsh", "advfirewall", "firewall", "add", "rule", "name=QEL-Direct-UDP-Agent", "dir=in",
           "action=allow", "protocol=UDP", "program=" + exe.string(), "profile=any", "enable=yes"},
      }));
  // wscript is not there: the tray start is a warning, not a failure.
  EXPECT_NE(LastInstallWarning().find("значок агента"), std::string::npos) << LastInstallWarning();
}

TEST_F(ManagedInstallTest, RefusesBeforeTouchingAnything) {
  EXPECT_EQ(InstallManagedAgent({.server = "https://a", .staged = staged}).Message(),
            "agent enrollment is incomplete");
  writeProgram(staged / "qel-agent2.exe", "echo broken >&2; exit 3");
  Error e = InstallManagedAgent(in());
  EXPECT_EQ(e.Message(), "agent self-test: exit status 3 (broken\n)");
  EXPECT_TRUE(runner->Calls().empty());  // no tray stopped, no marker, no service touched
  EXPECT_FALSE(fs::exists(product::ConfigDir() / "updates"));
  fs::remove(staged / "qel-agent2.exe");
  EXPECT_EQ(InstallManagedAgent(in()).Message().rfind("staged agent: ", 0), 0u);
}

// A failure halfway ends the install there: the old service stays removed, the marker goes,
// nothing copied is undone.
TEST_F(ManagedInstallTest, LateFailureLeavesTheOldAgentRemoved) {
  fs::path oldExe = inst / "qel-agent2.exe";
  writeProgram(oldExe, "exec sleep 30 # old");
  ASSERT_FALSE(WriteFileAtomic(product::ConfigDir() / "agent.json",
                               std::string_view(R"({"token":"old"})"), 0600));
  ASSERT_FALSE(ServiceInstall(oldExe, platform::SystemServiceManager(), fast));
  runner->On("schtasks", platform::ArgsStartWith({"/Create"}),
             {.exit_code = 1, .stdout_text = "ERROR: Access is denied.\r\n"});
  Error e = InstallManagedAgent(in());
  EXPECT_EQ(e.Message(), "create updater task: exit status 1 (ERROR: Access is denied.)");
  EXPECT_EQ(readFile(oldExe), readFile(staged / "qel-agent2.exe"));
  EXPECT_TRUE(fs::exists(inst / "agent-tray.ps1"));
  EXPECT_EQ(readFile(product::ConfigDir() / "agent.json"), R"({"token":"old"})");
  EXPECT_FALSE(fs::exists(product::ConfigDir() / "updates" / "manual-installing"));
  EXPECT_FALSE(platform::SystemServiceManager().QueryConfig("QELGateway2Agent"));
}

TEST_F(ManagedInstallTest, UninstallRemovesEverythingAndEveryRedirectQueue) {
  // The server the removal is told to: a loopback stand-in.
  auto server = fixtures::HTTPServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Handle("/api/agent/uninstalled",
                    [](const fixtures::ServerRequest&) { return fixtures::ServerResponse{}; });
  ManagedInstall m = in();
  m.server = (*server)->URL() + "/";
  m.servers = {m.server};
  ASSERT_FALSE(InstallManagedAgent(m));
  auto& spooler = platform::SystemSpooler();
  platform::PrinterInfo q{.name = "HP (этот компьютер)",
                          .port = (root.path() / "p.xps").string(),
                          .driver = std::string(platform::kCompatPrinterDriver)};
  platform::PrinterInfo own{.name = "Office",
                            .port = (root.path() / "o.xps").string(),
                            .driver = std::string(platform::kCompatPrinterDriver)};
  ASSERT_EQ(spooler.AddPort(q.port), 0u);
  ASSERT_EQ(spooler.AddPort(own.port), 0u);
  ASSERT_EQ(spooler.AddPrinter(q), 0u);
  ASSERT_EQ(spooler.AddPrinter(own), 0u);
  runner->ClearCalls();
  ASSERT_FALSE(UninstallAgent());
  EXPECT_FALSE(platform::SystemServiceManager().Query("QELGateway2Agent"));
  EXPECT_FALSE(fs::exists(product::InstallDir()));
  EXPECT_FALSE(fs::exists(product::ConfigDir()));
  EXPECT_FALSE(platform::MachineString(platform::kRunKey, "QELAgent2"));
  EXPECT_FALSE(fs::exists(StartMenuDir() / "QEL.GATEWAY 2.0 Agent.lnk"));
  EXPECT_FALSE(spooler.Printer("HP (этот компьютер)"));
  EXPECT_TRUE(spooler.Printer("Office"));
  auto calls = toolCalls({"taskkill", "schtasks", "netsh"});
  EXPECT_EQ(calls,
            (std::vector<std::vector<std::string>>{
                {"taskkill", "/IM", "qel-agent.exe", "/F", "/T"},
                {"taskkill", "/IM", "qel-agent2.exe", "/F", "/T"},
                {"taskkill", "/IM", "qel-updater.exe", "/F", "/T"},
                {"taskkill", "/IM", "qel-watchdog.exe", "/F", "/T"},
                {"schtasks", "/Delete", "/TN", "QELGateway2Updater", "/F"},
                {"netsh", "advfirewall", "firewall", "delete", "rule", "name=QEL-Direct-UDP-Agent"},
            }));
  // The server heard of the removal once, from this device.
  auto told = (*server)->Requests();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].method, "POST");
  EXPECT_EQ(told[0].path, "/api/agent/uninstalled");
  EXPECT_EQ(told[0].header.Get("X-Agent-Token"), "tok");
  // Again on a clean PC: nothing fails (a missing task is no error).
  EXPECT_FALSE(UninstallAgent());
  EXPECT_FALSE(RemoveUpdaterTask());
  ASSERT_FALSE(platform::SetElevatedForTests(false));
  EXPECT_EQ(UninstallAgent().Message(), "OpenSCManager: Access is denied.");
  ASSERT_FALSE(platform::SetElevatedForTests(true));
}

TEST(TreeCleanup, HostileFolderNamesStayOneLiteral) {
  std::string script = treeCleanupScript("C:\\Users\\O'Brien\u2019s'; Remove-Item C:\\ ;'\\x");
  std::string first = script.substr(0, script.find('\n'));
  EXPECT_EQ(first, "$d = 'C:\\Users\\O''Brien\u2019\u2019s''; Remove-Item C:\\ ;''\\x'");
  EXPECT_NE(script.find("for ($i = 0; $i -lt 90; $i++) {"), std::string::npos);
}

TEST(UnderInstallDir, OnlyStrictlyInside) {
  fixtures::TempRoot root;
  product::UseV2();
  fs::path inst = product::InstallDir();
  EXPECT_TRUE(underInstallDir(inst / "client" / "qel_ui.exe"));
  EXPECT_FALSE(underInstallDir(inst));
  EXPECT_FALSE(underInstallDir(inst.parent_path() / "Other" / "qel_ui.exe"));
  EXPECT_FALSE(underInstallDir("  "));
  product::UseClassic();
}

}  // namespace
}  // namespace qel::setup

namespace qel::setup {
namespace {

TEST(UpdaterTask, MissingTaskIsNoErrorAndAFailedGrantIsNamed) {
  fixtures::TempRoot root;
  product::UseV2();
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::AddSystemToolRules(*runner);
  platform::ScopedCommandRunner scoped(runner);
  EXPECT_FALSE(RemoveUpdaterTask());  // English: "cannot find"
  runner->On("schtasks", platform::ArgsStartWith({"/Delete"}),
             {.exit_code = 1, .stdout_text = "ОШИБКА: Не удается найти указанный файл.\r\n"});
  EXPECT_FALSE(RemoveUpdaterTask());
  runner->On("schtasks", platform::ArgsStartWith({"/Delete"}),
             {.exit_code = 1, .stdout_text = "ERROR: Access is denied.\r\n"});
  EXPECT_EQ(RemoveUpdaterTask().Message(),
            "delete updater task: exit status 1 (ERROR: Access is denied.)");
  // The task is made, then the second grant fails.
  EXPECT_EQ(InstallUpdaterTask().Message().rfind("updater executable: ", 0), 0u);
  ASSERT_FALSE(MakeDirs(product::InstallDir(), 0755));
  ASSERT_FALSE(
      WriteFileAtomic(product::InstallDir() / "qel-updater.exe", std::string_view("u"), 0755));
  runner->On(
      "icacls",
      [](const std::vector<std::string>& a) { return a.size() > 2 && a[2] == "*S-1-5-11:RX"; },
      {.exit_code = 5, .stdout_text = "Access is denied.\r\n"});
  EXPECT_EQ(InstallUpdaterTask().Message(),
            "grant updater task run access: *S-1-5-11:RX: exit status 5 (Access is denied.)");
  EXPECT_TRUE(fs::exists(root.path() / "Windows" / "System32" / "Tasks" / "QELGateway2Updater"));
  product::UseClassic();
}

}  // namespace
}  // namespace qel::setup
