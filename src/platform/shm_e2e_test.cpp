#include "platform/shm.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/e2e_testutil.h"
#include "platform/process.h"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

std::string uniqueName(const char* what) {
  return std::string("Local\\QEL.E2E.") + what + "." + std::to_string(CurrentProcessId());
}

ProcessPtr startChild(std::vector<std::string> args) {
  ProcessOptions o;
  o.program = testing::ChildProgram().string();
  o.args = std::move(args);
  o.std_out = Stdio::Pipe();
  auto p = StartProcess(o);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// "1 12" -> {true, 12}
std::pair<bool, long> waitResult(const std::string& line) {
  long ms = -1;
  int set = -1;
  if (std::sscanf(line.c_str(), "%d %ld", &set, &ms) != 2) ADD_FAILURE() << "child said: " << line;
  return {set == 1, ms};
}

TEST(NamedEventAcrossProcesses, SetWakesAWaiterInAnotherProcessAndAutoResetIsTakenOnce) {
  auto ev = NamedEvent::Create(uniqueName("auto"), false, false);
  ASSERT_TRUE(ev) << ev.error().Message();
  // The first wait may last 5 s; a second one of 50 ms finds the event taken by the first.
  ProcessPtr child = startChild({"event-wait", uniqueName("auto"), "5000", "50"});
  ASSERT_TRUE(child);
  ASSERT_EQ(testing::ReadLine(child->Stdout()), "ready");
  std::this_thread::sleep_for(100ms);  // lets the child block in its wait
  (*ev)->Set();
  auto [set, ms] = waitResult(testing::ReadLine(child->Stdout()));
  EXPECT_TRUE(set);
  // Woken by the set, not by the end of its 5 s time-out.
  EXPECT_LT(ms, 2500);
  EXPECT_FALSE(waitResult(testing::ReadLine(child->Stdout())).first);
  EXPECT_TRUE(child->WaitFor(5s)->Success());
  // The child's set reaches our wait, and is taken by it.
  ProcessPtr setter = startChild({"event-set", uniqueName("auto")});
  ASSERT_TRUE(setter);
  EXPECT_EQ(testing::ReadLine(setter->Stdout()), "set");
  EXPECT_TRUE((*ev)->Wait(5s));
  EXPECT_FALSE((*ev)->Wait(0ms));
  (void)setter->WaitFor(5s);
}

TEST(NamedEventAcrossProcesses, ManualResetStaysSetUntilReset) {
  auto ev = NamedEvent::Create(uniqueName("manual"), true, true);
  ASSERT_TRUE(ev) << ev.error().Message();
  ProcessPtr child = startChild({"event-wait", uniqueName("manual"), "50", "50"});
  ASSERT_TRUE(child);
  ASSERT_EQ(testing::ReadLine(child->Stdout()), "ready");
  EXPECT_TRUE(waitResult(testing::ReadLine(child->Stdout())).first);
  EXPECT_TRUE(waitResult(testing::ReadLine(child->Stdout())).first);
  (void)child->WaitFor(5s);
  (*ev)->Reset();
  ProcessPtr after = startChild({"event-wait", uniqueName("manual"), "20"});
  ASSERT_TRUE(after);
  ASSERT_EQ(testing::ReadLine(after->Stdout()), "ready");
  EXPECT_FALSE(waitResult(testing::ReadLine(after->Stdout())).first);
  (void)after->WaitFor(5s);
}

TEST(NamedEventAcrossProcesses, GoneWithItsCreator) {
  std::string name = uniqueName("gone");
  {
    auto ev = NamedEvent::Create(name, false, false);
    ASSERT_TRUE(ev);
  }
  ProcessPtr child = startChild({"event-wait", name, "10"});
  ASSERT_TRUE(child);
  std::string line = testing::ReadLine(child->Stdout());
  EXPECT_EQ(line.rfind("error ", 0), 0u) << line;
  EXPECT_NE(line.find("not found"), std::string::npos) << line;
  (void)child->WaitFor(5s);
}

}  // namespace
}  // namespace qel::platform
