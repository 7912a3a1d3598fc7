// The capture thread's pace on a still screen: while the encode loop's still gate would only skip
// unchanged frames, a source that wakes its waiter on a new picture is left waiting for one
// instead of being read on every tick (internal to the host package).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace qel::screen {

// The longest wait of the capture thread on a still screen: desktop switches, status changes and
// a newly chosen window are seen within it.
inline constexpr Duration stillPassGap = std::chrono::milliseconds(250);

// How long before the end of a quiet time an unchanged picture is handed on all the same.
inline constexpr Duration stillSkipMargin = std::chrono::milliseconds(20);

// The encode loop's quiet time, noted by the encode loop and read by the capture thread.
class stillQuiet {
 public:
  using steady = std::chrono::steady_clock;

  // What the still gate's decisions depend on besides the picture: the quality, the frame rate
  // and the codec that the view settings give.
  static std::uint64_t Key(int quality, int fps, std::string_view codec);

  // The encode loop after its still gate decided: quiet is how long the gate will only skip
  // unchanged frames (zero: the next frame counts), for the settings of key.
  void Note(Duration quiet, std::uint64_t key = 0);
  // When the next pass of a capture thread whose source wakes it on a new picture is due: next,
  // or, while the encode loop is quiet, the end of the quiet time, at most stillPassGap from
  // now. lastChanged: the start of the last pass that handed on a change (a quiet time noted
  // before it speaks of an older picture).
  steady::time_point PassDue(steady::time_point next,
                             std::optional<steady::time_point> lastChanged) const;
  // Whether the still gate would skip an unchanged picture taken at now, under the settings of
  // key, without a note: the picture need not be handed on.
  bool SkipsUnchanged(steady::time_point now, std::optional<steady::time_point> lastChanged,
                      std::uint64_t key) const;

 private:
  mutable std::mutex mu_;
  // Until when, and since when (0: not quiet), and for which settings.
  steady::time_point until_{}, since_{};
  bool quiet_ = false;
  std::uint64_t key_ = 0;
};

}  // namespace qel::screen
