#include "setup/service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "base/fileutil.h"
#include "fixtures/environment.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sim/elevation.h"

#include "product/product.h"

namespace qel::setup {
namespace {

using namespace std::chrono_literals;

// A service manager that knows only which services exist and in which state; a missing status
// stands for a status query that fails.
class StateManager final : public platform::ServiceManager {
 public:
  std::map<std::string, std::optional<std::uint32_t>, std::less<>> services;

  Error Create(const platform::ServiceConfig&) override { return Error("not here"); }
  Error ChangeConfig(const platform::ServiceConfig&) override { return Error("not here"); }
  Result<platform::ServiceConfig> QueryConfig(std::string_view name) override {
    auto it = services.find(name);
    if (it == services.end())
      return Unexpected(Error("The specified service does not exist as an installed service."));
    return platform::ServiceConfig{.name = std::string(name)};
  }
  Result<platform::ServiceStatus> Query(std::string_view name) override {
    auto it = services.find(name);
    if (it == services.end() || !it->second) return Unexpected(Error("query failed"));
    return platform::ServiceStatus{.state = *it->second};
  }
  Error Start(std::string_view, const std::vector<std::string>&) override {
    return Error("not here");
  }
  Result<platform::ServiceStatus> Control(std::string_view, std::uint32_t) override {
    return Unexpected(Error("not here"));
  }
  Error Delete(std::string_view) override { return Error("not here"); }
  Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
};

TEST(AdoptInstalledProductLine, RunningWinsLineTwoFirstThenAnInstalledLineTwo) {
  constexpr auto run = platform::kServiceRunning, stop = platform::kServiceStopped;
  struct Case {
    std::map<std::string, std::optional<std::uint32_t>, std::less<>> services;
    std::int32_t want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, product::LineClassic},
           {{{"QELGateway2Agent", stop}, {"QELGatewayAgent", run}}, product::LineClassic},
           {{{"QELGateway2Agent", run}, {"QELGatewayAgent", run}}, product::LineV2},
           {{{"QELGateway2Agent", stop}}, product::LineV2},
           {{{"QELGatewayAgent", stop}}, product::LineClassic},
           {{{"QELGateway2Agent", std::nullopt}}, product::LineV2},  // status unreadable
       }) {
    StateManager scm;
    scm.services = c.services;
    product::UseV2();
    AdoptInstalledProductLine(scm);
    EXPECT_EQ(product::Current(), c.want) << c.services.size();
  }
  StateManager scm;
  scm.services = {{"X", std::nullopt}, {"Y", run}};
  EXPECT_EQ(queryService("X", scm), std::make_pair(true, false));
  EXPECT_EQ(queryService("Y", scm), std::make_pair(true, true));
  EXPECT_EQ(queryService("Z", scm), std::make_pair(false, false));
  product::UseClassic();
}

TEST(ServiceStopTimings, TheStopWaitsEightSecondsBeforeTheKillAndStopGivesUpAfterTwenty) {
  ServiceTimings t;
  EXPECT_EQ(t.stop_deadline, std::chrono::seconds(8));
  EXPECT_EQ(t.stop_poll, std::chrono::milliseconds(200));
  EXPECT_EQ(t.after_kill, std::chrono::milliseconds(400));
  EXPECT_EQ(t.stop_wait, std::chrono::seconds(20));
  EXPECT_EQ(t.stop_wait_poll, std::chrono::milliseconds(300));
}

bool alive(std::uint32_t pid) {
  return Is(platform::WaitProcessByID(pid, 1ms), platform::ErrWaitTimeout);
}

// A service that ignores the stop control: Stop gives up with its text, Uninstall ends its
// process after the deadline and deletes it.
TEST(ServiceStopTimings, AServiceThatIgnoresTheStopIsEndedByUninstall) {
  fixtures::TempRoot root;
  ASSERT_FALSE(platform::SetElevatedForTests(true));
  product::UseV2();
  // The service says when it ignores the stop: a stop sent before its shell got that far would
  // end it.
  std::filesystem::path program = root.path() / "stubborn";
  std::filesystem::path ignoring = root.path() / "ignoring";
  ASSERT_FALSE(WriteFileAtomic(
      program, "#!/bin/sh\ntrap '' TERM\n: > '" + ignoring.string() + "'\nexec sleep 30\n", 0755));
  ServiceTimings fast{.stop_deadline = 300ms,
                      .stop_poll = 20ms,
                      .after_kill = 50ms,
                      .stop_wait = 300ms,
                      .stop_wait_poll = 20ms};
  auto& scm = platform::SystemServiceManager();
  ASSERT_FALSE(ServiceInstall(program, scm, fast));
  auto st = scm.Query("QELGateway2Agent");
  ASSERT_TRUE(st);
  ASSERT_NE(st->pid, 0u);
  std::uint32_t pid = st->pid;
  for (int i = 0; i < 500 && !std::filesystem::exists(ignoring); i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ignoring)) << "the service never started its work";
  EXPECT_EQ(ServiceStop(scm, fast).Message(), "service did not stop in time");
  EXPECT_TRUE(alive(pid));
  EXPECT_FALSE(ServiceUninstall(scm, fast));
  for (int i = 0; i < 100 && alive(pid); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(scm.QueryConfig("QELGateway2Agent"));
  product::UseClassic();
  ASSERT_FALSE(platform::SetElevatedForTests(false));
}

// A service that holds a process during the stop and releases it by the deadline: the released
// id (which may belong to another process by now) is not ended.
class ReleasingManager final : public platform::ServiceManager {
 public:
  ReleasingManager(std::uint32_t pid, TimePoint release) : pid_(pid), release_(release) {}
  Error Create(const platform::ServiceConfig&) override { return Error("not here"); }
  Error ChangeConfig(const platform::ServiceConfig&) override { return Error("not here"); }
  Result<platform::ServiceConfig> QueryConfig(std::string_view name) override {
    return platform::ServiceConfig{.name = std::string(name)};
  }
  Result<platform::ServiceStatus> Query(std::string_view) override {
    bool released = RealClock().Now() >= release_;
    return platform::ServiceStatus{.state = platform::kServiceStopPending,
                                   .pid = released ? 0 : pid_};
  }
  Error Start(std::string_view, const std::vector<std::string>&) override {
    return Error("not here");
  }
  Result<platform::ServiceStatus> Control(std::string_view, std::uint32_t) override {
    return platform::ServiceStatus{.state = platform::kServiceStopPending};
  }
  Error Delete(std::string_view) override { return {}; }
  Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }

 private:
  std::uint32_t pid_;
  TimePoint release_;
};

TEST(ServiceStopTimings, AnIdTheServiceReleasedIsNotEnded) {
  fixtures::TempRoot root;
  ASSERT_FALSE(platform::SetElevatedForTests(true));
  product::UseV2();
  platform::ProcessOptions o;
  o.program = "sleep";
  o.args = {"30"};
  o.end_with_owner = true;
  auto other = platform::StartProcess(o);
  ASSERT_TRUE(other) << other.error().Message();
  ServiceTimings fast{.stop_deadline = 200ms, .stop_poll = 20ms, .after_kill = 10ms};
  ReleasingManager scm(static_cast<std::uint32_t>((*other)->Pid()), RealClock().Now() + 190ms);
  EXPECT_FALSE(ServiceUninstall(scm, fast));
  EXPECT_FALSE((*other)->Exited());
  (void)(*other)->Kill();
  (void)(*other)->Wait();
  product::UseClassic();
  ASSERT_FALSE(platform::SetElevatedForTests(false));
}

// A service whose state follows a test clock: running with its process until stops_at (never
// when unset), stopped after that; a stop control is recorded, a delete removes it.
class TimedManager final : public platform::ServiceManager {
 public:
  TimePoint t{};
  std::optional<Duration> stops_at;
  std::uint32_t pid = 0;
  int stops_asked = 0;
  bool deleted = false;

  ServiceTimings timings() {
    ServiceTimings st;
    st.now = [this] { return t; };
    st.sleep = [this](Duration d) { t += d; };
    return st;
  }
  Duration elapsed() const { return t - TimePoint{}; }

  Error Create(const platform::ServiceConfig&) override { return Error("not here"); }
  Error ChangeConfig(const platform::ServiceConfig&) override { return Error("not here"); }
  Result<platform::ServiceConfig> QueryConfig(std::string_view name) override {
    return platform::ServiceConfig{.name = std::string(name)};
  }
  Result<platform::ServiceStatus> Query(std::string_view name) override {
    if (name != product::ServiceName() || deleted) return Unexpected(Error("no such service"));
    if (stops_at && elapsed() >= *stops_at) {
      return platform::ServiceStatus{.state = platform::kServiceStopped};
    }
    return platform::ServiceStatus{
        .state = platform::kServiceRunning, .controls_accepted = platform::kAcceptStop, .pid = pid};
  }
  Error Start(std::string_view, const std::vector<std::string>&) override {
    return Error("not here");
  }
  Result<platform::ServiceStatus> Control(std::string_view, std::uint32_t control) override {
    stops_asked += control == platform::kControlStop;
    return platform::ServiceStatus{.state = platform::kServiceStopPending};
  }
  Error Delete(std::string_view) override {
    deleted = true;
    return {};
  }
  Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
};

// A process that stands for the service's program.
platform::ProcessPtr serviceProcess() {
  platform::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"60"};
  o.end_with_owner = true;
  auto p = platform::StartProcess(o);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(ServiceStopTimings, OnAnInjectedClockUninstallEndsTheProcessAfterEightSeconds) {
  fixtures::TempRoot root;
  ASSERT_FALSE(platform::SetElevatedForTests(true));
  product::UseV2();
  auto proc = serviceProcess();
  ASSERT_TRUE(proc);
  TimedManager scm;
  scm.pid = static_cast<std::uint32_t>(proc->Pid());
  EXPECT_FALSE(ServiceUninstall(scm, scm.timings()));
  EXPECT_EQ(scm.stops_asked, 1);
  EXPECT_TRUE(scm.deleted);
  auto st = proc->WaitFor(5s);
  ASSERT_TRUE(st) << "the service's process was not ended";
  EXPECT_GE(scm.elapsed(), 8s);
  EXPECT_LT(scm.elapsed(), 9s);
  product::UseClassic();
  ASSERT_FALSE(platform::SetElevatedForTests(false));
}

TEST(ServiceStopTimings, OnAnInjectedClockStopWaitsTwentySecondsThenGivesUp) {
  fixtures::TempRoot root;
  ASSERT_FALSE(platform::SetElevatedForTests(true));
  product::UseV2();
  struct Case {
    std::optional<Duration> stops_at;
    std::string error;
  } cases[] = {{std::nullopt, "service did not stop in time"}, {5s, ""}};
  for (const Case& c : cases) {
    TimedManager scm;
    scm.pid = 4242;
    scm.stops_at = c.stops_at;
    Error e = ServiceStop(scm, scm.timings());
    EXPECT_EQ(e ? e.Message() : "", c.error);
    EXPECT_EQ(scm.stops_asked, 1);
    EXPECT_FALSE(scm.deleted);
    if (c.stops_at) {
      EXPECT_GE(scm.elapsed(), *c.stops_at);
      EXPECT_LT(scm.elapsed(), *c.stops_at + 1s);
    } else {
      EXPECT_GE(scm.elapsed(), 20s);
      EXPECT_LT(scm.elapsed(), 21s);
    }
  }
  product::UseClassic();
  ASSERT_FALSE(platform::SetElevatedForTests(false));
}

}  // namespace
}  // namespace qel::setup
