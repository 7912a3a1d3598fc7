// The capture thread's pace on a still screen: while the encode loop's still gate would only skip
// unchanged frames, a source that wakes its waiter on a new picture is left waiting for one
// instead of being read on every tick (internal to the host package).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace qel::screen {

// The longest wait of the capture thread on a still screen: desktop switches, status changes and
// a newly chosen window are seen within it.
inline constexpr Duration stillPassGap = std::chrono::milliseconds(250);

// The encode loop's quiet time, noted by the encode loop and read by the capture thread.
class stillQuiet {
 public:
  using steady = std::chrono::steady_clock;

  // The encode loop after its still gate decided: quiet is how long the gate will only skip
  // unchanged frames (zero: the next frame counts).
  void Note(Duration quiet);
  // When the next pass of a capture thread whose source wakes it on a new picture is due: next,
  // or, while the encode loop is quiet, the end of the quiet time, at most stillPassGap from
  // now. lastChanged: the start of the last pass that handed on a change (a quiet time noted
  // before it speaks of an older picture).
  steady::time_point PassDue(steady::time_point next,
                             std::optional<steady::time_point> lastChanged) const;

 private:
  // Until when, and since when (steady clock, ns since its epoch; 0: not quiet).
  std::atomic<std::int64_t> until_{0}, since_{0};
};

}  // namespace qel::screen
