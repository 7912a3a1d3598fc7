#include "agent2/usage_testutil.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace qel::agent2 {

ProcUsage Usage(int pid) {
  ProcUsage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> u.threads;
    if (key == "VmRSS:") in >> u.rss_kib;
    in.ignore(1 << 20, '\n');
  }
  return u;
}

UsageWatch::UsageWatch(int pid)
    : task_([this, pid](std::stop_token st) {
        while (!st.stop_requested()) {
          ProcUsage u = Usage(pid);
          {
            std::lock_guard lk(mu_);
            peak_.threads = std::max(peak_.threads, u.threads);
            peak_.rss_kib = std::max(peak_.rss_kib, u.rss_kib);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

ProcUsage UsageWatch::Peak() {
  std::lock_guard lk(mu_);
  return peak_;
}

void WaitThreadsSettled(int pid) {
  long last = Usage(pid).threads;
  int same = 0;
  for (int i = 0; i < 250 && same < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long now = Usage(pid).threads;
    same = now == last ? same + 1 : 0;
    last = now;
  }
}

long WaitThreadsAtMost(int pid, long threads, Duration within) {
  long now = Usage(pid).threads;
  for (int i = 0; i < within / std::chrono::milliseconds(50) && now > threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = Usage(pid).threads;
  }
  return now;
}

}  // namespace qel::agent2
