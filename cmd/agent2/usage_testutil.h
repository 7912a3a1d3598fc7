// Test helpers: the threads and resident memory of a running process, sampled from its status
// file, for the flood tests of the agent's control connections.
#pragma once

#include <mutex>
#include <thread>

#include "base/clock.h"

namespace qel::agent2 {

// Under the address sanitizer freed memory stays in its quarantine: resident memory says
// little about what the program holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRSSMeaningful = false;
#else
inline constexpr bool kRSSMeaningful = true;
#endif

// Threads and resident memory (KiB) of a process.
struct ProcUsage {
  long threads = 0;
  long rss_kib = 0;
};
ProcUsage Usage(int pid);

// Samples a process's usage until destroyed and keeps the peak.
class UsageWatch {
 public:
  explicit UsageWatch(int pid);
  ProcUsage Peak();

 private:
  std::mutex mu_;
  ProcUsage peak_;
  std::jthread task_;
};

// Waits (5 s at most) until the thread count has stayed the same for 300 ms.
void WaitThreadsSettled(int pid);
// Waits (at most within) until the process has at most threads threads; the count seen last.
long WaitThreadsAtMost(int pid, long threads, Duration within = std::chrono::seconds(20));

}  // namespace qel::agent2
