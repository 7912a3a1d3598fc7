#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent2/tasks/agenttest_testutil.h"
#include "agent2/tasks/logs.h"
#include "product/build.h"

namespace qel::agent2 {
namespace {

TEST_F(AgentTest, CrashLogStartLineAndTruncation) {
  auto path = agentLogPath("agent-crash.log");
  std::filesystem::create_directories(path.parent_path());
  for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}}) {
    { std::ofstream(path, std::ios::trunc) << std::string(size, 'z'); }
    routeCrashOutput("agent-crash.log", 3);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    bool truncated = size > 1048576;
    EXPECT_EQ(all.size() < size, truncated) << size;
    std::string line = all.substr(truncated ? 0 : size);
    EXPECT_EQ(line.rfind("=== start pid=", 0), 0u) << line;
    EXPECT_NE(line.find(" args=3\n"), std::string::npos) << line;
  }
}

TEST_F(AgentTest, CrashLogStartLineNamesTheBuildCommit) {
  auto path = agentLogPath("agent-crash.log");
  product::SetBuildCommit("abc1234");
  routeCrashOutput("agent-crash.log", 0);
  product::SetBuildCommit("");
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.rfind("=== start pid=", 0), 0u) << all;
  EXPECT_TRUE(all.ends_with(" args=0 commit=abc1234\n")) << all;
}

}  // namespace
}  // namespace qel::agent2
