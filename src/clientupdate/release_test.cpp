#include "clientupdate/release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace qel::clientupdate {
namespace {

TEST(Release, Parse) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view date;
    std::uint64_t counter;
  } cases[] = {
      {"2026.10.08-q2", true, "2026.10.08", 2},
      {"2026.10.08-2", true, "2026.10.08", 2},
      {"2026.10.08-q0", true, "2026.10.08", 0},
      {"20261008.1-7", true, "20261008.1", 7},
      {"2026.10.08", false, "", 0},
      {"2026.10.8-q1", false, "", 0},
      {"2026..10.08-1", false, "", 0},
      {".026.10.08-1", false, "", 0},
      {"2026.10.08-q", false, "", 0},
      {"2026.10.08-qq1", false, "", 0},
      {"2026.10.08-1-2", false, "", 0},
      {"2026-10-08-1", false, "", 0},
      {"2026.10.08-+1", false, "", 0},
      {"abcd.10.08-1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parseRelease(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->date, c.date);
      EXPECT_EQ(r->counter, c.counter);
    }
  }
}

TEST(Release, NewerTable) {
  struct Case {
    std::string_view a, b;
    bool newer;
  } cases[] = {
      {"2026.10.08-q3", "2026.10.08-q2", true},
      {"2026.10.08-3", "2026.10.08-q3", false},
      {"2026.10.09-q0", "2026.10.08-q9", true},
      {"2026.10.08-q9", "2026.10.09-q0", false},
      {"", "2026.10.08-q2", false},
      {"  ", "", false},
      {"x", "", true},
      {"garbage", "2026.10.08-q2", false},
      {"2026.10.08-q2", "garbage", true},
      {" 2026.10.08-q2 ", "2026.10.08-q2", false},
      {"2026.10.08-q10", "2026.10.08-q9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Release, LocalVersionFile) {
  auto dir = std::filesystem::temp_directory_path() / ("qel_release_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(readLocalVersion(dir / "qel_ui.exe"), "");
  std::ofstream(dir / "release-version.txt") << "2026.10.08-q2\n";
  EXPECT_EQ(readLocalVersion(dir / "qel_ui.exe"), "2026.10.08-q2");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::clientupdate
