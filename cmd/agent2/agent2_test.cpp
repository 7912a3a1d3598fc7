#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent2/entry.h"
#include "agent2/tasks/agenttest_testutil.h"
#include "desktop/config/agent.h"
#include "product/build.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

void writeConfig(const config::AgentConfig& c) {
  ASSERT_FALSE(config::SaveAgent(c));
}

TEST_F(AgentTest, TokenAndServerFromConfig) {
  EXPECT_EQ(loadTokenServerFromConfig("http://localhost:8080", "").server, "http://localhost:8080");
  writeConfig({.server = "https://cfg.example",
               .token = "file-token",
               .active_url = "https://active.example"});
  struct Case {
    std::string server, token, want_server, want_token;
  };
  const Case cases[] = {
      {"http://localhost:8080", "", "https://active.example", "file-token"},
      {"", "flag", "https://active.example", "flag"},
      {"https://explicit.example", "", "https://explicit.example", "file-token"},
  };
  for (const auto& c : cases) {
    auto ts = loadTokenServerFromConfig(c.server, c.token);
    EXPECT_EQ(ts.server, c.want_server) << c.server;
    EXPECT_EQ(ts.token, c.want_token) << c.server;
  }
  writeConfig({.server = "https://cfg.example", .token = "t"});
  EXPECT_EQ(loadTokenServerFromConfig("", "").server, "https://cfg.example");
}

TEST_F(AgentTest, VersionJSONKeyOrder) {
  // A build that knows its commit still prints only these keys: the commit goes to the log.
  product::SetBuildCommit("abc1234");
  auto j = nlohmann::ordered_json::parse(versionJSON());
  product::SetBuildCommit("");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "features", "gateway", "log", "updater"}));
  EXPECT_TRUE(j["features"].get<std::string>().ends_with(",screen_h264,gateway2"));
  EXPECT_EQ(j["log"], (product::ConfigDir() / "agent.log").string());
}

}  // namespace
}  // namespace qel::agent2
