#include "screen/host/stillpace.h"

#include <gtest/gtest.h>

#include <thread>

namespace qel::screen {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST(StillQuiet, AnUnchangedPictureIsSkippedOnlyWithinTheQuietOfTheSameSettings) {
  const auto key = stillQuiet::Key(60, 20, "jpeg");
  struct row {
    const char* name;
    Duration quiet;
    std::uint64_t key;                // of the picture's settings
    Duration at;                      // the picture's time after the note
    std::optional<Duration> changed;  // the last changed pass, after the note
    bool skips;
  } rows[] = {
      {"within the quiet", 10s, key, 0s, std::nullopt, true},
      {"a change before the note", 10s, key, 0s, -1s, true},
      {"no quiet", 0s, key, 0s, std::nullopt, false},
      {"other quality", 10s, stillQuiet::Key(80, 20, "jpeg"), 0s, std::nullopt, false},
      {"other frame rate", 10s, stillQuiet::Key(60, 30, "jpeg"), 0s, std::nullopt, false},
      {"other codec", 10s, stillQuiet::Key(60, 20, "h264"), 0s, std::nullopt, false},
      {"at the end", 10s, key, 10s, std::nullopt, false},
      {"just before the end", 10s, key, 10s - stillSkipMargin / 2, std::nullopt, false},
      {"a change after the note", 10s, key, 0s, 1s, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stillQuiet q;
    auto t0 = steady::now();
    q.Note(r.quiet, key);
    std::optional<steady::time_point> changed;
    if (r.changed) changed = t0 + *r.changed;
    EXPECT_EQ(q.SkipsUnchanged(t0 + r.at, changed, r.key), r.skips);
  }
}

TEST(StillQuiet, ANoteThatEndsTheQuietEndsTheSkipping) {
  const auto key = stillQuiet::Key(60, 20, "jpeg");
  stillQuiet q;
  q.Note(10s, key);
  ASSERT_TRUE(q.SkipsUnchanged(steady::now(), std::nullopt, key));
  q.Note(Duration::zero(), key);
  EXPECT_FALSE(q.SkipsUnchanged(steady::now(), std::nullopt, key));
  // The next pass is then due at its tick.
  auto next = steady::now() + 50ms;
  EXPECT_EQ(q.PassDue(next, std::nullopt), next);
}

TEST(StillQuiet, AStillPassFallsOnTheWakeGridWithinItsGap) {
  const auto key = stillQuiet::Key(60, 20, "jpeg");
  stillQuiet q;
  q.Note(10s, key);
  for (int i = 0; i < 3; ++i) {
    auto before = steady::now();
    auto due = q.PassDue(before, std::nullopt);
    auto after = steady::now();
    EXPECT_EQ(due.time_since_epoch() % kWakeGrid, Duration::zero());
    EXPECT_GT(due, before + stillPassGap - kWakeGrid);
    EXPECT_LE(due, after + stillPassGap);
    std::this_thread::sleep_for(7ms);  // another phase of the grid
  }
}

}  // namespace
}  // namespace qel::screen
