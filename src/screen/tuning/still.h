// The still gate: what to do with a frame when the screen has not changed.
#pragma once

#include <optional>
#include <utility>

#include "base/clock.h"

namespace qel::screen {

enum stillAction {
  stillEncode = 0,     // encode and send as usual
  stillSharp = 1,      // send a sharp JPEG version
  stillSharpH264 = 2,  // one refined H.264 frame
  stillSkip = 3,       // send nothing
};

// stillGate: one per stream, used by its encode loop only.
class stillGate {
 public:
  // The action for this frame, and whether a "held" note is due (at most once a second while
  // frames are skipped). last_send is the duration of the last send (0: none yet).
  std::pair<stillAction, bool> decide(bool changed, bool h264, int quality, int fps, TimePoint now,
                                      Duration last_send);
  // After a sharp version was sent: a slow send blocks further sharp versions for a while.
  void sharpDone(Duration send, TimePoint now, bool h264);
  // A new picture or a view reset: clears everything but the back-off.
  void reset();
  // How long from now every unchanged frame is only skipped, without a note: frames in that
  // time change nothing, so a source that can wait for changes need not deliver them. Zero when
  // the next unchanged frame may be acted on.
  Duration quietFor(bool h264, int quality, int fps, TimePoint now) const;

 private:
  std::optional<TimePoint> last_change_;  // none yet
  int repeats_ = 0;
  bool sharp_sent_ = false;
  TimePoint last_note_{};
  std::optional<TimePoint> backoff_until_;
};

}  // namespace qel::screen
