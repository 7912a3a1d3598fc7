#include "screen/tuning/still.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::screen {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + std::chrono::hours(100);

// Runs unchanged frames every step after one changed frame at t0 and writes one letter per
// frame: E encode, S sharp, H refined H.264, '.' skip, 'n' skip with a note.
std::string run(stillGate& g, bool h264, int quality, int fps, Duration step, int frames,
                Duration last_send = 0ms, TimePoint start = t0) {
  std::string out;
  auto [a, note] = g.decide(true, h264, quality, fps, start, last_send);
  EXPECT_EQ(a, stillEncode);
  EXPECT_FALSE(note);
  for (int i = 1; i <= frames; ++i) {
    auto [act, n] = g.decide(false, h264, quality, fps, start + i * step, last_send);
    switch (act) {
      case stillEncode:
        out += 'E';
        break;
      case stillSharp:
        out += 'S';
        break;
      case stillSharpH264:
        out += 'H';
        break;
      case stillSkip:
        out += n ? 'n' : '.';
        break;
    }
  }
  return out;
}

TEST(StillGate, JPEG) {
  stillGate g;
  // 100 ms frames at quality 90: skips until 700 ms of stillness, one sharp version, then skips
  // with a note at most once a second (the sharp decision counts as one).
  EXPECT_EQ(run(g, false, 90, 10, 100ms, 30), "......S.........n.........n...");
  stillGate low;
  EXPECT_EQ(run(low, false, 80, 10, 100ms, 25), ".........n.........n.....");
  // A change re-arms the gate.
  EXPECT_EQ(run(g, false, 90, 10, 100ms, 8, 0ms, t0 + 10s), "......S.");
}

TEST(StillGate, FirstFrameCountsAsAChange) {
  stillGate g;
  auto [a, note] = g.decide(false, false, 90, 10, t0, 0ms);
  EXPECT_EQ(a, stillEncode);
  EXPECT_FALSE(note);
}

TEST(StillGate, H264) {
  // 24 fps: twelve unchanged frames are encoded, then one refinement once 400 ms have passed.
  stillGate g;
  EXPECT_EQ(run(g, true, 60, 24, 20ms, 22), "EEEEEEEEEEEE.......H..");
  stillGate low;
  EXPECT_EQ(run(low, true, 50, 24, 20ms, 22), "EEEEEEEEEEEE..........");
  // A last send slower than 100 ms holds the refinement back.
  stillGate slow;
  EXPECT_EQ(run(slow, true, 70, 24, 20ms, 22, 150ms), "EEEEEEEEEEEE..........");
  stillGate edge;
  EXPECT_EQ(run(edge, true, 70, 24, 20ms, 22, 100ms), "EEEEEEEEEEEE.......H..");
  // At low rates at least three frames converge.
  stillGate few;
  EXPECT_EQ(run(few, true, 70, 4, 250ms, 5), "EEEH.");
}

TEST(StillGate, BackOffAfterSlowSharpSends) {
  stillGate g;
  EXPECT_EQ(run(g, false, 90, 10, 100ms, 7), "......S");
  g.sharpDone(700ms, t0 + 700ms, false);  // slow: no sharp version for 30 s
  g.reset();                              // the back-off survives a reset
  EXPECT_EQ(run(g, false, 90, 10, 100ms, 10, 0ms, t0 + 5s), ".........n");
  EXPECT_EQ(run(g, false, 90, 10, 100ms, 8, 0ms, t0 + 31s), "......S.");
  g.sharpDone(600ms, t0 + 32s, false);  // not slower than 600 ms: nothing changes
  EXPECT_EQ(run(g, false, 90, 10, 100ms, 8, 0ms, t0 + 40s), "......S.");

  stillGate h;
  EXPECT_EQ(run(h, true, 70, 24, 40ms, 16), "EEEEEEEEEEEEH...");
  h.sharpDone(101ms, t0 + 1s, true);  // H.264 back-off: 5 s
  EXPECT_EQ(run(h, true, 70, 24, 40ms, 16, 0ms, t0 + 2s), "EEEEEEEEEEEE....");
  EXPECT_EQ(run(h, true, 70, 24, 40ms, 16, 0ms, t0 + 6s), "EEEEEEEEEEEEH...");
  h.sharpDone(100ms, t0 + 7s, true);  // not slower than 100 ms: no back-off
  EXPECT_EQ(run(h, true, 70, 24, 40ms, 16, 0ms, t0 + 8s), "EEEEEEEEEEEEH...");
}

// The quiet time after each decision: every unchanged frame before its end is a plain skip, and
// the first one at its end is acted on (a note or a sharp version), so a source that delivers
// frames only then changes nothing.
TEST(StillGate, QuietForEndsWhereTheGateActsAgain) {
  struct scenario {
    const char* name;
    bool h264;
    int quality, fps;
    Duration step;
    int frames;
    bool backedOff;  // a slow sharp send before the run
  };
  const scenario cases[] = {
      {"jpeg sharp", false, 90, 10, 100ms, 40, false},
      {"jpeg below sharp quality", false, 80, 20, 50ms, 60, false},
      {"jpeg backed off", false, 90, 10, 100ms, 40, true},
      {"h264 refine", true, 70, 24, 20ms, 120, false},
      {"h264 below refine quality", true, 50, 30, 33ms, 90, false},
      {"h264 backed off", true, 70, 24, 40ms, 200, true},
      {"h264 slow rate", true, 70, 4, 250ms, 12, false},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    stillGate g;
    TimePoint start = t0;
    if (c.backedOff) {
      run(g, c.h264, c.quality, c.fps, c.step, c.h264 ? c.fps : 8);
      g.sharpDone(c.h264 ? 150ms : 700ms, t0 + 1s, c.h264);
      start = t0 + 2s;
    }
    g.decide(true, c.h264, c.quality, c.fps, start, 0ms);
    int checked = 0;
    for (int i = 1; i <= c.frames; ++i) {
      TimePoint now = start + i * c.step;
      g.decide(false, c.h264, c.quality, c.fps, now, 0ms);
      Duration q = g.quietFor(c.h264, c.quality, c.fps, now);
      if (q <= 1ms) continue;
      ++checked;
      stillGate before = g, at = g;
      EXPECT_EQ(before.decide(false, c.h264, c.quality, c.fps, now + q - 1ms, 0ms),
                std::make_pair(stillSkip, false))
          << "frame " << i;
      EXPECT_NE(at.decide(false, c.h264, c.quality, c.fps, now + q, 0ms),
                std::make_pair(stillSkip, false))
          << "frame " << i;
    }
    EXPECT_GT(checked, 0);
  }
  // Without a change seen, and while H.264 frames converge, every frame counts.
  stillGate fresh;
  EXPECT_EQ(fresh.quietFor(true, 70, 24, t0), Duration::zero());
  stillGate h;
  h.decide(true, true, 70, 24, t0, 0ms);
  h.decide(false, true, 70, 24, t0 + 40ms, 0ms);
  EXPECT_EQ(h.quietFor(true, 70, 24, t0 + 40ms), Duration::zero());
}

}  // namespace
}  // namespace qel::screen
