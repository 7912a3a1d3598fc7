#include "platform/services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/sessions.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

std::uint32_t CodeOf(const Error& err) {
  return SystemErrorCode(err);
}

ServiceConfig Config(std::string name) {
  ServiceConfig c;
  c.name = std::move(name);
  c.display_name = "Display " + c.name;
  c.binary_path = "\"/opt/my app/agent\" -x";
  c.start_type = kServiceAutoStart;
  c.failure_actions.reset_period = std::chrono::hours(24);
  c.failure_actions.actions = {{FailureAction::Type::kRestart, std::chrono::seconds(10)},
                               {FailureAction::Type::kNone, {}}};
  return c;
}

TEST(ServicesTest, DatabaseKeepsConfigurationAndAnswersWithSystemCodes) {
  testing::TempRoot root;
  auto& scm = SystemServiceManager();
  ASSERT_FALSE(scm.Create(Config("A")));
  EXPECT_EQ(CodeOf(scm.Create(Config("A"))), kErrorServiceExists);
  EXPECT_EQ(CodeOf(scm.Create(Config(""))), 123u);

  auto cfg = scm.QueryConfig("A");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*cfg, Config("A"));
  auto st = scm.Query("A");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, kServiceStopped);
  EXPECT_EQ(st->pid, 0u);

  ServiceConfig changed = Config("A");
  changed.description = "new";
  changed.failure_actions.on_non_crash_failures = true;
  ASSERT_FALSE(scm.ChangeConfig(changed));
  EXPECT_EQ(*scm.QueryConfig("A"), changed);

  EXPECT_EQ(CodeOf(scm.QueryConfig("B").error()), kErrorServiceDoesNotExist);
  EXPECT_EQ(CodeOf(scm.Query("B").error()), kErrorServiceDoesNotExist);
  EXPECT_EQ(CodeOf(scm.Start("B")), kErrorServiceDoesNotExist);
  EXPECT_EQ(CodeOf(scm.Control("A", kControlStop).error()), kErrorServiceNotActive);
  EXPECT_EQ(CodeOf(scm.Control("A", kControlPause).error()), 1052u);

  ServiceConfig disabled = Config("D");
  disabled.start_type = kServiceDisabled;
  ASSERT_FALSE(scm.Create(disabled));
  EXPECT_EQ(CodeOf(scm.Start("D")), kErrorServiceDisabled);

  EXPECT_EQ(*scm.List(), (std::vector<std::string>{"A", "D"}));
  ASSERT_FALSE(scm.Delete("A"));
  EXPECT_EQ(CodeOf(scm.Query("A").error()), kErrorServiceDoesNotExist);
  EXPECT_EQ(*scm.List(), (std::vector<std::string>{"D"}));
}

TEST(ServicesTest, RunServiceRefusesAProcessTheManagerDidNotStart) {
  testing::TempRoot root;
  bool ran = false;
  Error err = RunService("A", [&](auto&, auto&, auto&) -> std::uint32_t {
    ran = true;
    return 0;
  });
  EXPECT_EQ(CodeOf(err), kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(StartedByServiceManager());
}

TEST(ServicesTest, RequestQueueDeliversInOrderAndEndsWhenClosed) {
  ServiceRequestQueue q;
  q.Push({kControlInterrogate, {}});
  q.Push({kControlStop, {}});
  EXPECT_EQ(q.Next()->control, kControlInterrogate);
  EXPECT_EQ(q.NextFor(std::chrono::milliseconds(1))->control, kControlStop);
  EXPECT_FALSE(q.NextFor(std::chrono::milliseconds(1)));
  q.Close();
  q.Push({kControlStop, {}});
  EXPECT_FALSE(q.Next());
}

TEST(ServicesTest, EventSourcesAndTheLogFile) {
  testing::TempRoot root;
  EventSource src{"QELGateway2Update", "%SystemRoot%\\System32\\EventCreate.exe", 7};
  ASSERT_FALSE(InstallEventSource(src));
  EXPECT_TRUE(InstallEventSource(src));
  EXPECT_EQ(FindEventSource("QELGateway2Update"), src);
  ASSERT_FALSE(ReportEvent("QELGateway2Update", kEventWarning, 7, "disk nearly full"));
  std::ifstream in(EventLogPath());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("\tQELGateway2Update\twarning\t7\tdisk nearly full\n"), std::string::npos)
      << ss.str();
  ASSERT_FALSE(RemoveEventSource("QELGateway2Update"));
  EXPECT_FALSE(FindEventSource("QELGateway2Update"));
  EXPECT_EQ(CodeOf(RemoveEventSource("QELGateway2Update")), 2u);
}

TEST(SplitCommandLineTest, ReadsBackWhatBuildCommandLineWrites) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\QEL\\qel-agent2.exe"},
      {"/usr/bin/agent", "-service", ""},
      {"prog", "a b", "say \"hi\"", "trailing\\", "back\\\\slash\\\"q", "tab\there"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args(c.begin() + 1, c.end());
    EXPECT_EQ(SplitCommandLine(BuildCommandLine(c[0], args)), c) << BuildCommandLine(c[0], args);
  }
  EXPECT_EQ(SplitCommandLine("  a   \"b c\"d  "), (std::vector<std::string>{"a", "b cd"}));
  EXPECT_TRUE(SplitCommandLine("   ").empty());
}

}  // namespace
}  // namespace qel::platform
