#include "agent2/usage_testutil.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

std::vector<int> ProcessTree(int pid) {
  std::vector<int> all{pid};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      int child = 0;
      while (in >> child) all.push_back(child);
    }
  }
  return all;
}

std::string MappedFiles(int pid, const std::string& part) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
      files.insert(line.substr(slash));
    }
  }
  std::string out;
  for (const auto& f : files) out += f + "\n";
  return out;
}

std::string CommandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::replace(all.begin(), all.end(), '\0', ' ');
  while (!all.empty() && all.back() == ' ') all.pop_back();
  return all;
}

}  // namespace qel::agent2
