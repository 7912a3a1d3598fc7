// Waiting on a 32-bit word until another thread changes it and wakes its waiters (Linux: futex;
// Windows: WaitOnAddress / WakeByAddressAll). Used by the condition variable and parker of
// sync.h; not a public interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace qel::detail {

// Sleeps while word holds value, until woken or (with deadline, on the monotonic clock that
// steady_clock reads) the time passes; false on the time-out.
bool WaitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t value, const TimePoint* deadline);
// Wakes up to n threads waiting on word.
void WakeWord(std::atomic<std::uint32_t>& word, int n);

}  // namespace qel::detail
