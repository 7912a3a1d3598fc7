#include "desktop/secret/secret.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/temproot_testutil.h"

namespace qel::secret {
namespace {

TEST(Secret, ProtectsAndOpensForTheSameUserOnly) {
  std::string sealed;
  {
    platform::testing::TempRoot root;
    EXPECT_EQ(*Protect(""), "");
    EXPECT_EQ(*Unprotect(""), "");
    auto p = Protect("пароль \"1\"");
    ASSERT_TRUE(p) << p.error().Message();
    sealed = *p;
    EXPECT_TRUE(Base64Decode(sealed));
    EXPECT_NE(*Protect("пароль \"1\""), sealed);  // fresh each time
    auto back = Unprotect(sealed);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, "пароль \"1\"");
    EXPECT_FALSE(Unprotect("not base64!"));
  }
  platform::testing::TempRoot elsewhere;  // another user's profile, another PC
  auto r = Unprotect(sealed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("CryptUnprotectData failed"), std::string::npos);
}

}  // namespace
}  // namespace qel::secret
