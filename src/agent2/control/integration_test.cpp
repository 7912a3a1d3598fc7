#include "agent2/control/integration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/http_server.h"

namespace qel::agent2 {
namespace {

using agentstatus::Report;

Report config(std::string kind, std::optional<bool> enabled, std::string base) {
  Report r;
  r.Type = std::string(agentstatus::kIntegrationConfig);
  r.Kind = std::move(kind);
  r.Enabled = enabled;
  r.BaseURL = std::move(base);
  return r;
}

Report call(std::string kind, std::string url) {
  Report r;
  r.Type = std::string(agentstatus::kIntegrationCall);
  r.RequestID = "r1";
  r.Kind = std::move(kind);
  r.HTTPMethod = "GET";
  r.URL = std::move(url);
  return r;
}

class IntegrationGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearIntegrationGrants();
    auto s = fixtures::HTTPServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Handle("/b/counterparty", [](const fixtures::ServerRequest&) {
      // Not UTF-8: the result must still encode as valid JSON text.
      return fixtures::ServerResponse{.status = 404, .body = "\xff\xfeok"};
    });
    base_ = server_->URL() + "/b";
  }
  void TearDown() override { clearIntegrationGrants(); }
  std::unique_ptr<fixtures::HTTPServer> server_;
  std::string base_;
};

TEST_F(IntegrationGrantsTest, CallWithoutGrantIsRefused) {
  Report r = runIntegrationCall(call("onec", base_ + "/counterparty"));
  EXPECT_EQ(r.Type, "integration_result");
  EXPECT_EQ(r.RequestID, "r1");
  EXPECT_EQ(r.Kind, "onec");
  EXPECT_EQ(r.Error, "интеграция на этом компьютере выключена");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(IntegrationGrantsTest, GrantedCallReturnsStatusAndValidText) {
  applyIntegrationConfig(config("onec", true, base_));
  Report r = runIntegrationCall(call("onec", base_ + "/counterparty?inn=1"));
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.HTTPStatus, 404);
  auto json = nlohmann::json::parse(agentstatus::Encode(r));
  EXPECT_EQ(json.value("http_body", ""), "\uFFFD\uFFFDok");
  Report denied = runIntegrationCall(call("onec", base_ + "/secret"));
  EXPECT_EQ(denied.Error, "адрес интеграции не разрешён");
}

TEST_F(IntegrationGrantsTest, ConfigTable) {
  struct Case {
    Report cfg;
    std::string want_error;  // of a later onec call
  } cases[] = {
      {config("onec", true, base_), ""},
      {config("", false, ""), ""},  // no kind: nothing changes
      {config("onec", std::nullopt, base_), "интеграция на этом компьютере выключена"},
      {config("onec", true, base_), ""},
      {config("onec", true, ""), "интеграция на этом компьютере выключена"},
      {config("onec", true, base_), ""},
      {config("onec", false, base_), "интеграция на этом компьютере выключена"},
  };
  for (const auto& c : cases) {
    applyIntegrationConfig(c.cfg);
    EXPECT_EQ(runIntegrationCall(call("onec", base_ + "/counterparty")).Error, c.want_error)
        << c.cfg.Kind << " " << c.cfg.Enabled.value_or(false) << " " << c.cfg.BaseURL;
  }
  // A grant of another kind is stored but never passes the route check.
  applyIntegrationConfig(config("sap", true, base_));
  EXPECT_EQ(runIntegrationCall(call("sap", base_ + "/counterparty")).Error,
            "адрес интеграции не разрешён");
}

}  // namespace
}  // namespace qel::agent2
