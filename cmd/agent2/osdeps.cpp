#include "agent2/osdeps.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace qel::agent2 {
namespace {

int g_crash_fd = -1;

void writeBoth(const char* text, std::size_t n) {
  if (g_crash_fd >= 0) (void)!write(g_crash_fd, text, n);
  (void)!write(2, text, n);
}

void traceBoth() {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (g_crash_fd >= 0) backtrace_symbols_fd(frames, n, g_crash_fd);
  backtrace_symbols_fd(frames, n, 2);
}

void onFatal(int sig) {
  char line[64];
  int n = std::snprintf(line, sizeof(line), "fatal error: signal %d\n", sig);
  writeBoth(line, static_cast<std::size_t>(n));
  traceBoth();
  signal(sig, SIG_DFL);
  raise(sig);
}

void onTerminate() {
  std::string text = "fatal error: unhandled exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += ": ";
      text += ex.what();
    } catch (...) {
    }
  }
  text += "\n";
  writeBoth(text.data(), text.size());
  traceBoth();
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void setCrashOutput(int fd) {
  g_crash_fd = fd;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, onFatal);
  std::set_terminate(onTerminate);
}

Context signalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread([set, cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  return ctx;
}

std::string computerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

}  // namespace qel::agent2
