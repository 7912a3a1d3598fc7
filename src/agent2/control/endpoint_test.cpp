#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent2/control/endpoint.h"
#include "agent2/tasks/agenttest_testutil.h"
#include "agent2/tunnel/tunnel.h"
#include "desktop/config/agent.h"
#include "fixtures/http_server.h"
#include "netutil/policy.h"

namespace qel::agent2 {
namespace {

void writeConfig(const config::AgentConfig& c) {
  ASSERT_FALSE(config::SaveAgent(c));
}

TEST_F(AgentTest, NetJoinAndCanonicalServer) {
  EXPECT_EQ(netJoin("::1", "3389"), "[::1]:3389");
  EXPECT_EQ(netJoin("localhost", "3389"), "localhost:3389");
  EXPECT_EQ(canonicalServer(" https://a.example// "), "https://a.example");
  EXPECT_EQ(canonicalServer(""), "");
  EXPECT_EQ(canonicalServer(netutil::LegacyServerURLs()[2]), netutil::DefaultServerURL());
}

TEST_F(AgentTest, ResolveEndpointStickyThenPrimaryAndSaves) {
  auto primary = fixtures::HTTPServer::Start();
  auto active = fixtures::HTTPServer::Start();
  ASSERT_TRUE(primary && active);
  for (auto* s : {primary->get(), active->get()}) {
    s->Handle("/ready", [](const auto&) { return fixtures::ServerResponse{.status = 204}; });
  }
  std::string p = (*primary)->URL(), a = (*active)->URL();
  (*active)->Handle("/api/endpoints", [&](const auto&) {
    return fixtures::ServerResponse{
        .body = nlohmann::json{{"primary", p}, {"fallbacks", {a, "http://public.example"}}}.dump()};
  });
  writeConfig({.server = p, .token = "t", .device_id = "d", .active_url = a});
  FakeClock clock;
  TimePoint reset = clock.Now();
  AgentEndpoint ep = resolveAgentEndpoint(Context(), log_, p, false, reset, clock);
  EXPECT_EQ(ep.http_base, a);
  EXPECT_EQ(ep.ws_base, "ws://" + a.substr(7));
  auto cfg = config::LoadAgent();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->active_url, a);
  EXPECT_EQ(cfg->servers, (std::vector<std::string>{p, a}));
  EXPECT_EQ(cfg->device_id, "d");
  clock.Advance(std::chrono::minutes(15));
  ep = resolveAgentEndpoint(Context(), log_, p, false, reset, clock);
  EXPECT_EQ(ep.http_base, p);
  EXPECT_EQ(reset, clock.Now());
  EXPECT_NE(out_->Text().find("msg=\"endpoint selected\" server=" + p), std::string::npos);
}

}  // namespace
}  // namespace qel::agent2
