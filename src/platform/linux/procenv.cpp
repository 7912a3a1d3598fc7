#include "platform/procenv.h"

#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "base/fileutil.h"
#include "platform/knownfolders.h"

namespace qel::platform {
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

}  // namespace

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // The first frame is this function's own.
  for (int i = 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (!names) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
      continue;
    }
    std::string line = names[i];
    // "module(mangled+0x1f) [0x...]": the symbol is demangled when there is one.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && plain) line.replace(open + 1, plus - open - 1, plain);
      std::free(plain);
    }
    out += line;
  }
  std::free(names);
  return out;
}

namespace {

void onFatal(int sig) {
  char line[64];
  int n = std::snprintf(line, sizeof(line), "fatal error: signal %d\n", sig);
  writeBoth(line, static_cast<std::size_t>(n));
  traceBoth();
  signal(sig, SIG_DFL);
  raise(sig);
}

int g_stop_pipe[2] = {-1, -1};

void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  if (g_stop_pipe[1] >= 0) (void)!::write(g_stop_pipe[1], &b, 1);
  errno = saved;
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

void SetCrashOutput(int fd) {
  g_crash_fd = fd;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, onFatal);
  std::set_terminate(onTerminate);
}

Context SignalContext() {
  // A process-wide handler, so that whichever thread the signal lands on (threads started
  // before this call included) it ends the context and never takes the default action. The
  // handler only writes to a pipe; a thread of its own reads it and cancels.
  static Context* ctx = [] {
    auto [c, cancel] = WithCancel(Context());
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // in case the starter left them blocked
    std::thread([cancel = cancel] {
      char b = 0;
      while (g_stop_pipe[0] >= 0 && ::read(g_stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
    return new Context(c);
  }();
  return *ctx;
}

void TuneProcessHeap() {
  (void)::mallopt(M_ARENA_MAX, 2);
}

Error EnsureUserRuntimeDir(const std::filesystem::path& base) {
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set) return {};
  const struct passwd* pw = getpwuid(geteuid());
  if (!pw || !pw->pw_name || !*pw->pw_name) return Error("procenv: this user has no name");
  const std::string dir = (base / (std::string("runtime-") + pw->pw_name)).string();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("procenv: cannot make " + dir + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Error("procenv: cannot read " + dir);
  if (!S_ISDIR(st.st_mode)) return Error("procenv: " + dir + " is not a folder");
  if (st.st_uid != geteuid()) return Error("procenv: " + dir + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return Error("procenv: cannot make " + dir + " private");
  }
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  return {};
}

std::string ComputerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

Error RouteCrashOutputTo(const std::filesystem::path& path, std::string_view first_line,
                         std::uintmax_t truncate_above) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  int flags = O_CREAT | O_WRONLY | O_CLOEXEC;
  flags |= (!ec && size > truncate_above) ? O_TRUNC : O_APPEND;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return PathError("open", path, errno);
  (void)!::write(fd, first_line.data(), first_line.size());
  SetCrashOutput(fd);
  return {};
}

void IgnoreBrokenPipe() {
  signal(SIGPIPE, SIG_IGN);
}

OSVersionInfo OSVersion() {
  OSVersionInfo v{10, 0, 19045};
  auto text = ReadFileLimited(PlatformRoot() / ".kernel" / "os-version", 64);
  if (!text) return v;
  unsigned major = 0, minor = 0, build = 0;
  if (std::sscanf(text->c_str(), "%u.%u.%u", &major, &minor, &build) == 3) {
    v = {major, minor, build};
  }
  return v;
}

}  // namespace qel::platform
