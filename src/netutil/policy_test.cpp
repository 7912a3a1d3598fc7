#include "netutil/policy.h"

#include <gtest/gtest.h>

#include "fixtures/environment.h"
#include "netutil/url.h"

namespace qel::netutil {
namespace {

TEST(ValidateServerURL, Table) {
  struct Case {
    std::string url;
    bool insecure;
    std::string error;  // "" accepted
  } cases[] = {
      {"", false, "server URL is required"},
      {"   ", false, "server URL is required"},
      {"HTTPS://Example.COM/", false, ""},
      {"  https://example.com  ", false, ""},
      {"ftp://example.com", false, "unsupported server URL scheme \"ftp\""},
      {"FTP://example.com", false, "unsupported server URL scheme \"FTP\""},
      {"example.com", false, "unsupported server URL scheme \"\""},
      {"https://", false, "server URL host is required"},
      {"https:///path", false, "server URL host is required"},
      {"http://[::1", false, "invalid server URL: parse \"http://[::1\": missing ']' in host"},
      {"http://host:port", false,
       "invalid server URL: parse \"http://host:port\": invalid port \":port\" after host"},
      {"http://localhost", false, ""},
      {"http://LOCALHOST:8080/", false, ""},
      {"http://127.0.0.1:9000", false, ""},
      {"http://127.200.3.4", false, ""},
      {"http://[::1]:80", false, ""},
      {"http://localhost.", false,
       "refusing insecure server URL http://localhost.; use https:// or set "
       "QEL_ALLOW_INSECURE=true / -allow-insecure"},
      {"  http://example.com ", false,
       "refusing insecure server URL http://example.com; use https:// or set "
       "QEL_ALLOW_INSECURE=true / -allow-insecure"},
      {"http://example.com", true, ""},
      {"http://10.0.0.1:8080", true, ""},
  };
  for (const auto& c : cases) {
    Error e = ValidateServerURL(c.url, c.insecure);
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.url;
  }
}

TEST(AllowInsecureFromEnv, Values) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{std::nullopt, false}, {"1", true},   {"true", true}, {" YES ", true},
               {"True", true},        {"on", false}, {"0", false},   {"", false}};
  for (const auto& c : cases) {
    fixtures::EnvOverride env("QEL_ALLOW_INSECURE", c.value);
    EXPECT_EQ(AllowInsecureFromEnv(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {{"", true},
               {"localhost", true},
               {" LocalHost ", true},
               {"127.0.0.1", true},
               {"127.255.255.254", true},
               {"::1", true},
               {"::ffff:127.0.0.1", true},
               {"localhost.", false},
               {"a.localhost", false},
               {"128.0.0.1", false},
               {"10.0.0.1", false},
               {"::2", false},
               {"example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(NeedsTLSSkipVerify, PlainHTTPToRemoteHostsOnly) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {{"http://example.com", true},     {" HTTP://example.com:8080/x ", true},
               {"http://10.1.2.3", true},        {"https://example.com", false},
               {"http://localhost:8080", false}, {"http://127.0.0.2", false},
               {"http://[::1]", false},          {"http://", false},
               {"http://[::1", false},           {"ws://example.com", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsTLSSkipVerify(c.url), c.want) << c.url;
    EXPECT_EQ(SuggestAllowInsecure(c.url), c.want) << c.url;
  }
}

TEST(ServerCandidates, DefaultReplacesEmptyLegacyAndDefault) {
  const std::string def = DefaultServerURL();
  auto legacy = LegacyServerURLs();
  ASSERT_EQ(legacy.size(), 3u);
  EXPECT_EQ(ServerCandidates(""), std::vector<std::string>{def});
  EXPECT_EQ(ServerCandidates("  "), std::vector<std::string>{def});
  for (const auto& l : legacy) {
    EXPECT_TRUE(IsLegacyServer(l));
    EXPECT_TRUE(IsLegacyServer(" " + l + "//"));
    EXPECT_EQ(ServerCandidates(l + "/"), std::vector<std::string>{def}) << l;
  }
  EXPECT_EQ(ServerCandidates(def + "/"), std::vector<std::string>{def});
  EXPECT_EQ(ServerCandidates(" https://other.example/base/ "),
            std::vector<std::string>{"https://other.example/base"});
  EXPECT_FALSE(IsLegacyServer(legacy[0] + "/path"));
  EXPECT_TRUE(sameServer(" https://a.example/ ", "https://a.example"));
  EXPECT_FALSE(sameServer("https://a.example", "http://a.example"));
}

TEST(IsTransportError, OnlyFailuresWithoutAnAnswer) {
  Error refused("dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(IsTransportError(Error()));
  EXPECT_TRUE(IsTransportError(MakeURLError("Get", "https://x/", refused)));
  EXPECT_TRUE(IsTransportError(Wrap(MakeURLError("Post", "https://x/", refused), "report")));
  EXPECT_TRUE(IsTransportError(MakeNetError(refused)));
  EXPECT_TRUE(IsTransportError(Wrap(ErrDeadlineExceeded, "read")));
  EXPECT_FALSE(IsTransportError(Error("server answered 500 Internal Server Error")));
  EXPECT_FALSE(IsTransportError(refused));  // a plain text error carries no network mark
  EXPECT_EQ(MakeURLError("Get", "https://x/", refused).Message(),
            "Get \"https://x/\": dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(IsTimeout(MakeURLError("Get", "u", ErrDeadlineExceeded)));
}

}  // namespace
}  // namespace qel::netutil
