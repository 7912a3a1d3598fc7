#include "screen/tuning/pace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screen/tuning/constants.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;

TEST(AdaptStreamQuality, Cases) {
  struct Case {
    const char* codec;
    int ceiling, current;
    double send;
    std::int64_t skipped;
    int fps, want;
  } cases[] = {
      {"jpeg", 78, 78, 85.0, 0, 24, 68},
      {"jpeg", 78, 70, 10.0, 0, 24, 75},
      {"jpeg", 78, 76, 10.0, 0, 24, 78},  // capped at the ceiling
      {"h264", 78, 50, 120.0, 0, 24, 45},
      {"h264", 78, 40, 0, 0, 24, 78},      // out-of-range current restarts at the ceiling
      {"h264", 30, 30, 120.0, 0, 24, 30},  // floor = ceiling
      {"jpeg", 78, 50, 45.0, 0, 24, 45},
      {"jpeg", 78, 50, 10.0, 2, 24, 45},  // two skipped frames
      {"jpeg", 78, 50, 10.0, 4, 24, 40},
      {"jpeg", 78, 50, 10.0, 1, 24, 50},  // a skip blocks the raise
      {"jpeg", 78, 22, 90.0, 0, 24, 20},
      {"jpeg", 78, 10, 20.0, 0, 24, 78},   // below 20 restarts at the ceiling
      {"jpeg", 120, 95, 5.0, 0, 24, 95},   // ceiling clamped to 95
      {"jpeg", 5, 40, 5.0, 0, 24, 20},     // ceiling clamped to 20
      {"h264", 78, 60, 20.0, 60, 24, 55},  // window 60: skipped 60 lowers
      {"h264", 78, 60, 20.0, 59, 24, 60},
      {"h264", 78, 60, 15.0, 0, 24, 65},
      {"h264", 78, 60, 10.0, 1, 0, 55},   // window at least 1
      {"H264", 78, 50, 10.0, 0, 24, 55},  // only "h264" exactly is H.264
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptStreamQuality(c.codec, c.ceiling, c.current, c.send, c.skipped, c.fps), c.want)
        << c.codec << " " << c.ceiling << " " << c.current << " " << c.send << " " << c.skipped;
  }
}

const TimePoint t0 = TimePoint{} + std::chrono::hours(10);

struct step {
  std::int64_t delta, max;
  double paint_fps;
  int want_fps, want_quality;
  bool changed;
};

void runSteps(paintPace& p, int floor, const std::vector<step>& steps) {
  TimePoint now = t0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    now += 1s;
    bool changed = p.note(s.delta, s.max, floor, now, s.paint_fps);
    EXPECT_EQ(p.fps, s.want_fps) << "step " << i;
    EXPECT_EQ(p.quality, s.want_quality) << "step " << i;
    EXPECT_EQ(changed, s.changed) << "step " << i;
  }
}

paintPace started(int fps, int quality) {
  paintPace p;
  p.init(fps, quality);
  p.warmStart();
  return p;
}

TEST(PaintPace, WarmUpBrakeAndRecovery) {
  paintPace p = started(24, 78);
  EXPECT_EQ(p.fps, 15);
  EXPECT_EQ(p.quality, 60);
  EXPECT_TRUE(p.warmup);
  runSteps(p, 20,
           {
               {20, 50, 0, 24, 68, true},   // calm: warm-up released with one quality step
               {50, 60, 0, 15, 68, true},   // brake from above 15
               {20, 50, 0, 15, 68, false},  // 15 is not below 15: calm 1
               {20, 50, 0, 24, 76, true},   // calm 2: user rate, +8
               {20, 50, 0, 24, 78, true},   // every further calm report: +8 up to the user's
               {20, 50, 0, 24, 78, false},
               {35, 50, 0, 24, 78, false},  // restless
               {-1, -1, 0, 24, 78, false},  // no delay keys
           });
}

TEST(PaintPace, StallAndFastSteps) {
  paintPace p = started(24, 78);
  runSteps(p, 20,
           {
               {320, 400, 0, 5, 60, true},  // stall
               {20, 50, 0, 10, 68, true},   // fast step
               {20, 50, 0, 15, 76, true},   // min(24, 15)
               {20, 50, 0, 15, 76, false},  // calm 1
               {20, 50, 0, 24, 78, true},   // calm 2
           });
}

TEST(PaintPace, BrakeSteps) {
  paintPace p = started(30, 70);
  p.warmup = false;
  p.fps = 30;
  runSteps(p, 20,
           {
               {10, 150, 0, 15, 60, true},  // a peak of 150 brakes
               {46, 10, 0, 10, 60, true},   // 11..15 brakes to 10
               {46, 10, 0, 10, 60, false},  // 10 or less stays
               {301, 10, 0, 5, 60, true},
           });
}

TEST(PaintPace, FloorAndPaintCap) {
  paintPace p = started(24, 78);
  p.quality = 30;
  // The H.264 floor of 45 raises the quality when the report is applied.
  p.note(35, 50, 45, t0, 0);
  EXPECT_EQ(p.quality, 45);
  // A floor above the user's quality is lowered to it.
  paintPace q = started(24, 40);
  q.note(35, 50, 45, t0, 0);
  EXPECT_EQ(q.quality, 40);

  // The cap: a viewer that paints clearly fewer frames than it was sent since its previous
  // report holds the rate at what it paints.
  struct Case {
    double paint;
    int want;
  } caps[] = {{7.2, 8},    {1.0, 2},   {0.2, 2},
              {30, 24},    {23.5, 24}, {std::numeric_limits<double>::infinity(), 24},
              {1e300, 24}, {19.3, 24}, {19.1, 20}};
  for (const auto& c : caps) {
    paintPace r = started(24, 78);
    r.warmup = false;
    r.fps = 24;
    r.note(35, 50, 20, t0, 0);
    for (int i = 0; i < 24; i++) r.frameSent();
    r.note(35, 50, 20, t0 + 1s, c.paint);  // restless: only the cap can change the rate
    EXPECT_DOUBLE_EQ(r.sentFPS, 24);
    EXPECT_EQ(r.fps, c.want) << c.paint;
  }
  // The first report has no interval of sent frames to compare with: it caps nothing.
  paintPace first = started(24, 78);
  first.warmup = false;
  first.fps = 24;
  for (int i = 0; i < 20; i++) first.frameSent();
  first.note(35, 50, 20, t0, 3);
  EXPECT_EQ(first.fps, 24);
  EXPECT_FALSE(first.paintShort);
  // A report without a paint rate keeps the last one and its verdict: the cap holds through
  // recovery.
  paintPace s = started(24, 78);
  s.note(20, 50, 20, t0, 0);
  for (int i = 0; i < 24; i++) s.frameSent();
  s.note(20, 50, 20, t0 + 1s, 7.2);
  EXPECT_EQ(s.fps, 8);
  for (int i = 0; i < 8; i++) s.frameSent();
  s.note(20, 50, 20, t0 + 2s, 0);
  EXPECT_EQ(s.paintFPS, 7.2);
  EXPECT_EQ(s.fps, 8);
  // A report without delays still records the time and paint rate.
  paintPace u = started(24, 78);
  EXPECT_FALSE(u.note(-1, -1, 20, t0 + 3s, 9));
  EXPECT_TRUE(u.seen);
  EXPECT_EQ(u.last, t0 + 3s);
  EXPECT_EQ(u.paintFPS, 9);
  EXPECT_EQ(u.fps, 15);
}

// The viewer's reports as a real session makes them: the first after 1 s and 3 painted frames
// (the key frame still on the line), then one every 5 s. frames(fps) is what the viewer paints of
// a stream sent at fps; the host's frames are counted as it writes them.
struct session {
  paintPace p;
  TimePoint now = t0;
  int report(int sent_fps, double seconds, double painted_fps, std::int64_t delta = 10,
             std::int64_t max_delta = 30) {
    for (int i = 0; i < static_cast<int>(sent_fps * seconds); i++) p.frameSent();
    now += std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    p.note(delta, max_delta, h264QualityFloor, now, painted_fps);
    return p.fps;
  }
};

TEST(PaintPace, PaintRateCapsOnlyAViewerThatFallsBehind) {
  // The latch: a first report of 3 fps, then a viewer that paints every frame it gets.
  session a;
  a.p = started(30, 70);
  int fps = a.report(15, 1, 3.0);
  EXPECT_EQ(fps, 30) << "the first report caps nothing: the warm-up ends at the user's rate";
  for (int i = 0; i < 3; i++) fps = a.report(fps, 5, fps);
  EXPECT_EQ(fps, 30) << "a viewer that keeps up never caps the rate";

  // A stream held at 3 fps (as the old cap left it) recovers once the viewer keeps up.
  session b;
  b.p = started(30, 70);
  b.p.warmup = false;
  b.p.fps = 3;
  b.p.paintFPS = 3;
  EXPECT_EQ(b.report(3, 1, 3.0), 5);
  std::vector<int> seen;
  for (int i = 0; i < 6 && b.p.fps < 30; i++) seen.push_back(b.report(b.p.fps, 5, b.p.fps));
  EXPECT_EQ(b.p.fps, 30);
  EXPECT_EQ(seen, (std::vector<int>{10, 15, 15, 30}));

  // A viewer that paints at most 10 fps holds the rate near what it paints; when it paints
  // every frame again the rate climbs back to the user's.
  session c;
  c.p = started(30, 70);
  c.report(15, 1, 3.0);
  EXPECT_EQ(c.report(30, 5, 10.0), 10);
  EXPECT_EQ(c.report(10, 5, 10.0), 15) << "it keeps up: recovery probes one step up";
  EXPECT_EQ(c.report(15, 5, 10.0), 10) << "short again at 15 sent";
  for (int i = 0; i < 6 && c.p.fps < 30; i++) c.report(c.p.fps, 5, c.p.fps);
  EXPECT_EQ(c.p.fps, 30);

  // A still screen sends few frames; the viewer paints them all: nothing is capped.
  session d;
  d.p = started(30, 70);
  d.report(15, 1, 3.0);
  EXPECT_EQ(d.report(2, 5, 2.0), 30);
  EXPECT_EQ(d.report(1, 5, 1.0), 30);
}

TEST(PaintPace, Expire) {
  paintPace p = started(24, 78);
  EXPECT_FALSE(p.expire(t0 + 100s)) << "no report seen";
  p.note(50, 60, 20, t0, 0);  // braked from 15 to 10
  EXPECT_FALSE(p.expire(t0 + 12s)) << "exactly 12 s changes nothing";
  EXPECT_EQ(p.fps, 10);
  EXPECT_TRUE(p.expire(t0 + 12s + 1ms));
  EXPECT_EQ(p.fps, 24);
  EXPECT_EQ(p.quality, 78);
  EXPECT_FALSE(p.seen);
  EXPECT_FALSE(p.expire(t0 + 30s)) << "nothing more until another report";
  // Lifted at the user's values already: seen is cleared, false is returned.
  paintPace q = started(24, 78);
  q.fps = 24;
  q.quality = 78;
  q.note(35, 50, 20, t0, 0);
  q.calm = 1;
  EXPECT_FALSE(q.expire(t0 + 13s));
  EXPECT_FALSE(q.seen);
  EXPECT_EQ(q.calm, 0);
}

TEST(PaintPace, SetUser) {
  paintPace p = started(24, 78);
  p.fps = 24;
  p.quality = 78;
  p.setUser(30, 85);  // at the user's values: follows
  EXPECT_EQ(p.fps, 30);
  EXPECT_EQ(p.quality, 85);
  p.fps = 10;  // braked
  p.setUser(20, 90);
  EXPECT_EQ(p.fps, 10);
  EXPECT_EQ(p.quality, 85);
  EXPECT_EQ(p.userFPS, 20);
  EXPECT_EQ(p.userQ, 90);
  p.setUser(8, 50);  // only lowered
  EXPECT_EQ(p.fps, 8);
  EXPECT_EQ(p.quality, 50);
}

TEST(PaintReports, Parsers) {
  struct Case {
    const char* text;
    std::int64_t delta, max;
    bool found;
  } deltas[] = {
      {"fps=24 delta_ms=20 max_delta_ms=50", 20, 50, true},
      {"delta_ms=20", 0, 0, false},
      {"max_delta_ms=50 other delta_ms=7", 7, 50, true},
      {"delta_ms=x max_delta_ms=5", 0, 0, false},             // an unreadable value is skipped
      {"delta_ms=1 delta_ms=3 max_delta_ms=+4", 3, 4, true},  // a later word wins
      {"delta_ms=-1 max_delta_ms=2", -1, 2, true},
      {"\tdelta_ms=5\n max_delta_ms=6=7", 5, 0, false},  // "6=7" is not an integer
      {"", 0, 0, false},
      {"delta_ms=99999999999999999999 max_delta_ms=1", 0, 0, false},
  };
  for (const auto& c : deltas) {
    paintDelta d = parsePaintDelta(c.text);
    EXPECT_EQ(d.found, c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(d.delta, c.delta) << c.text;
      EXPECT_EQ(d.maxDelta, c.max) << c.text;
    }
  }
  struct FCase {
    const char* text;
    double fps;
    bool found;
  } fpss[] = {
      {"fps=23.5 delta_ms=1", 23.5, true},
      {"fps=0 fps=5", 0, false},  // the first fps word decides
      {"fps=abc fps=5", 0, false},
      {"x=1 fps=1e1", 10, true},
      {"fps=-3", 0, false},
      {"fps=+7", 7, true},
      {"fps=nan", 0, false},
      {"fps=1e400", 0, false},
      {"delta_ms=3", 0, false},
  };
  for (const auto& c : fpss) {
    paintFPSValue v = parsePaintFPS(c.text);
    EXPECT_EQ(v.found, c.found) << c.text;
    if (c.found) {
      EXPECT_DOUBLE_EQ(v.fps, c.fps) << c.text;
    }
  }
  paintFPSValue inf = parsePaintFPS("fps=inf");
  EXPECT_TRUE(inf.found);
  EXPECT_TRUE(std::isinf(inf.fps));
}

}  // namespace
}  // namespace qel::screen
