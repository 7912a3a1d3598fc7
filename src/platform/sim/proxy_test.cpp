#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/sim/proxyfile.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

TEST(ProxySettings, NothingConfiguredWithoutAFile) {
  testing::TempRoot root;
  EXPECT_EQ(*IEProxyConfigForCurrentUser(), IEProxyConfig{});
  auto def = DefaultProxyConfiguration();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->access_type, kProxyAccessNoProxy);
}

TEST(ProxySettings, WrittenRecordsReadBackAndNullFails) {
  testing::TempRoot root;
  ProxySettings s;
  s.current_user = IEProxyConfig{true, "http://wpad/proxy.pac", "http=a:1", "<local>"};
  s.default_config = WinHTTPProxyInfo{kProxyAccessNamedProxy, "b:2", "*.corp"};
  ASSERT_FALSE(WriteProxySettings(s));
  EXPECT_EQ(ProxySettingsFile().parent_path().parent_path(), root.path() / "Windows");
  EXPECT_EQ(*IEProxyConfigForCurrentUser(), *s.current_user);
  EXPECT_EQ(*DefaultProxyConfiguration(), *s.default_config);
  s.current_user.reset();
  ASSERT_FALSE(WriteProxySettings(s));
  auto failed = IEProxyConfigForCurrentUser();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "WinHttpGetIEProxyConfigForCurrentUser: the operation failed");
  EXPECT_TRUE(DefaultProxyConfiguration());
  std::ofstream(ProxySettingsFile()) << "{not json";
  EXPECT_FALSE(DefaultProxyConfiguration());
}

}  // namespace
}  // namespace qel::platform
