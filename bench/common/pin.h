// Thread placement for benchmarks: pin a thread to processors, and tell where threads may run
// and did run (affinity masks, sched_getcpu and /proc), so that a figure comes with its placement.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::bench {

// The processors the calling thread may run on, in ascending order.
inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// Pins the calling thread to cpus (threads and processes it starts later inherit the mask);
// false when the kernel refuses.
inline bool PinThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return !cpus.empty() && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Processors as a comma list: "10,11".
inline std::string CpuList(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s.empty() ? "?" : s;
}

// Runs fn on a new thread pinned to cpus and waits for it, so that whatever threads fn starts
// inherit that placement.
template <class Fn>
void RunPinned(const std::vector<int>& cpus, Fn&& fn) {
  std::thread t([&] {
    PinThread(cpus);
    fn();
  });
  t.join();
}

// The processors a thread was seen on: Note() from that thread after each unit of work (a vDSO
// call), Text() from any thread.
class RanOn {
 public:
  void Note() {
    int c = sched_getcpu();
    if (c >= 0 && c < 64) seen_.fetch_or(std::uint64_t{1} << c, std::memory_order_relaxed);
  }
  std::string Text() const {
    std::vector<int> cpus;
    const std::uint64_t m = seen_.load(std::memory_order_relaxed);
    for (int c = 0; c < 64; ++c) {
      if (m & (std::uint64_t{1} << c)) cpus.push_back(c);
    }
    return CpuList(cpus);
  }

 private:
  std::atomic<std::uint64_t> seen_{0};
};

// The thread ids of a process (0: this one).
inline std::vector<pid_t> TaskIds(pid_t pid = 0) {
  std::vector<pid_t> ids;
  std::error_code ec;
  const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    ids.push_back(static_cast<pid_t>(std::atol(e.path().filename().c_str())));
  }
  return ids;
}

// Where one thread may run (its Cpus_allowed_list) and the processor it ran on last: "10 (last
// 10)"; pid 0 is this process.
inline std::string TaskPlace(pid_t tid, pid_t pid = 0) {
  const std::string base = (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) +
                           "/task/" + std::to_string(tid);
  std::string allowed = "?", line;
  std::ifstream status(base + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      std::istringstream(line.substr(18)) >> allowed;
      break;
    }
  }
  // Field 39 of stat, counted from the state (field 3) after the command's closing parenthesis.
  std::ifstream statf(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
  std::string last = "?";
  if (auto p = stat.rfind(')'); p != std::string::npos) {
    std::istringstream fields(stat.substr(p + 1));
    std::string f;
    for (int i = 3; i <= 39 && fields >> f; ++i) {
      if (i == 39) last = f;
    }
  }
  return allowed + " (last " + last + ")";
}

// Context switches of one thread so far (voluntary and forced); pid 0 is this process.
inline long TaskSwitches(pid_t tid, pid_t pid = 0) {
  const std::string base = (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) +
                           "/task/" + std::to_string(tid);
  std::ifstream status(base + "/status");
  std::string line;
  long n = 0;
  while (std::getline(status, line)) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      n += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return n;
}

// Processor time of one thread so far in milliseconds (the first field of its schedstat), -1
// when unknown; pid 0 is this process.
inline double TaskCpuMs(pid_t tid, pid_t pid = 0) {
  const std::string base = (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) +
                           "/task/" + std::to_string(tid);
  std::ifstream f(base + "/schedstat");
  long long ns = -1;
  if (!(f >> ns)) return -1;
  return static_cast<double>(ns) / 1e6;
}

}  // namespace qel::bench
