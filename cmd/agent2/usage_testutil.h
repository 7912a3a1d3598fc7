// Test helpers: the threads and resident memory of a running process, sampled from its status
// file, for the flood tests of the agent's control connections.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The process and every process under it, from the children files of its threads.
std::vector<int> ProcessTree(int pid);
// The mapped files of a process whose path holds part, one a line (empty when none).
std::string MappedFiles(int pid, const std::string& part);
// The command line of a process, its arguments joined by spaces.
std::string CommandLine(int pid);

}  // namespace qel::agent2
