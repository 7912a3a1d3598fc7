// Helpers of the RDP tests: a bounded wait for a condition and a stand-in Remote Desktop client.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fileutil.h"

namespace qel::session {

// Polls f every 10 ms until it holds or limit has passed; its last answer.
template <class F>
bool eventually(F&& f, Duration limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A shell script for mstsc.exe: copies an RDP file it is given to copy-<pid>.rdp, logs
// "<pid> <args>" to runs.log beside itself and runs until exit-<pid> appears, its folder goes or
// 30 s have passed. It keeps none of the test's output streams open.
inline constexpr std::string_view kStandInClient = R"(#!/bin/sh
exec </dev/null >/dev/null 2>&1
d=$(dirname "$0")
[ -f "$1" ] && cp "$1" "$d/copy-$$.rdp"
echo "$$ $*" >> "$d/runs.log"
i=0
while [ -d "$d" ] && [ ! -f "$d/exit-$$" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
)";

// The stand-in client placed as mstsc.exe in a folder; going out of scope, it ends every client
// that ran from there (asked through its exit file, killed when it has not gone within 5 s), so
// that none outlives the test. Declare it after the test root that holds the folder.
class standInClients {
 public:
  standInClients() = default;
  standInClients(const standInClients&) = delete;
  standInClients& operator=(const standInClients&) = delete;
  ~standInClients() { EndAll(); }

  Error Install(const std::filesystem::path& dir) {
    dir_ = dir;
    return WriteFileAtomic(dir / "mstsc.exe", kStandInClient, 0755);
  }
  // The pids of the clients started so far, in order.
  std::vector<int> Pids() const {
    std::vector<int> out;
    std::ifstream in(dir_ / "runs.log");
    for (std::string l; std::getline(in, l);) out.push_back(std::atoi(l.c_str()));
    return out;
  }
  void EndAll() {
    if (dir_.empty()) return;
    auto pids = Pids();
    for (int pid : pids)
      (void)WriteFileAtomic(dir_ / ("exit-" + std::to_string(pid)), std::string_view("x"));
    for (int pid : pids) {
      if (pid <= 0) continue;
      if (!eventually([&] { return !running(pid); }, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
    }
    dir_.clear();
  }

 private:
  // Whether the pid is still a stand-in that has not ended (an ended child that its parent has
  // not reaped yet counts as gone).
  static bool running(int pid) {
    // A process that ends meanwhile fails the read (ESRCH): it counts as gone.
    std::string line = ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
    if (line.empty()) return false;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z')
      return false;
    std::string args =
        ReadFileLimited("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16).value_or("");
    return args.find("mstsc.exe") != std::string::npos;
  }

  std::filesystem::path dir_;
};

}  // namespace qel::session
