#include "integration/integration.h"

#include <gtest/gtest.h>

#include "fixtures/http_server.h"

namespace qel::integration {
namespace {

TEST(Allows, Table) {
  const Grant g{"onec", "http://127.0.0.1:8080/base/hs/api/"};
  const std::string b = "http://127.0.0.1:8080/base/hs/api";
  struct Case {
    std::string method, url;
    bool allowed;
  } cases[] = {
      {"GET", b + "/counterparty", true},
      {"GET", b + "/counterparty?inn=7701&q=abc&q=", true},
      {"GET", b + "/counterparty?inn=1&x=2", false},
      {"GET", b + "/counterparty/", false},
      {"POST", b + "/counterparty", true},
      {"POST", b + "/counterparty?", true},  // an empty query text after "?" is no query
      {"POST", b + "/counterparty?a", false},
      {"POST", b + "/invoice?id=5", false},
      {"POST", b + "/invoice", true},
      {"POST", b + "/act", true},
      {"POST", b + "/organization", false},
      {"GET", b + "/organization", true},
      {"GET", b + "/organization?q=x", true},
      {"GET", b + "/organization?inn=1", false},
      {"GET", b + "/invoice?id=5&pdf=1", true},
      {"GET", b + "/invoice?id=5", true},
      {"GET", b + "/act?id=5&pdf=", true},
      {"GET", b + "/invoice?id=5&pdf=2", false},
      {"GET", b + "/invoice?pdf=1", false},
      {"GET", b + "/invoice?id=&id=5", false},
      {"GET", b + "/invoice?id=5&x=1", false},
      {"GET", b + "/invoice?id=5&pdf=1&pdf=2", true},  // only the first pdf value counts
      {"GET", b + "/invoice?id=%zz", false},           // a query that does not decode
      {"GET", b + "/other", false},
      {"GET", b + "/Counterparty", false},
      {"GET", "http://127.0.0.1:8080/counterparty", false},
      {"GET", "http://127.0.0.1:8080/base/hs/api%2Fcounterparty", false},
      {"get", b + "/counterparty", false},
      {"PUT", b + "/counterparty", false},
      {"DELETE", b + "/counterparty", false},
      {"GET", "HTTP://127.0.0.1:8080/base/hs/api/counterparty", true},
      {"GET", "http://LOCALHOST:8080/base/hs/api/counterparty", false},
      {"GET", "https://127.0.0.1:8080/base/hs/api/counterparty", false},
      {"GET", "http://127.0.0.1:8081/base/hs/api/counterparty", false},
      {"GET", "http://127.0.0.1/base/hs/api/counterparty", false},
      {"GET", "http://u:p@127.0.0.1:8080/base/hs/api/counterparty", false},
      {"GET", b + "/counterparty#top", false},
      {"GET", b + "/counterparty#", false},
      {"GET", "/base/hs/api/counterparty", false},
      {"GET", "http://127.0.0.1:8080/base/hs/api/../api/counterparty", false},
      {"GET", "", false},
  };
  for (const auto& c : cases) {
    Error err = g.Allows(c.method, c.url);
    EXPECT_EQ(!err, c.allowed) << c.method << " " << c.url;
    if (err) {
      EXPECT_EQ(err.Message(), "адрес интеграции не разрешён");
    }
  }
}

TEST(Allows, HostCaseAndGrantChecks) {
  EXPECT_FALSE(
      Grant({"onec", "http://Srv.Local:80/b"}).Allows("GET", "http://srv.local:80/b/act?id=1"));
  struct Case {
    Grant grant;
    bool allowed;
  } grants[] = {
      {{"onec", "http://127.0.0.1:9/b"}, true},
      {{"onec", "http://127.0.0.1:9/b/"}, true},
      {{"onec", "http://127.0.0.1:9/b//"}, true},
      {{"OneC", "http://127.0.0.1:9/b"}, false},
      {{"sap", "http://127.0.0.1:9/b"}, false},
      {{"onec", "   "}, false},
      {{"onec", "ftp://127.0.0.1:9/b"}, false},
      {{"onec", "http://user@127.0.0.1:9/b"}, false},
      {{"onec", "http:///b"}, false},
      {{"onec", "::bad"}, false},
  };
  for (const auto& c : grants) {
    EXPECT_EQ(!c.grant.Allows("GET", "http://127.0.0.1:9/b/counterparty"), c.allowed)
        << c.grant.Kind << " " << c.grant.BaseURL;
  }
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fixtures::HTTPServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    grant_ = {"onec", server_->URL() + "/base/hs/api"};
  }
  std::string url(const std::string& route) { return grant_.BaseURL + route; }
  std::unique_ptr<fixtures::HTTPServer> server_;
  Grant grant_;
};

TEST_F(ExecuteTest, SendsHeadersAndBodyAtTheLimit) {
  server_->Handle("/base/hs/api/counterparty", [](const fixtures::ServerRequest& r) {
    fixtures::ServerResponse out;
    out.status = 201;
    out.body = std::to_string(r.body.size());
    return out;
  });
  std::string body(kMaxRequestBody, 'x');
  auto r = Execute(Context(), grant_, "POST", url("/counterparty"), "Basic abc", body);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "65536");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Basic abc");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json");

  body.push_back('x');
  auto over = Execute(Context(), grant_, "POST", url("/counterparty"), "", body);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "адрес интеграции не разрешён");
  EXPECT_EQ(server_->Requests().size(), 1u);  // never sent
}

TEST_F(ExecuteTest, GetWithoutBodyOrAuthorizationSendsNeither) {
  server_->Handle("/base/hs/api/organization", [](const fixtures::ServerRequest&) {
    return fixtures::ServerResponse{.status = 500, .body = "oops"};
  });
  auto r = Execute(Context(), grant_, "GET", url("/organization?q=%D0%B0"), "", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "oops");
  auto req = server_->Requests().at(0);
  EXPECT_FALSE(req.header.Has("Authorization"));
  EXPECT_FALSE(req.header.Has("Content-Type"));
  EXPECT_EQ(req.raw_query, "q=%D0%B0");
}

TEST_F(ExecuteTest, LineBreakInAuthorizationIsDenied) {
  for (std::string auth : {"a\rb", "a\nX-Evil: 1"}) {
    auto r = Execute(Context(), grant_, "GET", url("/counterparty"), auth, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "адрес интеграции не разрешён");
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ExecuteTest, LongReplyIsCutAtFourMiB) {
  server_->Handle("/base/hs/api/act", [](const fixtures::ServerRequest&) {
    fixtures::ServerResponse out;
    out.status = 200;
    out.body.assign(5 << 20, 'a');
    out.body[(4 << 20) - 1] = 'z';
    return out;
  });
  auto r = Execute(Context(), grant_, "GET", url("/act?id=7&pdf=1"), "", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), 4u << 20);
  EXPECT_EQ(r->body.back(), 'z');
}

TEST_F(ExecuteTest, RedirectIsPassedBackNotFollowed) {
  server_->Handle("/base/hs/api/invoice", [this](const fixtures::ServerRequest&) {
    fixtures::ServerResponse out;
    out.status = 302;
    out.header.Set("Location", server_->URL() + "/elsewhere");
    out.body = "moved";
    return out;
  });
  server_->Handle("/elsewhere", [](const fixtures::ServerRequest&) {
    return fixtures::ServerResponse{.status = 200, .body = "followed"};
  });
  auto r = Execute(Context(), grant_, "GET", url("/invoice?id=1"), "", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(ExecuteTest, UnreachableServiceAndDeniedRoute) {
  std::string base = server_->URL();
  server_.reset();  // the port now refuses connections
  auto r = Execute(Context(), {"onec", base}, "GET", base + "/counterparty", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "не удалось связаться с 1С");
  auto d = Execute(Context(), {"onec", base}, "GET", base + "/secret", "", "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "адрес интеграции не разрешён");
}

}  // namespace
}  // namespace qel::integration
