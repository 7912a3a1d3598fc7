#include "agentapi/agentapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/environment.h"
#include "fixtures/http_server.h"

namespace qel::agentapi {
namespace {

class AgentAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fixtures::HTTPServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Handle("/api/agent/", [this](const fixtures::ServerRequest&) {
      fixtures::ServerResponse r;
      r.status = status_;
      r.body = body_;
      return r;
    });
  }
  fixtures::TempRoot root_;
  fixtures::EnvOverride env_{"HTTP_PROXY", std::nullopt};
  std::unique_ptr<fixtures::HTTPServer> server_;
  int status_ = 200;
  std::string body_;
};

TEST_F(AgentAPITest, SendsRouteHeadersAndBody) {
  status_ = 204;
  ASSERT_FALSE(
      PostSupportViewResponse(Context(), server_->URL() + "//", "tok", " s1 ", false, "", false));
  ASSERT_FALSE(PostConsentResponse(Context(), server_->URL(), "tok", "s2", true, false));
  ASSERT_FALSE(PostInviteResponse(Context(), server_->URL(), "tok", "i1", false, false));
  ASSERT_FALSE(PostEndSession(Context(), server_->URL() + "/", "tok", "s3", false));
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/agent/support-view-response");
  EXPECT_EQ(reqs[0].body, R"({"session_id":"s1","accepted":false,"comment":""})");
  EXPECT_EQ(reqs[0].header.Get("X-Agent-Token"), "tok");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].path, "/api/agent/consent-response");
  EXPECT_EQ(reqs[1].body, R"({"session_id":"s2","accepted":true})");
  EXPECT_EQ(reqs[2].path, "/api/agent/invite-response");
  EXPECT_EQ(reqs[2].body, R"({"invite_id":"i1","accepted":false})");
  EXPECT_EQ(reqs[3].path, "/api/agent/end-session");
  EXPECT_EQ(reqs[3].body, R"({"session_id":"s3"})");
}

TEST_F(AgentAPITest, BlankIdsFailWithoutSending) {
  EXPECT_EQ(PostConsentResponse(Context(), server_->URL(), "t", "  ", true, false).Message(),
            "session id required");
  EXPECT_EQ(PostInviteResponse(Context(), server_->URL(), "t", "", true, false).Message(),
            "invite id required");
  EXPECT_EQ(PostEndSession(Context(), " ", "t", "s", false).Message(), "server url required");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(AgentAPITest, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  std::string long_body = R"({"error":"x",")" + std::string(5000, 'a') + R"(":1})";
  const Case cases[] = {
      {403, R"({"error":"device revoked"})", "device revoked"},
      {500, "oops", "consent response failed: 500 Internal Server Error"},
      {404, R"({"error":""})", "consent response failed: 404 Not Found"},
      {400, long_body, "consent response failed: 400 Bad Request"},
      {201, "", ""},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    body_ = c.body;
    Error err = PostConsentResponse(Context(), server_->URL(), "t", "s", true, false);
    EXPECT_EQ(err.Message(), c.want) << c.status;
  }
}

}  // namespace
}  // namespace qel::agentapi
