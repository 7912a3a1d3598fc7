#include "netutil/proxy.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "fixtures/environment.h"
#include "netutil/hooks.h"
#include "platform/proxy.h"
#include "platform/sim/proxyfile.h"

namespace qel::netutil {
namespace {

std::string Text(const std::optional<URL>& u) {
  return u ? u->String() : "<none>";
}

URL U(std::string_view s) {
  return *ParseURL(s);
}

TEST(ParseProxyList, Table) {
  struct Case {
    std::string list, want;
  } cases[] = {
      {"", "<none>"},
      {" ; ; ", "<none>"},
      {"http=a.example:1;https=b.example:2", "http://b.example:2"},
      {"https=b.example:2;http=a.example:1", "http://b.example:2"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {" socks=s.example:1080 ", "socks5://s.example:1080"},
      {"socks5h=s.example:1080;ftp=f.example:21", "socks5://s.example:1080"},
      {"http=a.example:1;http=c.example:3", "http://c.example:3"},
      {"ftp=f.example:21;plain.example:8080", "http://f.example:21"},
      {"HTTPS = B.example:2", "http://B.example:2"},
      {"https://secure.example:8443", "http://secure.example:8443"},
      {"http=", "<none>"},
      {"http=[::1", "<none>"},
      // An entry that names no host is passed over, as a URL without a host is.
      {"https=/p;http=a.example:1", "http://a.example:1"},
      {"//", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(parseProxyList(c.list)), c.want) << c.list;
}

TEST(NormalizeProxy, Schemes) {
  EXPECT_EQ(Text(normalizeProxy(U("HTTPS://p.example:1"))), "http://p.example:1");
  EXPECT_EQ(Text(normalizeProxy(U("socks5h://p.example:1"))), "socks5://p.example:1");
  EXPECT_EQ(Text(normalizeProxy(U("socks://p.example:1"))), "socks5://p.example:1");
  EXPECT_EQ(Text(normalizeProxy(U("//p.example:1"))), "http://p.example:1");
  EXPECT_EQ(Text(normalizeProxy(U("ftp://p.example:1"))), "ftp://p.example:1");
  EXPECT_EQ(Text(normalizeProxy(U("proxy:3128"))), "<none>");
  EXPECT_EQ(Text(normalizeProxy(std::nullopt)), "<none>");
}

// Clears every proxy setting of the process for one test and restores the hooks afterwards.
class ProxyEnv : public ::testing::Test {
 protected:
  ProxyEnv() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}) {
      env_.Set(n, std::nullopt);
    }
    hooks::ResetEnvProxy();
    saved_platform_ = hooks::SetPlatformProxy([this] { return platform_; });
  }
  ~ProxyEnv() override {
    hooks::SetPlatformProxy(saved_platform_);
    hooks::ResetEnvProxy();
  }
  void SetEnv(const std::string& n, const std::string& v) {
    env_.Set(n, v);
    hooks::ResetEnvProxy();
  }
  std::string Lookup(std::string_view target) {
    auto r = AgentProxy(U(target));
    if (!r) return "error: " + r.error().Message();
    return Text(*r);
  }

  fixtures::EnvOverride env_;
  hooks::PlatformProxy platform_;
  hooks::PlatformProxyFn saved_platform_;
};

TEST_F(ProxyEnv, LoopbackTargetsNeverUseAProxy) {
  platform_.proxy = U("http://corp.example:8080");
  SetEnv("HTTPS_PROXY", "http://env.example:1");
  SetEnv("ALL_PROXY", "http://all.example:1");
  for (auto t : {"https://localhost/", "http://LOCALHOST:8080/", "https://127.0.0.1:9/",
                 "wss://[::1]:443/ws"}) {
    EXPECT_EQ(Lookup(t), "<none>") << t;
  }
  EXPECT_EQ(Lookup("https://server.example/"), "http://corp.example:8080");
}

TEST_F(ProxyEnv, EnvironmentBySchemeWithNoProxy) {
  SetEnv("HTTPS_PROXY", "https://secure-proxy.example:8443");
  SetEnv("http_proxy", "plain-proxy.example:3128");
  SetEnv("NO_PROXY", "internal.example, .corp.example,10.0.0.0/8,192.168.1.5:8443");
  EXPECT_EQ(Lookup("https://server.example/"), "http://secure-proxy.example:8443");
  EXPECT_EQ(Lookup("wss://server.example/ws"), "http://secure-proxy.example:8443");
  EXPECT_EQ(Lookup("http://server.example/"), "http://plain-proxy.example:3128");
  EXPECT_EQ(Lookup("https://internal.example/"), "<none>");
  EXPECT_EQ(Lookup("https://a.internal.example/"), "<none>");
  EXPECT_EQ(Lookup("https://x.corp.example/"), "<none>");
  EXPECT_EQ(Lookup("https://corp.example/"), "http://secure-proxy.example:8443");
  EXPECT_EQ(Lookup("https://10.1.2.3/"), "<none>");
  EXPECT_EQ(Lookup("https://192.168.1.5:8443/"), "<none>");
  EXPECT_EQ(Lookup("https://192.168.1.5/"), "http://secure-proxy.example:8443");
}

TEST_F(ProxyEnv, EnvironmentIsReadOncePerProcess) {
  SetEnv("HTTPS_PROXY", "http://first.example:1");
  EXPECT_EQ(Lookup("https://server.example/"), "http://first.example:1");
  env_.Set("HTTPS_PROXY", "http://second.example:2");  // no reset: the first reading stays
  EXPECT_EQ(Lookup("https://server.example/"), "http://first.example:1");
}

TEST_F(ProxyEnv, AllProxyIsReadEachTimeAndNormalised) {
  EXPECT_EQ(Lookup("https://server.example/"), "<none>");
  env_.Set("all_proxy", " socks5h://socks.example:1080 ");
  EXPECT_EQ(Lookup("https://server.example/"), "socks5://socks.example:1080");
  env_.Set("ALL_PROXY", "http://[bad");
  EXPECT_EQ(Lookup("https://server.example/"), "error: parse \"http://[bad\": missing ']' in host");
  env_.Set("ALL_PROXY", "proxy:3128");  // parses, but has no host
  EXPECT_EQ(Lookup("https://server.example/"), "<none>");
}

TEST_F(ProxyEnv, AutoconfigOnlyIsLoggedOnceAndDialsDirectly) {
  auto out = std::make_shared<BytesWriter>();
  Logger saved = DefaultLogger();
  SetDefaultLogger(Logger(out, LoggerOptions{LogFormat::kText}));
  platform_.pac_only = true;
  EXPECT_EQ(Lookup("https://server.example/"), "<none>");
  EXPECT_EQ(Lookup("https://server.example/"), "<none>");
  SetDefaultLogger(saved);
  std::string log = std::string(AsString(out->data()));
  const std::string msg = "proxy autoconfig has no explicit address; dialing directly";
  // Once per process (no other test of this program asks with an autoconfig-only setting).
  auto first = log.find(msg);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(msg, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("level=INFO"), std::string::npos) << log;
}

class WinHTTP : public ::testing::Test {
 protected:
  fixtures::TempRoot root_;
};

TEST_F(WinHTTP, CurrentUserListThenDefaultNamedProxy) {
  platform::ProxySettings s;
  s.current_user->proxy = "http=a.example:1;https=b.example:2";
  s.default_config->access_type = platform::kProxyAccessNamedProxy;
  s.default_config->proxy = "default.example:3128";
  ASSERT_FALSE(platform::WriteProxySettings(s));
  EXPECT_EQ(Text(hooks::WinHTTPProxy().proxy), "http://b.example:2");

  s.current_user->proxy.clear();
  s.current_user->auto_config_url = "http://wpad.example/proxy.pac";
  ASSERT_FALSE(platform::WriteProxySettings(s));
  auto r = hooks::WinHTTPProxy();
  EXPECT_EQ(Text(r.proxy), "http://default.example:3128");
  EXPECT_TRUE(r.pac_only);

  s.default_config->access_type = platform::kProxyAccessNoProxy;
  ASSERT_FALSE(platform::WriteProxySettings(s));
  r = hooks::WinHTTPProxy();
  EXPECT_EQ(Text(r.proxy), "<none>");
  EXPECT_TRUE(r.pac_only);
}

TEST_F(WinHTTP, FailingCallsCountAsNoProxy) {
  platform::ProxySettings s;
  s.current_user.reset();  // the per-user call fails
  s.default_config->access_type = platform::kProxyAccessNamedProxy;
  s.default_config->proxy = "socks=s.example:1080";
  ASSERT_FALSE(platform::WriteProxySettings(s));
  EXPECT_EQ(Text(hooks::WinHTTPProxy().proxy), "socks5://s.example:1080");
  s.default_config.reset();
  ASSERT_FALSE(platform::WriteProxySettings(s));
  auto r = hooks::WinHTTPProxy();
  EXPECT_EQ(Text(r.proxy), "<none>");
  EXPECT_FALSE(r.pac_only);
  // Nothing configured at all (no settings file).
  std::filesystem::remove(platform::ProxySettingsFile());
  EXPECT_EQ(Text(hooks::WinHTTPProxy().proxy), "<none>");
}

TEST(DetectConstrained, ProxyOrTunnelAdapterOnTheDefaultRoute) {
  using platform::Adapter;
  auto no_proxy = [](const URL*) { return Result<std::optional<URL>>(std::nullopt); };
  auto with_proxy = [](const URL*) { return Result<std::optional<URL>>(U("http://p:1")); };
  auto route = [](std::uint32_t index) {
    return [index] {
      platform::Route r;
      r.if_index = index;
      return Result<platform::Route>(r);
    };
  };
  auto adapters = [](std::vector<Adapter> list) {
    return [list] { return Result<std::vector<Adapter>>(list); };
  };
  std::vector<Adapter> list = {
      {1, 1, "lo", "lo", "Software Loopback Interface"},
      {7, 7, "eth0", "Ethernet", "Intel(R) Ethernet Connection"},
      {9, 0, "vpn", "Corp VPN", "Wintun Userspace Tunnel"},
      {0, 12, "v6only", "Office", "TAP-Windows Adapter V9"},
      {14, 14, "wg0", "wg0", "WireGuard Tunnel"},
      {15, 15, "Stuntman", "Stuntman", "Realtek PCIe"},
  };
  EXPECT_TRUE(hooks::DetectConstrained(with_proxy, route(7), adapters(list)));
  EXPECT_FALSE(hooks::DetectConstrained(no_proxy, route(7), adapters(list)));
  EXPECT_TRUE(hooks::DetectConstrained(no_proxy, route(9), adapters(list)));
  EXPECT_TRUE(hooks::DetectConstrained(no_proxy, route(12), adapters(list)));  // IPv6 index
  EXPECT_TRUE(hooks::DetectConstrained(no_proxy, route(14), adapters(list)));
  EXPECT_TRUE(
      hooks::DetectConstrained(no_proxy, route(15), adapters(list)));  // "stuntman" holds "tun"
  EXPECT_FALSE(hooks::DetectConstrained(no_proxy, route(0), adapters(list)));
  EXPECT_FALSE(hooks::DetectConstrained(no_proxy, route(99), adapters(list)));
  EXPECT_FALSE(hooks::DetectConstrained(
      no_proxy, [] { return Result<platform::Route>(Unexpected(Error("no route"))); },
      adapters(list)));
  EXPECT_FALSE(hooks::DetectConstrained(no_proxy, route(9), [] {
    return Result<std::vector<Adapter>>(Unexpected(Error("failed")));
  }));
}

TEST(ConstrainUDP, BothOffWhenConstrained) {
  bool constrained = false;
  auto saved = hooks::SetPathConstrained([&] { return constrained; });
  EXPECT_EQ(ConstrainUDP(true, false), std::make_pair(true, false));
  EXPECT_EQ(ConstrainUDP(false, true), std::make_pair(false, true));
  constrained = true;
  EXPECT_TRUE(PathConstrained());
  EXPECT_EQ(ConstrainUDP(true, true), std::make_pair(false, false));
  hooks::SetPathConstrained(saved);
}

}  // namespace
}  // namespace qel::netutil
