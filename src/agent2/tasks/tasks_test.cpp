#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent2/tasks/agenttest_testutil.h"
#include "agent2/tasks/tasks.h"

namespace qel::agent2 {
namespace {

TEST_F(AgentTest, TasksOfAKindStopAtTheirLimitAndAreJoined) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const std::size_t limit = taskLimit(TaskKind::kAlert);
  for (std::size_t i = 0; i < limit; ++i) {
    ASSERT_FALSE(goTask(TaskKind::kAlert, [&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }));
  }
  Error full = goTask(TaskKind::kAlert, [] {});
  EXPECT_EQ(full.Message(), "alert tasks at their limit of " + std::to_string(limit));
  // Another kind still starts.
  EXPECT_FALSE(goTask(TaskKind::kUpdate, [] {}));
  EXPECT_FALSE(waitTasks(std::chrono::milliseconds(20)));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitTasks(std::chrono::seconds(10)));
  EXPECT_EQ(runningTasks(), 0u);
  EXPECT_FALSE(goTask(TaskKind::kAlert, [] {}));
  EXPECT_TRUE(waitTasks(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qel::agent2
