#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/commands.h"
#include "platform/sessions.h"
#include "platform/sim/simrunner.h"
#include "platform/temproot_testutil.h"
#include "product/product.h"

namespace qel::watchdog {
namespace {

using namespace std::chrono_literals;
using namespace platform;
namespace fs = std::filesystem;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { product::UseV2(); }
  void TearDown() override {
    (void)Uninstall(env);
    product::UseClassic();
  }
  fs::path Script(const std::string& name, const std::string& body) {
    fs::path p = root.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  testing::TempRoot root;
  std::shared_ptr<SimulatedRunner> runner = std::make_shared<SimulatedRunner>();
  ScopedCommandRunner scoped{runner};
  Env env{&SystemServiceManager(),
          {.stop_poll = 10ms,
           .uninstall_poll = 10ms,
           .uninstall_wait = 2s,
           .kill_wait = 50ms,
           .start_check = 20ms,
           .replace_stop = 2s,
           .rename_for = 100ms,
           .rename_retry = 10ms}};
};

TEST_F(WatchdogTest, WithoutTheServiceNothingIsDone) {
  EXPECT_FALSE(Installed(env));
  EXPECT_FALSE(RunningSelf(env));
  EXPECT_FALSE(EnsureRunning(env));
  EXPECT_FALSE(stopWithin(1s, env));
  EXPECT_FALSE(Uninstall(env));
  EXPECT_EQ(serviceState("QELGateway2Update", env), 0u);
  // The program image of this system is empty: no install.
  EXPECT_FALSE(InstallEmbedded({}, env));
  EXPECT_FALSE(Installed(env));
}

TEST_F(WatchdogTest, InstallRegistersStartsAndUninstallRemoves) {
  fs::path exe = Script("qel watchdog.exe", "exec sleep 30");
  ASSERT_FALSE(Install(exe, env));
  auto cfg = SystemServiceManager().QueryConfig("QELGateway2Update");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->display_name, "QEL Gateway 2.0 Update");
  EXPECT_EQ(cfg->description, kDescription);
  EXPECT_EQ(cfg->binary_path, "\"" + exe.string() + "\"");
  EXPECT_EQ(cfg->start_type, kServiceAutoStart);
  EXPECT_EQ(cfg->failure_actions.actions.size(), 3u);
  EXPECT_EQ(cfg->failure_actions.actions[0].delay, 10s);
  auto src = FindEventSource("QELGateway2Update");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->message_file, kEventMessageFile);
  EXPECT_EQ(src->types, 7u);
  auto sc = runner->CallsOf("sc");
  ASSERT_EQ(sc.size(), 1u);
  EXPECT_EQ(sc[0].args,
            (std::vector<std::string>{"failure", "QELGateway2Update", "reset=", "86400",
                                      "actions=", "restart/10000/restart/30000/restart/60000"}));
  EXPECT_TRUE(Installed(env));
  auto st = SystemServiceManager().Query("QELGateway2Update");
  ASSERT_TRUE(st);
  EXPECT_NE(st->state, kServiceStopped);
  EXPECT_NE(st->pid, 0u);

  ASSERT_FALSE(Uninstall(env));
  EXPECT_FALSE(Installed(env));
  EXPECT_FALSE(FindEventSource("QELGateway2Update"));
}

TEST_F(WatchdogTest, EnsureRunningStartsAStoppedService) {
  fs::path exe = Script("w.exe", "exec sleep 30");
  ASSERT_FALSE(Install(exe, env));
  ASSERT_FALSE(stopWithin(5s, env));
  EXPECT_EQ(serviceState("QELGateway2Update", env), kServiceStopped);
  ASSERT_FALSE(EnsureRunning(env));
  EXPECT_NE(serviceState("QELGateway2Update", env), kServiceStopped);
}

TEST_F(WatchdogTest, AnInstallWhoseProgramCannotStartFails) {
  Error err = Install(root.path() / "missing.exe", env);
  EXPECT_EQ(err.Message().rfind("Start service: ", 0), 0u) << err.Message();
}

TEST_F(WatchdogTest, ReplaceExeWritesTheBodyAndRunsItsSelfTest) {
  fs::path target = root.path() / "qel-watchdog.exe";
  std::string good = "#!/bin/sh\n[ \"$1\" = --self-test ] && exit 0\nexit 5\n";
  ASSERT_FALSE(replaceExe(target, AsBytes(good), env));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good);
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
  std::string bad = "#!/bin/sh\nexit 3\n";
  EXPECT_EQ(replaceExe(target, AsBytes(bad), env).Message(), "exit status 3");
}

}  // namespace
}  // namespace qel::watchdog
