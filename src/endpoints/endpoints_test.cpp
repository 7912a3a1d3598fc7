#include "endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/environment.h"
#include "fixtures/http_server.h"
#include "netutil/policy.h"

namespace qel::endpoints {
namespace {

TEST(Endpoints, TrustTest) {
  struct Case {
    const char* url;
    bool trusted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},
      {"ws://localhost", true},
      {"https://ctl.example.com", true},
      {" wss://ctl.example.com/x ", true},
      {"http://ctl.example.com", false},
      {"https://203.0.113.5", false},
      {"https://[2001:db8::1]", false},
      {"not a url", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TrustedDial(c.url), c.trusted) << c.url;
  EXPECT_FALSE(TrustedDial(netutil::LegacyServerURLs()[1]));
}

TEST(Endpoints, FromListCandidatesAndHealthPath) {
  Bundle b = FromList({"", " https://a.example/ ", "https://b.example", "https://a.example"}, "");
  EXPECT_EQ(b.Primary, "https://a.example");
  EXPECT_EQ(b.Fallbacks.size(), 2u);
  EXPECT_EQ(b.Candidates(), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(b.healthPath(), "/ready");
  b.HealthPath = " healthz ";
  EXPECT_EQ(b.healthPath(), "/healthz");
}

TEST(Endpoints, TrustedSubset) {
  Bundle b{.Version = 3,
           .Primary = "http://public.example",
           .Fallbacks = {"https://one.example/", "http://two.example", "https://one.example",
                         netutil::LegacyServerURLs()[1]},
           .HealthPath = "/x"};
  Bundle t = Trusted(b);
  EXPECT_EQ(t.Primary, "");
  EXPECT_EQ(t.Fallbacks, (std::vector<std::string>{"https://one.example", "https://one.example"}));
  EXPECT_EQ(t.Candidates().front(), "https://one.example");
  EXPECT_EQ(t.Version, 3);
  EXPECT_EQ(t.HealthPath, "/x");
  b.Primary = netutil::LegacyServerURLs()[0];
  EXPECT_EQ(Trusted(b).Primary, netutil::DefaultServerURL());
}

class EndpointServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fixtures::HTTPServer::Start();
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
  }
  fixtures::TempRoot root_;
  std::unique_ptr<fixtures::HTTPServer> srv_;
};

TEST_F(EndpointServer, ProbeReadyThenHealth) {
  srv_->Handle("/ready", [](const auto&) { return fixtures::ServerResponse{.status = 503}; });
  srv_->Handle("/health", [](const auto&) { return fixtures::ServerResponse{.status = 204}; });
  EXPECT_TRUE(Probe(Context(), srv_->URL() + "/", "/ready", false).ok);
  auto r = Probe(Context(), srv_->URL(), "/other", false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "404 Not Found");
  EXPECT_EQ(Probe(Context(), " ", "", false).error, "empty url");
}

TEST_F(EndpointServer, SelectPrefersWorkingStickyElseCandidate) {
  srv_->Handle("/ready", [](const auto&) { return fixtures::ServerResponse{}; });
  std::string dead = "http://127.0.0.1:1";
  Bundle b = FromList({dead, srv_->URL()}, "/ready");
  auto s = SelectWorking(Context(), dead, false, false, b);
  EXPECT_EQ(s.chosen, srv_->URL());
  EXPECT_FALSE(s.from_sticky);
  s = SelectWorking(Context(), srv_->URL() + "/", false, false, FromList({dead}, ""));
  EXPECT_EQ(s.chosen, srv_->URL());
  EXPECT_TRUE(s.from_sticky);
  s = SelectWorking(Context(), "", false, false, FromList({dead}, ""));
  EXPECT_EQ(s.chosen, dead);
  EXPECT_TRUE(SelectWorking(Context(), "", false, false, Bundle{}).chosen.empty());
}

TEST_F(EndpointServer, FetchBundle) {
  std::atomic<int> status{200};
  srv_->Handle("/api/endpoints", [&](const auto&) {
    return fixtures::ServerResponse{
        .status = status.load(),
        .body = R"({"Version":2,"PRIMARY":"https://p.example","fallbacks":["https://f.example"]})"};
  });
  auto b = FetchBundle(Context(), srv_->URL() + "/", false);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Version, 2);
  EXPECT_EQ(b->Primary, "https://p.example");
  EXPECT_EQ(b->HealthPath, "/ready");
  status = 502;
  auto bad = FetchBundle(Context(), srv_->URL(), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "endpoints: 502 Bad Gateway");
}

}  // namespace
}  // namespace qel::endpoints
