#include "platform/e2e_testutil.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace qel::platform::testing {

namespace {

// The state letter of /proc/<pid>/stat, or 0 when the process is not there.
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

template <class Pred>
bool WaitUntil(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace

std::filesystem::path ChildProgram() {
  auto exe = ExecutablePath();
  return exe ? exe->parent_path() / "platform_e2e_child" : "platform_e2e_child";
}

std::string ReadToEnd(const PipeReaderPtr& r) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = r->Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::string ReadLine(const PipeReaderPtr& r) {
  std::string out;
  std::uint8_t c;
  for (;;) {
    auto n = r->Read(MutableByteView(&c, 1));
    if (!n || c == '\n') return out;
    out += static_cast<char>(c);
  }
}

bool Running(pid_t pid) {
  char s = ProcState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

bool WaitEnded(pid_t pid) {
  return WaitUntil([&] {
    char s = ProcState(pid);
    return s == 0 || s == 'Z' || s == 'X';
  });
}

bool WaitReaped(pid_t pid) {
  return WaitUntil([&] { return ProcState(pid) == 0; });
}

}  // namespace qel::platform::testing
