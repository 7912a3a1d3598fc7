// The simulated service manager with real service processes (the e2e child's "service" role).
#include <gtest/gtest.h>

#include "platform/e2e_testutil.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

ServiceConfig ChildService(const std::string& name, const std::string& mode) {
  ServiceConfig c;
  c.name = name;
  c.binary_path = BuildCommandLine(testing::ChildProgram().string(), {"service", name, mode});
  return c;
}

// Stops a service left running by a failed test, so no process outlives it.
struct StopAtEnd {
  std::string name;
  ~StopAtEnd() {
    auto& scm = SystemServiceManager();
    (void)scm.Control(name, kControlStop);
    (void)WaitServiceState(scm, name, kServiceStopped, 5s);
    (void)scm.Delete(name);
  }
};

TEST(ServicesE2ETest, StartRunsTheServiceAndStopEndsItCleanly) {
  testing::TempRoot root;
  auto& scm = SystemServiceManager();
  ASSERT_FALSE(scm.Create(ChildService("svc", "run")));
  StopAtEnd guard{"svc"};
  ASSERT_FALSE(scm.Start("svc"));
  EXPECT_EQ(SystemErrorCode(scm.Start("svc")), kErrorServiceAlreadyRunning);
  ASSERT_FALSE(WaitServiceState(scm, "svc", kServiceRunning, 5s));
  auto st = scm.Control("svc", kControlInterrogate);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->state, kServiceRunning);
  EXPECT_EQ(st->controls_accepted, kAcceptStop | kAcceptShutdown);
  pid_t pid = static_cast<pid_t>(st->pid);
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(testing::Running(pid));

  ASSERT_TRUE(scm.Control("svc", kControlStop));
  ASSERT_FALSE(WaitServiceState(scm, "svc", kServiceStopped, 5s));
  EXPECT_TRUE(testing::WaitEnded(pid));
  // A clean stop: no failure, no restart.
  std::this_thread::sleep_for(100ms);
  auto after = scm.Query("svc");
  EXPECT_EQ(after->state, kServiceStopped);
  EXPECT_EQ(after->win32_exit_code, 0u);
  EXPECT_EQ(after->failure_count, 0u);
  EXPECT_EQ(after->pid, 0u);
}

TEST(ServicesE2ETest, ACrashIsRestartedAsTheFailureActionsSay) {
  testing::TempRoot root;
  auto& scm = SystemServiceManager();
  ServiceConfig c = ChildService("crashy", "crash");
  // Restart twice, then leave it stopped.
  c.failure_actions.actions = {{FailureAction::Type::kRestart, 10ms},
                               {FailureAction::Type::kRestart, 10ms},
                               {FailureAction::Type::kNone, {}}};
  ASSERT_FALSE(scm.Create(c));
  StopAtEnd guard{"crashy"};
  ASSERT_FALSE(scm.Start("crashy"));
  // Three runs (the start and two restarts), each counted as a failure.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  ServiceStatus st;
  while (std::chrono::steady_clock::now() < deadline) {
    st = *scm.Query("crashy");
    if (st.failure_count == 3 && st.state == kServiceStopped) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st.failure_count, 3u);
  EXPECT_EQ(st.state, kServiceStopped);
  EXPECT_EQ(st.win32_exit_code, kErrorProcessAborted);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scm.Query("crashy")->failure_count, 3u);
}

TEST(ServicesE2ETest, AStopWithAnErrorIsAFailureOnlyWithTheNonCrashFlag) {
  for (bool flag : {false, true}) {
    testing::TempRoot root;
    auto& scm = SystemServiceManager();
    ServiceConfig c = ChildService("fs", "fail-stop");
    c.failure_actions.actions = {{FailureAction::Type::kRestart, 10ms},
                                 {FailureAction::Type::kNone, {}}};
    c.failure_actions.on_non_crash_failures = flag;
    ASSERT_FALSE(scm.Create(c));
    StopAtEnd guard{"fs"};
    ASSERT_FALSE(scm.Start("fs"));
    std::uint32_t want = flag ? 2 : 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    ServiceStatus st;
    while (std::chrono::steady_clock::now() < deadline) {
      st = *scm.Query("fs");
      if (st.state == kServiceStopped && st.failure_count == want && st.pid == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    st = *scm.Query("fs");
    EXPECT_EQ(st.failure_count, want) << "flag " << flag;
    EXPECT_EQ(st.state, kServiceStopped);
    EXPECT_EQ(st.win32_exit_code, kErrorExceptionInService);
  }
}

TEST(ServicesE2ETest, DeletingARunningServiceRemovesItWhenItStops) {
  testing::TempRoot root;
  auto& scm = SystemServiceManager();
  ASSERT_FALSE(scm.Create(ChildService("del", "run")));
  StopAtEnd guard{"del"};
  ASSERT_FALSE(scm.Start("del"));
  ASSERT_FALSE(WaitServiceState(scm, "del", kServiceRunning, 5s));
  ASSERT_FALSE(scm.Delete("del"));
  EXPECT_EQ(SystemErrorCode(scm.QueryConfig("del").error()), kErrorServiceMarkedForDelete);
  EXPECT_EQ(SystemErrorCode(scm.Start("del")), kErrorServiceMarkedForDelete);
  ASSERT_TRUE(scm.Control("del", kControlStop));
  // Gone once its process has ended.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  Result<ServiceStatus> st = scm.Query("del");
  while (st && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    st = scm.Query("del");
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(SystemErrorCode(st.error()), kErrorServiceDoesNotExist);
}

TEST(ServicesE2ETest, AMissingProgramFailsTheStart) {
  testing::TempRoot root;
  auto& scm = SystemServiceManager();
  ServiceConfig c;
  c.name = "ghost";
  c.binary_path = "/nonexistent/qel-agent2.exe";
  ASSERT_FALSE(scm.Create(c));
  Error err = scm.Start("ghost");
  EXPECT_EQ(SystemErrorCode(err), 2u) << err.Message();
  EXPECT_EQ(scm.Query("ghost")->state, kServiceStopped);
}

}  // namespace
}  // namespace qel::platform
