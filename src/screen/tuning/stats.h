// Per-stream statistics behind MsgStreamStats: sums over an interval of at least 5 s.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace qel::screen {

// One report, each figure rounded to two decimals.
struct streamMetrics {
  double FPS = 0, Mbps = 0, AvgFrameKB = 0, CaptureMS = 0, ResizeMS = 0, EncodeMS = 0, SendMS = 0;
  bool operator==(const streamMetrics&) const = default;
};

// streamStats: used by the encode loop alone.
class streamStats {
 public:
  explicit streamStats(TimePoint now) : started_(now) {}
  // One frame sent: its payload bytes and the time each step took.
  void Add(std::int64_t bytes, Duration capture, Duration resize, Duration encode, Duration send);
  // The metrics of the interval and a new interval from now; none before 5 s or without frames.
  std::optional<streamMetrics> Report(TimePoint now);

 private:
  TimePoint started_;
  std::int64_t frames_ = 0, bytes_ = 0;
  Duration capture_{}, resize_{}, encode_{}, send_{};
};

inline streamStats newStreamStats(TimePoint now) {
  return streamStats(now);
}

}  // namespace qel::screen
