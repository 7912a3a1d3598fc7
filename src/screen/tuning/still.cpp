#include "screen/tuning/still.h"

#include <algorithm>

#include "screen/tuning/constants.h"

namespace qel::screen {

std::pair<stillAction, bool> stillGate::decide(bool changed, bool h264, int quality, int fps,
                                               TimePoint now, Duration last_send) {
  if (changed || !last_change_) {
    last_change_ = now;
    repeats_ = 0;
    sharp_sent_ = false;
    last_note_ = now;
    return {stillEncode, false};
  }
  bool backed_off = backoff_until_ && now < *backoff_until_;
  Duration still = now - *last_change_;
  if (h264) {
    int converge = std::max(3, fps / 2);
    if (repeats_ < converge) {
      ++repeats_;
      last_note_ = now;
      return {stillEncode, false};
    }
    if (!sharp_sent_ && quality >= stillH264SharpQuality && still >= stillH264SharpDelay &&
        !backed_off && (last_send == Duration::zero() || last_send <= stillH264SlowSend)) {
      sharp_sent_ = true;
      last_note_ = now;
      return {stillSharpH264, false};
    }
  } else if (!sharp_sent_ && quality >= stillSharpQuality && still >= stillSharpDelay &&
             !backed_off) {
    sharp_sent_ = true;
    last_note_ = now;
    return {stillSharp, false};
  }
  if (now - last_note_ < stillNoteGap) return {stillSkip, false};
  last_note_ = now;
  return {stillSkip, true};
}

void stillGate::sharpDone(Duration send, TimePoint now, bool h264) {
  if (h264) {
    if (send > stillH264SlowSend) backoff_until_ = now + stillH264Backoff;
  } else if (send > stillSharpSlowSend) {
    backoff_until_ = now + stillSharpBackoff;
  }
}

Duration stillGate::quietFor(bool h264, int quality, int fps, TimePoint now) const {
  if (!last_change_) return Duration::zero();
  if (h264 && repeats_ < std::max(3, fps / 2)) return Duration::zero();
  TimePoint due = last_note_ + stillNoteGap;
  // A sharp version still to come: due once its delay and any back-off have passed (the H.264
  // one also waits for a quick send, which only a sent frame changes; counted as due anyway).
  const bool sharpLeft =
      !sharp_sent_ && quality >= (h264 ? stillH264SharpQuality : stillSharpQuality);
  if (sharpLeft) {
    TimePoint sharp = *last_change_ + (h264 ? stillH264SharpDelay : stillSharpDelay);
    if (backoff_until_ && *backoff_until_ > sharp) sharp = *backoff_until_;
    due = std::min(due, sharp);
  }
  return due > now ? due - now : Duration::zero();
}

void stillGate::reset() {
  last_change_.reset();
  repeats_ = 0;
  sharp_sent_ = false;
  last_note_ = {};
}

}  // namespace qel::screen
