#include "platform/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/knownfolders.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(DataProtect, RoundTripsInEachScopeAndKeepsTheKeyPrivate) {
  testing::TempRoot root;
  for (auto scope : {ProtectScope::kCurrentUser, ProtectScope::kLocalMachine}) {
    for (std::string_view text : {"", "пароль \"1\"\n", "x"}) {
      auto blob = ProtectData(B(text), "psw", scope);
      ASSERT_TRUE(blob) << blob.error().Message();
      if (text.size() > 4) {
        EXPECT_EQ(
            std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()).find(text),
            std::string_view::npos);
      }
      auto back = UnprotectData(*blob, scope);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, B(text));
    }
  }
  for (auto [folder, name] : {std::pair{KnownFolder::kRoamingAppData, "qel-user.key"},
                              std::pair{KnownFolder::kProgramData, "qel-machine.key"}}) {
    auto p = *KnownFolderPath(folder) / "Microsoft" / "Protect" / name;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    EXPECT_EQ(st.st_size, 32);
  }
}

TEST(DataProtect, ABlobOpensOnlyWhereAndAsItWasSealed) {
  Bytes blob;
  {
    testing::TempRoot root;
    auto b = ProtectData(B("secret"), "", ProtectScope::kCurrentUser);
    ASSERT_TRUE(b) << b.error().Message();
    blob = *b;
    EXPECT_FALSE(UnprotectData(blob, ProtectScope::kLocalMachine));  // other scope
    for (std::size_t i :
         {std::size_t{0}, std::size_t{4}, std::size_t{5}, blob.size() / 2, blob.size() - 1}) {
      Bytes bad = blob;
      bad[i] ^= 1;
      auto r = UnprotectData(bad);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().Message(), "dataprotect: the data cannot be opened");
    }
    Bytes cut(blob.begin(), blob.begin() + 10);
    EXPECT_FALSE(UnprotectData(cut));
  }
  // Another user or machine: another key (and none at all until that one seals something).
  testing::TempRoot other;
  auto r = UnprotectData(blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dataprotect: the data cannot be opened");
  ASSERT_TRUE(ProtectData(B("mine"), ""));
  EXPECT_FALSE(UnprotectData(blob));
}

}  // namespace
}  // namespace qel::platform
