#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/sim/sessiontable.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace {

using detail::ErrnoError;

// Debian 12's <sys/pidfd.h> declares these without C linkage, so call the system directly.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int PidfdKill(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Milliseconds for poll until t (rounded up so a wait never ends early), -1 without a deadline.
int PollTimeout(TimePoint t) {
  if (t == kNoDeadline) return -1;
  auto left = t - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left +
                                                                  std::chrono::nanoseconds(999999));
  return static_cast<int>(std::min<std::int64_t>(ms.count(), INT_MAX));
}

bool Passed(TimePoint t) {
  return t != kNoDeadline && std::chrono::steady_clock::now() >= t;
}

// Blocks SIGPIPE on this thread for the life of the guard, so a write to a pipe without reader
// fails with EPIPE instead of ending the process; Consume drops the signal that write raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void Consume() {
    if (pending_before_) return;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t old_;
  bool pending_before_ = false;
};

// One end of a pipe in non-blocking mode, with an eventfd that wakes a waiting call on Close and
// on a deadline change.
class FdEnd {
 public:
  FdEnd(int fd, int wake, short events) : fd_(fd), wake_(wake), events_(events) {}
  ~FdEnd() { CloseFds(); }

  Result<std::size_t> Read(MutableByteView buf) {
    if (!Enter()) return Unexpected(ErrClosed);
    Leaver leave{this};
    if (buf.empty()) return 0;
    for (;;) {
      if (Error e = Check()) return Unexpected(e);
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Unexpected(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Unexpected(Wrap(ErrnoError(errno), "read pipe"));
      if (Error e = WaitReady()) return Unexpected(e);
    }
  }

  Result<std::size_t> Write(ByteView buf) {
    if (!Enter()) return Unexpected(ErrClosed);
    Leaver leave{this};
    SigpipeGuard sigpipe;
    std::size_t done = 0;
    while (done < buf.size()) {
      if (Error e = Check()) return Unexpected(e);
      ssize_t n = write(fd_, buf.data() + done, buf.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        sigpipe.Consume();
        return Unexpected(Wrap(ErrnoError(EPIPE), "write pipe"));
      }
      if (errno != EAGAIN) return Unexpected(Wrap(ErrnoError(errno), "write pipe"));
      if (Error e = WaitReady()) return Unexpected(e);
    }
    return done;
  }

  Error Close() {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    Wake();
    if (active_ == 0) CloseFds();
    return {};
  }

  Error SetDeadline(TimePoint t) {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    deadline_ = t;
    Wake();
    return {};
  }

 private:
  struct Leaver {
    FdEnd* e;
    ~Leaver() { e->Leave(); }
  };

  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    if (--active_ == 0 && closed_) CloseFds();
  }
  Error Check() {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    if (Passed(deadline_)) return ErrDeadlineExceeded;
    return {};
  }
  void Wake() {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }
  void CloseFds() {
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
    fd_ = wake_ = -1;
  }

  // Waits until the descriptor is ready, the deadline passes or the end is closed.
  Error WaitReady() {
    for (;;) {
      TimePoint deadline;
      {
        std::lock_guard lk(mu_);
        if (closed_) return ErrClosed;
        deadline = deadline_;
      }
      if (Passed(deadline)) return ErrDeadlineExceeded;
      pollfd p[2] = {{fd_, events_, 0}, {wake_, POLLIN, 0}};
      int r = poll(p, 2, PollTimeout(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Wrap(ErrnoError(errno), "poll pipe");
      }
      if (p[1].revents & POLLIN) {
        std::lock_guard lk(mu_);
        // After Close the eventfd stays readable, so every waiter sees it.
        if (closed_) return ErrClosed;
        std::uint64_t v;
        (void)!read(wake_, &v, sizeof v);
        continue;
      }
      if (p[0].revents) return {};
    }
  }

  std::mutex mu_;
  int fd_;
  int wake_;
  short events_;
  bool closed_ = false;
  int active_ = 0;
  TimePoint deadline_{};
};

class FdReader final : public PipeReader {
 public:
  FdReader(int fd, int wake) : end_(fd, wake, POLLIN) {}
  Result<std::size_t> Read(MutableByteView buf) override { return end_.Read(buf); }
  Error Close() override { return end_.Close(); }
  Error SetReadDeadline(TimePoint t) override { return end_.SetDeadline(t); }

 private:
  FdEnd end_;
};

class FdWriter final : public PipeWriter {
 public:
  FdWriter(int fd, int wake) : end_(fd, wake, POLLOUT) {}
  Result<std::size_t> Write(ByteView buf) override { return end_.Write(buf); }
  Error Close() override { return end_.Close(); }
  Error SetWriteDeadline(TimePoint t) override { return end_.SetDeadline(t); }

 private:
  FdEnd end_;
};

Result<UniqueFd> NewWake() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Unexpected(Wrap(ErrnoError(errno), "eventfd"));
  return UniqueFd(fd);
}

Error SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Wrap(ErrnoError(errno), "fcntl");
  }
  return {};
}

template <class End>
Result<std::shared_ptr<End>> WrapEnd(UniqueFd fd) {
  if (Error e = SetNonBlocking(fd.get())) return Unexpected(e);
  auto wake = NewWake();
  if (!wake) return Unexpected(wake.error());
  return std::make_shared<End>(fd.release(), wake->release());
}

// Runs every fork on one thread that never ends: the parent-death signal fires when the thread
// that forked the child ends, not the process, so forking on a short-lived thread would kill
// the child early. The thread blocks all signals so they go to the program's own threads.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();
    return *s;
  }
  void Run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lk(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    done_cv_.wait(lk, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };
  Spawner() {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      Loop();
    }).detach();
  }
  [[noreturn]] void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      (*job->fn)();
      lk.lock();
      job->done = true;
      done_cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<Job*> jobs_;
};

// Reaps children whose Process was destroyed before they ended, so none stays a zombie.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();
    return *r;
  }
  void Add(pid_t pid, int pidfd) {
    std::lock_guard lk(mu_);
    items_.push_back({pid, pidfd});
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

 private:
  struct Item {
    pid_t pid;
    int pidfd;
  };
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      Loop();
    }).detach();
  }
  [[noreturn]] void Loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      std::vector<Item> items;
      {
        std::lock_guard lk(mu_);
        items = items_;
      }
      for (const Item& it : items) fds.push_back({it.pidfd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        (void)!read(wake_, &v, sizeof v);
      }
      std::lock_guard lk(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const Item& it = items[i - 1];
        int st;
        pid_t r = waitpid(it.pid, &st, WNOHANG);
        if (r == it.pid || (r < 0 && errno == ECHILD)) {
          close(it.pidfd);
          std::erase_if(items_, [&](const Item& x) { return x.pidfd == it.pidfd; });
        }
      }
    }
  }
  std::mutex mu_;
  int wake_;
  std::vector<Item> items_;
};

ExitStatus DecodeStatus(int st) {
  if (WIFSIGNALED(st)) return {-1, WTERMSIG(st)};
  return {WEXITSTATUS(st), 0};
}

const Error kWaitInterrupted("wait interrupted");

class LinuxProcess final : public Process {
 public:
  LinuxProcess(pid_t pid, int pidfd, bool group, PipeWriterPtr in, PipeReaderPtr out,
               PipeReaderPtr err)
      : pid_(pid),
        pidfd_(pidfd),
        group_(group),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)) {}

  ~LinuxProcess() override {
    std::lock_guard lk(mu_);
    if (status_ || reap_failed_) {
      close(pidfd_);
    } else {
      Reaper::Get().Add(pid_, pidfd_);
    }
  }

  ProcessId Pid() const override { return static_cast<ProcessId>(pid_); }

  Result<ExitStatus> Wait() override { return WaitLoop(kNoDeadline, -1); }

  Result<ExitStatus> WaitFor(Duration d) override {
    return WaitLoop(std::chrono::steady_clock::now() + std::max(d, Duration::zero()), -1);
  }

  Result<ExitStatus> Wait(const Context& ctx) override {
    if (auto s = Exited()) return *s;
    if (ctx.Done()) return Unexpected(ctx.Err());
    auto wake = NewWake();
    if (!wake) return Unexpected(wake.error());
    auto fd = std::make_shared<UniqueFd>(std::move(*wake));
    auto unregister = AfterFunc(ctx, [fd] {
      std::uint64_t one = 1;
      (void)!write(fd->get(), &one, sizeof one);
    });
    auto r = WaitLoop(kNoDeadline, fd->get());
    unregister();
    if (!r && r.error().SameAs(kWaitInterrupted)) {
      if (auto s = Exited()) return *s;
      return Unexpected(ctx.Err());
    }
    return r;
  }

  std::optional<ExitStatus> Exited() override {
    auto r = TryReap();
    if (!r) return std::nullopt;
    return *r;
  }

  Error Kill() override {
    std::lock_guard lk(mu_);
    if (status_) return ErrProcessDone;
    if (PidfdKill(pidfd_, SIGKILL) < 0) {
      if (errno == ESRCH) return ErrProcessDone;
      return Wrap(ErrnoError(errno), "kill");
    }
    return {};
  }

  Error KillGroup() override {
    if (!group_) return Kill();
    std::lock_guard lk(mu_);
    // The group outlives its leader while any member lives, and its id is not reused meanwhile.
    if (kill(-pid_, SIGKILL) < 0) {
      if (errno == ESRCH) return ErrProcessDone;
      return Wrap(ErrnoError(errno), "kill group");
    }
    return {};
  }

  PipeWriterPtr Stdin() const override { return in_; }
  PipeReaderPtr Stdout() const override { return out_; }
  PipeReaderPtr Stderr() const override { return err_; }

 private:
  // The status when the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> TryReap() {
    std::lock_guard lk(mu_);
    if (status_) return status_;
    if (reap_failed_) return Unexpected(reap_error_);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == 0) return std::optional<ExitStatus>();
      if (r == pid_) {
        status_ = DecodeStatus(st);
        return status_;
      }
      if (errno == EINTR) continue;
      // Someone else reaped it (SIGCHLD ignored, or a waitpid(-1) elsewhere).
      reap_failed_ = true;
      reap_error_ = Wrap(ErrnoError(errno), "wait");
      return Unexpected(reap_error_);
    }
  }

  // Waits for the end of the child, the deadline, or input on extra_fd (kWaitInterrupted).
  Result<ExitStatus> WaitLoop(TimePoint deadline, int extra_fd) {
    for (;;) {
      auto r = TryReap();
      if (!r) return Unexpected(r.error());
      if (*r) return **r;
      if (deadline != kNoDeadline && Passed(deadline)) return Unexpected(ErrWaitTimeout);
      pollfd p[2] = {{pidfd_, POLLIN, 0}, {extra_fd, POLLIN, 0}};
      int n = poll(p, extra_fd >= 0 ? 2 : 1, PollTimeout(deadline));
      if (n < 0 && errno != EINTR) return Unexpected(Wrap(ErrnoError(errno), "wait"));
      if (n > 0 && extra_fd >= 0 && (p[1].revents & POLLIN)) {
        if (auto s = Exited()) return *s;
        return Unexpected(kWaitInterrupted);
      }
    }
  }

  const pid_t pid_;
  const int pidfd_;
  const bool group_;
  PipeWriterPtr in_;
  PipeReaderPtr out_, err_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;
  bool reap_failed_ = false;
  Error reap_error_;
};

// What the child does between fork and exec, prepared before fork: the child only makes
// async-signal-safe calls and touches no heap.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int src[3];       // descriptor for 0, 1, 2; -1 inherit; -2 (stderr) the same as stdout
  int report;       // write end of the error report pipe
  bool group;
  bool new_group;
  pid_t parent;
  int max_fd;
};

enum ChildStep : int { kStepSetup = 1, kStepStdio, kStepChdir, kStepExec, kStepOwnerGone };

[[noreturn]] void ChildFail(int report, int step) {
  int msg[2] = {step, errno};
  (void)!write(report, msg, sizeof msg);
  _exit(127);
}

void CloseFrom(int from, int to, int max_fd) {
  if (from > to) return;
  if (close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
  for (int fd = from; fd <= std::min(to, max_fd); ++fd) close(fd);
}

[[noreturn]] void ChildExec(ChildPlan plan) {
  if (plan.group) {
    if (setpgid(0, 0) < 0) ChildFail(plan.report, kStepSetup);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(plan.report, kStepSetup);
    if (getppid() != plan.parent) {
      errno = ESRCH;
      ChildFail(plan.report, kStepOwnerGone);
    }
  } else if (plan.new_group && setpgid(0, 0) < 0) {
    ChildFail(plan.report, kStepSetup);
  }
  // Ignored signals and the signal mask would survive exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift descriptors below 3 out of the way before placing the standard streams.
  if (plan.report < 3) {
    plan.report = fcntl(plan.report, F_DUPFD_CLOEXEC, 3);
    if (plan.report < 0) _exit(127);
  }
  for (int& fd : plan.src) {
    if (fd >= 0 && fd < 3) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) ChildFail(plan.report, kStepStdio);
    }
  }
  for (int i = 0; i < 3; ++i) {
    int from = plan.src[i] == -2 ? 1 : plan.src[i];
    if (from >= 0 && dup2(from, i) < 0) ChildFail(plan.report, kStepStdio);
  }
  if (plan.dir && chdir(plan.dir) < 0) ChildFail(plan.report, kStepChdir);
  CloseFrom(3, plan.report - 1, plan.max_fd);
  CloseFrom(plan.report + 1, INT_MAX, plan.max_fd);
  execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan.report, kStepExec);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's path: as given when it holds a slash, else the first match in PATH. Relative
// PATH entries are skipped, so a bare name never runs a file of the working folder.
Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = detail::SystemEnvironment().Get("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + program;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return Unexpected(ErrNotFound);
}

std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  EnvList vars = opts.inherit_env ? detail::SystemEnvironment().List() : EnvList{};
  for (const EnvVar& v : opts.env) {
    auto it =
        std::find_if(vars.begin(), vars.end(), [&](const EnvVar& x) { return x.name == v.name; });
    if (it != vars.end()) {
      it->value = v.value;
    } else {
      vars.push_back(v);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const EnvVar& v : vars) out.push_back(v.name + "=" + v.value);
  return out;
}

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's descriptor for one standard stream and, for a pipe, the parent's end.
struct StreamSetup {
  UniqueFd child;
  UniqueFd parent;
  int src = -1;
};

Result<StreamSetup> SetUpStream(const Stdio& s, int index) {
  StreamSetup out;
  const bool input = index == 0;
  switch (s.kind) {
    case Stdio::Kind::kInherit:
      return out;
    case Stdio::Kind::kToStdout:
      if (index != 2) return Unexpected(Error("ToStdout is for standard error only"));
      out.src = -2;
      return out;
    case Stdio::Kind::kNull: {
      int fd = open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Unexpected(Wrap(ErrnoError(errno), "open /dev/null"));
      out.child = UniqueFd(fd);
      break;
    }
    case Stdio::Kind::kFile: {
      int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
      int fd = open(s.file.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) return Unexpected(Wrapf(ErrnoError(errno), "open {}", s.file.string()));
      out.child = UniqueFd(fd);
      break;
    }
    case Stdio::Kind::kPipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) < 0) return Unexpected(Wrap(ErrnoError(errno), "pipe"));
      UniqueFd r(fds[0]), w(fds[1]);
      out.child = input ? std::move(r) : std::move(w);
      out.parent = input ? std::move(w) : std::move(r);
      break;
    }
  }
  out.src = out.child.get();
  return out;
}

Error StepError(int step, int err, const ProcessOptions& opts) {
  Error cause = ErrnoError(err);
  switch (step) {
    case kStepChdir:
      return Wrapf(cause, "chdir {}", opts.dir.string());
    case kStepStdio:
      return Wrap(cause, "set up standard streams");
    case kStepOwnerGone:
      return Error("owner process ended");
    case kStepSetup:
      return Wrap(cause, "set up process group");
    default:
      return cause;
  }
}

Result<ProcessPtr> Start(const ProcessOptions& opts) {
  if (opts.program.empty()) return Unexpected(Error("empty program name"));
  for (const std::string& a : opts.args) {
    if (a.find('\0') != std::string::npos) return Unexpected(Error("argument holds NUL"));
  }
  for (const EnvVar& v : opts.env) {
    if (Error e = ValidateEnvVar(v.name, v.value)) return Unexpected(e);
  }
  auto path = LookPath(opts.program);
  if (!path) return Unexpected(path.error());

  std::vector<std::string> argv_s{opts.program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s = BuildEnv(opts);
  std::vector<char*> argv = PointerArray(argv_s);
  std::vector<char*> envp = PointerArray(env_s);
  std::string dir = opts.dir.string();

  const Stdio* specs[3] = {&opts.std_in, &opts.std_out, &opts.std_err};
  StreamSetup streams[3];
  for (int i = 0; i < 3; ++i) {
    auto s = SetUpStream(*specs[i], i);
    if (!s) return Unexpected(s.error());
    streams[i] = std::move(*s);
  }
  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) < 0) return Unexpected(Wrap(ErrnoError(errno), "pipe"));
  UniqueFd report_r(report_fds[0]), report_w(report_fds[1]);

  long open_max = sysconf(_SC_OPEN_MAX);
  ChildPlan plan{path->c_str(),
                 argv.data(),
                 envp.data(),
                 dir.empty() ? nullptr : dir.c_str(),
                 {streams[0].src, streams[1].src, streams[2].src},
                 report_w.get(),
                 opts.end_with_owner,
                 opts.new_group,
                 getpid(),
                 open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536};

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::Get().Run([&] {
    pid = fork();
    if (pid == 0) ChildExec(plan);
    if (pid < 0) fork_errno = errno;
  });
  if (pid < 0) return Unexpected(Wrap(ErrnoError(fork_errno), "fork"));
  // Set the group from this side too, so a KillGroup right after start reaches it.
  if (opts.end_with_owner || opts.new_group) setpgid(pid, pid);

  report_w.Reset();
  for (StreamSetup& s : streams) s.child.Reset();
  int msg[2];
  ssize_t n;
  do {
    n = read(report_r.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (n != sizeof msg) return Unexpected(Error("child failed before exec"));
    return Unexpected(StepError(msg[0], msg[1], opts));
  }

  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Unexpected(Wrap(ErrnoError(e), "pidfd_open"));
  }

  PipeWriterPtr in;
  PipeReaderPtr out, err;
  Error pipe_err;
  // The parent's end of each piped stream becomes a pipe object; a failure is kept for below.
  auto wrap = [&]<class End, class Ptr>(auto& stream, Ptr& into) {
    if (stream.parent.get() < 0) return;
    auto end = WrapEnd<End>(std::move(stream.parent));
    if (end) {
      into = *end;
    } else {
      pipe_err = end.error();
    }
  };
  wrap.template operator()<FdWriter>(streams[0], in);
  wrap.template operator()<FdReader>(streams[1], out);
  wrap.template operator()<FdReader>(streams[2], err);
  auto proc = std::make_unique<LinuxProcess>(pid, pidfd, opts.end_with_owner, std::move(in),
                                             std::move(out), std::move(err));
  if (pipe_err) {
    (void)proc->KillGroup();
    (void)proc->Wait();
    return Unexpected(pipe_err);
  }
  return ProcessPtr(std::move(proc));
}

}  // namespace

const Error& ErrNotFound = *new Error("executable file not found in $PATH");
const Error& ErrWaitTimeout = *new Error(TimeoutError("wait timed out"));
const Error& ErrProcessDone = *new Error("process already finished");

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* d = sigdescr_np(signal);
    std::string text = d ? d : "signal " + std::to_string(signal);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "signal: " + text;
  }
  return "exit status " + std::to_string(code);
}

Error ExitStatus::Err() const {
  if (Success()) return {};
  return Error(String());
}

Result<std::pair<PipeReaderPtr, PipeWriterPtr>> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return Unexpected(Wrap(ErrnoError(errno), "pipe"));
  UniqueFd r(fds[0]), w(fds[1]);
  auto reader = WrapEnd<FdReader>(std::move(r));
  if (!reader) return Unexpected(reader.error());
  auto writer = WrapEnd<FdWriter>(std::move(w));
  if (!writer) return Unexpected(writer.error());
  return std::pair<PipeReaderPtr, PipeWriterPtr>(*reader, *writer);
}

namespace {

// The account name without its domain ("PC\\alice" gives "alice").
std::string accountName(std::string_view account) {
  auto slash = account.rfind('\\');
  return std::string(slash == std::string_view::npos ? account : account.substr(slash + 1));
}

// The options of a start into a session, checked against the session table, with the child's
// place recorded in its environment.
Result<ProcessOptions> inSession(const ProcessOptions& opts) {
  const Token& token = *opts.token;
  auto table = SessionTable::Load();
  const auto* session = table.Find(token.session);
  if (!session || (session->state != kWTSActive && session->state != kWTSConnected &&
                   session->state != kWTSDisconnected)) {
    return Unexpected(SystemError(7022));
  }
  std::string desktop = opts.desktop.empty() ? "winsta0\\default" : opts.desktop;
  auto slash = desktop.find('\\');
  std::string_view station = std::string_view(desktop).substr(0, slash);
  std::string_view name =
      slash == std::string::npos ? std::string_view() : std::string_view(desktop).substr(slash + 1);
  if (!detail::EqualFoldAscii(station, "winsta0") ||
      !(detail::EqualFoldAscii(name, "default") || detail::EqualFoldAscii(name, "winlogon"))) {
    return Unexpected(SystemError(2));
  }
  ProcessOptions out = opts;
  auto set = [&](std::string_view n, std::string v) {
    std::erase_if(out.env, [&](const EnvVar& e) { return e.name == n; });
    out.env.push_back({std::string(n), std::move(v)});
  };
  set(kSessionVar, std::to_string(token.session));
  set(kAccountVar, token.user);
  set(kDesktopVar, desktop);
  if (!session->display.empty()) set("DISPLAY", session->display);
  if (opts.env_token) {
    set("USERNAME", accountName(opts.env_token->user));
    set("USER", accountName(opts.env_token->user));
  }
  return out;
}

}  // namespace

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a double quote are doubled, and the quote escaped with one more.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they are doubled, so the quote still closes.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = QuoteArg(program);
  for (const std::string& a : args) {
    out.push_back(' ');
    out += QuoteArg(a);
  }
  return out;
}

Error WaitProcessByID(ProcessId pid, Duration limit) {
  if (pid == 0) return SystemError(87);
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return SystemError(errno == ESRCH ? 87 : kErrorAccessDenied);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) break;
    if (r == 0) {
      close(fd);
      return ErrWaitTimeout;
    }
    if (errno != EINTR) {
      Error e = ErrnoError(errno);
      close(fd);
      return e;
    }
  }
  close(fd);
  return {};
}

Error TerminateProcessByID(ProcessId pid, std::uint32_t) {
  if (pid == 0) return SystemError(87);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return SystemError(errno == ESRCH ? 87 : kErrorAccessDenied);
  }
  return {};
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // 2n backslashes and a quote: n backslashes and a quote toggle; 2n+1: a literal quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');  // "" inside quotes
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || !blank(line[i]))) arg.push_back(line[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

Result<ProcessPtr> StartProcess(const ProcessOptions& opts) {
  if (opts.token) {
    auto placed = inSession(opts);
    if (!placed) return Unexpected(Wrapf(placed.error(), "start {}", opts.program));
    auto p = Start(*placed);
    if (!p) return Unexpected(Wrapf(p.error(), "start {}", opts.program));
    return p;
  }
  auto p = Start(opts);
  if (!p) return Unexpected(Wrapf(p.error(), "start {}", opts.program));
  return p;
}

ProcessId CurrentProcessId() {
  return static_cast<ProcessId>(getpid());
}

Result<std::filesystem::path> ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Unexpected(Wrap(ErrnoError(errno), "executable path"));
    if (static_cast<std::size_t>(n) < buf.size())
      return std::filesystem::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qel::platform
