#include "product/product.h"

#include <gtest/gtest.h>

#include "fixtures/environment.h"

namespace qel::product {
namespace {

// Restores line 1 after each test (the line is process-wide).
class Line : public ::testing::Test {
 protected:
  ~Line() override { UseClassic(); }
};

TEST_F(Line, StartsClassicAndSwitches) {
  EXPECT_EQ(Current(), LineClassic);
  EXPECT_FALSE(IsV2());
  UseV2();
  EXPECT_EQ(Current(), LineV2);
  EXPECT_TRUE(IsV2());
  UseClassic();
  EXPECT_EQ(Current(), LineClassic);
}

TEST_F(Line, NamesOfBothLines) {
  struct Row {
    std::string (*fn)();
    std::string classic, v2;
  } rows[] = {
      {DirName, "QELGateway", "QELGateway2"},
      {ServiceName, "QELGatewayAgent", "QELGateway2Agent"},
      {ServiceDisplay, "QEL Gateway Agent", "QEL Gateway 2.0 Agent"},
      {ServiceDesc,
       "Keeps QEL Gateway agent online as SYSTEM and spawns a session helper for screen/RDP.",
       "QEL.GATEWAY 2.0 agent broker (SYSTEM) with H.264 screen host."},
      {PipeBase, R"(\\.\pipe\QELGatewayAgent)", R"(\\.\pipe\QELGateway2Agent)"},
      {WatchdogServiceName, "QELGatewayUpdate", "QELGateway2Update"},
      {WatchdogServiceDisplay, "QEL Gateway Update", "QEL Gateway 2.0 Update"},
      {UpdaterTaskName, "QELGatewayUpdater", "QELGateway2Updater"},
      {AgentExe, "qel-agent.exe", "qel-agent2.exe"},
      {GatewayExe, "qel-gateway.exe", "qel-gateway2.exe"},
      {GatewayDisplayExe, "QEL-Gateway.exe", "QEL.GATEWAY 2.0.exe"},
      {RunValueName, "QELAgent", "QELAgent2"},
      {AppTitle, "QEL Gateway", "QEL.GATEWAY 2.0"},
      {AgentFeatures,
       "host_invite_notify,host_consent,support_view,tray_ui_queue,consent_http,check_updates,"
       "broker_service,host_sessions",
       "host_invite_notify,host_consent,support_view,tray_ui_queue,consent_http,check_updates,"
       "broker_service,host_sessions,screen_h264,gateway2"},
  };
  for (const auto& r : rows) {
    UseClassic();
    EXPECT_EQ(r.fn(), r.classic);
    UseV2();
    EXPECT_EQ(r.fn(), r.v2);
  }
  UseClassic();
  EXPECT_EQ(TrayMutexNames(), (std::vector<std::string>{R"(Local\QELGatewayAgentTray)"}));
  EXPECT_EQ(ScreenCodecs(), std::vector<std::string>{"jpeg"});
  UseV2();
  EXPECT_EQ(TrayMutexNames(), (std::vector<std::string>{R"(Local\QELGateway2AgentTray)"}));
  EXPECT_EQ(ScreenCodecs(), (std::vector<std::string>{"h264", "jpeg"}));
}

TEST_F(Line, DetectFromDir) {
  struct Case {
    std::string dir;
    bool v2;
  } cases[] = {
      {R"(C:\Program Files\QELGateway2)", true},
      {R"(C:\Program Files\qelgateway2\)", true},
      {"/opt/QELGATEWAY2/", true},
      {"QELGateway2", true},
      {R"(C:\Program Files\QELGateway2x)", false},
      {R"(C:\Program Files\QELGateway2 (old))", false},
      {R"(C:\QELGateway2\bin)", false},
      {R"(C:\Program Files\QELGateway)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    UseClassic();
    DetectFromDir(c.dir);
    EXPECT_EQ(IsV2(), c.v2) << c.dir;
  }
  UseV2();
  DetectFromDir(R"(C:\Program Files\QELGateway)");  // never lowers the line
  EXPECT_TRUE(IsV2());
}

TEST_F(Line, FoldersFromTheKnownFolders) {
  fixtures::TempRoot root;
  UseV2();
  EXPECT_EQ(ConfigDir(), root.path() / "ProgramData" / "QELGateway2");
  EXPECT_EQ(InstallDir(), root.path() / "Program Files" / "QELGateway2");
  UseClassic();
  EXPECT_EQ(ConfigDir(), root.path() / "ProgramData" / "QELGateway");
  {
    fixtures::EnvOverride env("ProgramData", "/srv/data");
    EXPECT_EQ(ConfigDir(), std::filesystem::path("/srv/data/QELGateway"));
  }
  {
    // Unset: the machine's C:\ProgramData, which lies under the platform root.
    UseV2();
    fixtures::EnvOverride env("ProgramData", std::nullopt);
    env.Set("ProgramFiles", "");
    EXPECT_EQ(ConfigDir(), root.path() / "ProgramData" / "QELGateway2");
    EXPECT_EQ(InstallDir(), root.path() / "Program Files" / "QELGateway2");
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "ProgramData" / "QELGateway2"));
}

TEST_F(Line, LocalAppDataFallbacks) {
  fixtures::TempRoot root;
  UseV2();
  fixtures::EnvOverride env("LocalAppData", "/home/u/local");
  EXPECT_EQ(LocalAppDataDir(), std::filesystem::path("/home/u/local/QELGateway2"));
  env.Set("LOCALAPPDATA", std::nullopt);
  env.Set("USERPROFILE", "/home/u");
  EXPECT_EQ(LocalAppDataDir(), std::filesystem::path("/home/u/AppData/Local/QELGateway2"));
  env.Set("USERPROFILE", std::nullopt);
  EXPECT_EQ(LocalAppDataDir(), std::filesystem::path("AppData/Local/QELGateway2"));
}

}  // namespace
}  // namespace qel::product
