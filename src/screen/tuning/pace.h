// Quality adaptation at each statistics report, and the paint pace that follows the viewer's
// paint reports (MsgPaintStats).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace qel::screen {

// The next quality from the mean send time per frame (ms) and the frames skipped over a report.
// H.264 stays within 45..ceiling, other codecs within 20..ceiling; the ceiling is clamped to
// 20..95.
int adaptStreamQuality(std::string_view codec, int ceiling, int current, double send_ms,
                       std::int64_t skipped, int target_fps);

// paintPace: the frame rate and quality in force for a stream, below the viewer's own request
// while its paint reports show delay. Callers hold the stream's lock.
struct paintPace {
  int userFPS = 0;          // frame rate the viewer asked for
  int userQ = 0;            // quality the viewer asked for
  int fps = 0;              // frame rate in force
  int quality = 0;          // quality in force
  int calm = 0;             // consecutive calm paint reports, 0..2
  TimePoint last{};         // time of the last paint report
  bool seen = false;        // a paint report arrived since the last expiry
  bool warmup = false;      // started below the user's values and not yet released
  double paintFPS = 0;      // the viewer's paint rate from its last report that gave one
  std::int64_t sent = 0;    // frames written to the viewer since the last paint report
  double sentFPS = 0;       // the rate they were written at over the last report's interval; 0 =
                            // not known (no report before it)
  bool paintShort = false;  // the last report's paint rate fell short of the rate sent

  // Both at the viewer's values.
  void init(int fps, int quality);
  // Caps a starting stream at 15 fps and quality 60.
  void warmStart();
  // A new MsgQuality: a pace at the user's values follows the new ones, a braked pace only
  // comes down to them.
  void setUser(int fps, int quality);
  // One frame written to the viewer.
  void frameSent() { ++sent; }
  // One paint report (delta -1, -1 when it had none); floor is the least quality (45 with
  // H.264, 20 otherwise). The paint rate caps the frame rate only while the viewer paints fewer
  // frames than it is sent; a viewer that keeps up lets the rate recover. True when fps or
  // quality changed.
  bool note(std::int64_t delta_ms, std::int64_t max_delta_ms, int floor, TimePoint now,
            double paint_fps);
  // More than 12 s without a report lifts the pace to the user's values; true when that changed
  // them.
  bool expire(TimePoint now);

 private:
  void recover();
  void measureSent(TimePoint now, double paint_fps);
  void clamp(int floor);
  void bumpQuality();
};

// delta_ms and max_delta_ms of a paint report's key=value words; found only when both are there.
struct paintDelta {
  std::int64_t delta = 0, maxDelta = 0;
  bool found = false;
};
paintDelta parsePaintDelta(std::string_view text);

// The report's fps word (the first one decides); found only when it reads as a number above 0.
struct paintFPSValue {
  double fps = 0;
  bool found = false;
};
paintFPSValue parsePaintFPS(std::string_view text);

}  // namespace qel::screen
