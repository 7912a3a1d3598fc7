// The capture thread's pace on a still screen: while the encode loop's still gate would only skip
// unchanged frames, a source that wakes its waiter on a new picture is left waiting for one
// instead of being read on every tick; and the interval between changed pictures counts from the
// last picture that may have been sent as a change.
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

void noteUnchangedPass(hostStream& s, steady::time_point pass) {
  s.unchangedPass.store(steadyNanos(pass));
  s.paceWake.TrySend(true);
}

std::optional<steady::time_point> changePace::since(const hostStream& s) const {
  if (last_ && !spent_ && s.unchangedPass.load() == steadyNanos(*last_)) return sent_;
  return last_;
}

void changePace::handedOn(const hostStream& s, steady::time_point pass) {
  if (last_ && s.unchangedPass.load() == steadyNanos(*last_)) {
    spent_ = true;
  } else {
    sent_ = last_;
    spent_ = false;
  }
  last_ = pass;
}

changePace::waited changePace::waitUntil(hostStream& s, steady::time_point t) const {
  const auto from = since(s);
  for (;;) {
    auto left = t - steady::now();
    if (left <= Duration::zero()) return s.ctx.Done() ? waited::ended : waited::reached;
    bool woke = false, ended = false;
    Select()
        .Recv(s.paceWake, [&](std::optional<bool>) { woke = true; })
        .Done(s.ctx, [&] { ended = true; })
        .Timeout(std::chrono::duration_cast<Duration>(left))
        .Run();
    if (ended) return waited::ended;
    // A wake-up left from an earlier note changes nothing: the wait goes on.
    if (woke && since(s) != from) return waited::moved;
  }
}

}  // namespace qel::screen
