#include "screen/host/stillpace.h"

#include <algorithm>

namespace qel::screen {
namespace {

using steady = std::chrono::steady_clock;

std::int64_t steadyNanos(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void stillQuiet::Note(Duration quiet) {
  if (quiet <= Duration::zero()) {
    until_.store(0);
    return;
  }
  auto now = steady::now();
  since_.store(steadyNanos(now));
  until_.store(steadyNanos(now + std::chrono::duration_cast<steady::duration>(quiet)));
}

steady::time_point stillQuiet::PassDue(steady::time_point next,
                                       std::optional<steady::time_point> lastChanged) const {
  std::int64_t until = until_.load();
  if (until == 0) return next;
  if (lastChanged && since_.load() <= steadyNanos(*lastChanged)) return next;
  auto due = steady::time_point(std::chrono::nanoseconds(until));
  auto latest = steady::now() + std::chrono::duration_cast<steady::duration>(stillPassGap);
  return std::max(next, std::min(due, latest));
}

}  // namespace qel::screen
