#include "screen/host/stillpace.h"

#include <algorithm>
#include <functional>

namespace qel::screen {

using steady = std::chrono::steady_clock;

std::uint64_t stillQuiet::Key(int quality, int fps, std::string_view codec) {
  std::uint64_t k = (std::uint64_t(std::uint32_t(quality)) << 32) ^ std::uint32_t(fps);
  return k ^ (std::hash<std::string_view>{}(codec)*0x9E3779B97F4A7C15ull);
}

void stillQuiet::Note(Duration quiet, std::uint64_t key) {
  std::lock_guard lk(mu_);
  if (quiet <= Duration::zero()) {
    quiet_ = false;
    return;
  }
  since_ = steady::now();
  until_ = since_ + std::chrono::duration_cast<steady::duration>(quiet);
  quiet_ = true;
  key_ = key;
}

steady::time_point stillQuiet::PassDue(steady::time_point next,
                                       std::optional<steady::time_point> lastChanged) const {
  std::lock_guard lk(mu_);
  if (!quiet_) return next;
  if (lastChanged && since_ <= *lastChanged) return next;
  // On the wake grid, with the program's other periodic wakes.
  auto latest = FirstTick(steady::now(), stillPassGap);
  return std::max(next, std::min(until_, latest));
}

bool stillQuiet::SkipsUnchanged(steady::time_point now,
                                std::optional<steady::time_point> lastChanged,
                                std::uint64_t key) const {
  std::lock_guard lk(mu_);
  // A picture taken just before the quiet ends is handed on: the gate's own clock may reach the
  // end first.
  if (!quiet_ || key != key_ || now + stillSkipMargin >= until_) return false;
  return !lastChanged || since_ > *lastChanged;
}

}  // namespace qel::screen
