// The capture thread's pace on a still screen: while the encode loop's still gate would only skip
// unchanged frames, a source that wakes its waiter on a new picture is left waiting for one
// instead of being read on every tick.
#include <algorithm>

#include "screen/host/stream.h"

namespace qel::screen {
namespace {

using steady = std::chrono::steady_clock;

std::int64_t steadyNanos(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void noteStillQuiet(hostStream& s, Duration quiet) {
  if (quiet <= Duration::zero()) {
    s.stillQuietUntil.store(0);
    return;
  }
  auto now = steady::now();
  s.stillQuietSince.store(steadyNanos(now));
  s.stillQuietUntil.store(steadyNanos(now + std::chrono::duration_cast<steady::duration>(quiet)));
}

steady::time_point stillPassDue(const hostStream& s, steady::time_point next,
                                std::optional<steady::time_point> lastChanged) {
  std::int64_t until = s.stillQuietUntil.load();
  if (until == 0) return next;
  if (lastChanged && s.stillQuietSince.load() <= steadyNanos(*lastChanged)) return next;
  auto due = steady::time_point(std::chrono::nanoseconds(until));
  auto latest = steady::now() + std::chrono::duration_cast<steady::duration>(stillPassGap);
  return std::max(next, std::min(due, latest));
}

}  // namespace qel::screen
