#include "hostconsent/invites.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "platform/temproot_testutil.h"

namespace qel::hostconsent {
namespace {

namespace fs = std::filesystem;

TEST(ClaimInvite, OncePerIDUntilTheMarkerIsADayOld) {
  platform::testing::TempRoot root;
  fs::path cfg = root.path() / "config";
  fs::create_directories(cfg);
  const WallTime now = std::chrono::system_clock::now();
  EXPECT_TRUE(ClaimInvitePrompt(cfg, " inv-1 ", now));
  EXPECT_FALSE(ClaimInvitePrompt(cfg, "inv-1", now));
  EXPECT_TRUE(ClaimInvitePrompt(cfg, "inv-2", now));
  fs::path marker = cfg / "ui" / "claimed-invites" / "inv-1.claimed";
  auto text = ReadFileLimited(marker, 100);
  ASSERT_TRUE(text);
  EXPECT_TRUE(ParseRFC3339(*text)) << *text;

  // 23 hours old: still claimed; 25 hours old: claimed again and rewritten.
  fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(23));
  EXPECT_FALSE(ClaimInvitePrompt(cfg, "inv-1", now));
  fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(25));
  EXPECT_TRUE(ClaimInvitePrompt(cfg, "inv-1", now));
  EXPECT_FALSE(ClaimInvitePrompt(cfg, "inv-1", now));

  for (const char* bad : {"", "  ", "a/b", "a\\b", "c:x", "..", "."}) {
    EXPECT_FALSE(ClaimInvitePrompt(cfg, bad, now)) << bad;
  }
}

}  // namespace
}  // namespace qel::hostconsent
