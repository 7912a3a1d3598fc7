// The agent install dialog against the real engine program: the engine's elevated child installs
// the agent of the control server's release on this (simulated) PC and removes it again.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "app/agentinstall.h"
#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/engineclient.h"
#include "base/fileutil.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "platform/services.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::s;
using testutil::saveScreenshot;
using testutil::TestHost;
using testutil::waitFor;

TEST(AgentInstallE2E, InstallsAndRemovesTheAgentThroughTheEngine) {
  fixtures::TempRoot root;
  auto cs = testutil::operatorServer();
  ASSERT_TRUE(cs);
  auto agent = ReadFileLimited(QEL_AGENT2_EXE, std::size_t{1} << 30);
  ASSERT_TRUE(agent);
  cs->Engine().PublishAgentRelease(controlserver::MakeAgentRelease(
      controlserver::TestBuildReleaseKey(),
      {{"qel-agent2.exe", *agent}, {"qel-updater.exe", "updater"}}, "2026.12.01-ui"));
  // A standard user's engine: its elevated child gets the elevation.
  EngineProcess engine(QEL_CLIENT_ENGINE_EXE, {{"QEL_ELEVATED_START", "none"}});
  ASSERT_TRUE(engine.WaitUp());
  EngineAt at(engine.base());

  TestHost host({});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  ASSERT_TRUE(testutil::signInOperator(*cs));

  QPointer<AgentInstallDialog> d = openAgentInstallDialog(host.find<QWidget>("LoginPage"));
  ASSERT_TRUE(waitFor([&] { return !d->loading(); }, 30000));
  EXPECT_FALSE(d->installed());
  saveScreenshot(host, "agent-install");

  auto* install = d->findChild<QPushButton*>("install");
  ASSERT_TRUE(install->isVisible());
  install->click();
  EXPECT_FALSE(d->findChild<QPushButton*>("close")->isEnabled());
  saveScreenshot(host, "agent-installing");
  // The install copies and starts the whole agent: slow on a loaded machine.
  ASSERT_TRUE(waitFor([&] { return !d->busy(); }, 150000));
  auto* result = d->findChild<QLabel*>("result");
  EXPECT_TRUE(
      result->text().startsWith("Агент установлен. Этот компьютер доступен для подключения."))
      << s(result->text());
  EXPECT_TRUE(d->installed());
  ASSERT_EQ(cs->Devices().size(), 1u);
  EXPECT_TRUE(platform::SystemServiceManager().Query("QELGateway2Agent"));
  saveScreenshot(host, "agent-installed");

  d->findChild<QPushButton*>("uninstall")->click();
  QWidget* confirm = nullptr;
  ASSERT_TRUE(
      waitFor([&] { return (confirm = host.find<QWidget>("confirmUninstall")) != nullptr; }));
  saveScreenshot(host, "agent-uninstall-confirm");
  confirm->findChild<QPushButton*>("yes")->click();
  ASSERT_TRUE(waitFor([&] { return !d->busy(); }, 150000));
  EXPECT_EQ(s(result->text()),
            "Агент удалён с этого компьютера. Эта программа остаётся. В организации компьютер "
            "останется, пока его не удалит администратор.");
  EXPECT_FALSE(d->installed());
  EXPECT_FALSE(platform::SystemServiceManager().Query("QELGateway2Agent"));
  EXPECT_FALSE(fs::exists(root.path() / "Program Files" / "QELGateway2"));
  d->findChild<QPushButton*>("close")->click();
  EXPECT_TRUE(waitFor([&] { return d.isNull(); }));
}

}  // namespace
}  // namespace qel::app
