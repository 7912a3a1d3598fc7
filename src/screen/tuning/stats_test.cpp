#include "screen/tuning/stats.h"

#include <gtest/gtest.h>

namespace qel::screen {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + std::chrono::hours(10);

TEST(StreamStats, Report) {
  streamStats s = newStreamStats(t0);
  EXPECT_FALSE(s.Report(t0 + 10s)) << "no frames";
  s.Add(100000, 3ms, 1500us, 10ms, 2ms);
  s.Add(50000, 4ms, 1ms, 12ms, 1001us);
  s.Add(50000, 5ms, 0ms, 11ms, 3ms);
  EXPECT_FALSE(s.Report(t0 + 4999ms)) << "under 5 s";
  auto m = s.Report(t0 + 6s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (streamMetrics{.FPS = 0.5,          // 3 / 6
                               .Mbps = 0.27,        // 8 x 200000 / 6 / 1e6 = 0.2667
                               .AvgFrameKB = 65.1,  // 200000 / 3 / 1024 = 65.104
                               .CaptureMS = 4,      // 12000 us / 3 / 1000
                               .ResizeMS = 0.83,    // 2500 / 3 / 1000 = 0.8333
                               .EncodeMS = 11,      //
                               .SendMS = 2}));      // 6001 / 3 / 1000 = 2.0003
  // A new interval starts at the report.
  EXPECT_FALSE(s.Report(t0 + 12s));
  s.Add(1024, 0ms, 0ms, 0ms, 0ms);
  EXPECT_FALSE(s.Report(t0 + 10s));
  auto n = s.Report(t0 + 11s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->FPS, 0.2);
  EXPECT_EQ(n->AvgFrameKB, 1);
}

TEST(StreamStats, RoundsHalfAwayFromZero) {
  streamStats s = newStreamStats(t0);
  s.Add(0, 1125us, 0ms, 0ms, 0ms);  // 1.125 ms: exactly half way
  s.Add(0, 1125us, 0ms, 0ms, 0ms);
  auto m = s.Report(t0 + 8s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FPS, 0.25);
  EXPECT_DOUBLE_EQ(m->CaptureMS, 1.13);
}

}  // namespace
}  // namespace qel::screen
