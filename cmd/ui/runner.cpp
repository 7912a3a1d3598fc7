#include "ui/runner.h"

#include <thread>

#include <fmt/format.h>

#include "base/net.h"
#include "base/strings.h"
#include "clientupdate/uiapply.h"
#include "clientupdate/uiupdate.h"
#include "platform/programfiles.h"
#include "platform/tcptable.h"

namespace qel::ui {
namespace fs = std::filesystem;

RunnerArgs ParseRunnerArgs(std::vector<std::string> args) {
  RunnerArgs r;
  for (const auto& a : args) {
    if (a == kSkipUiApply) r.skip_ui_apply = true;
    if (a == "-h" || a == "-help" || a == "--help" || a == "/?") r.help = true;
    if (a.size() > kScreenViewerFlag.size() && a.starts_with(kScreenViewerFlag)) {
      r.screen_viewer = true;
    }
  }
  r.args = std::move(args);
  return r;
}

std::string WindowTitle(const RunnerArgs& a) {
  return a.screen_viewer ? "QEL Screen" : "qel_ui";
}

// ---- the staged UI update

std::string HandOverCommandLine(const fs::path& staged_engine, const fs::path& runner_dir,
                                std::uint32_t pid, const std::vector<std::string>& args) {
  std::string line = platform::QuoteArg(staged_engine.string());
  line += " --apply-ui-client=" + platform::QuoteArg(runner_dir.string());
  line += fmt::format(" --wait-pid={} --", pid);
  for (const auto& a : args) line += " " + platform::QuoteArg(a);
  return line;
}

namespace {

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Result<std::optional<fs::path>> VerifiedStagedEngine() {
  fs::path dir = clientupdate::uiUpdateDir();
  fs::path engine = dir / "next" / platform::ProgramFile(kEngineFile);
  if (!isFile(dir / "ready") || !isFile(engine)) return std::optional<fs::path>();
  if (!clientupdate::uiStageSigned()) return Unexpected(Error("staged ui: stage files missing"));
  auto checked = clientupdate::verifiedStagedEngine(clientupdate::FailedStage::kKeep);
  if (!checked) return Unexpected(Wrap(checked.error(), "staged ui"));
  return std::optional<fs::path>(*checked);
}

bool LaunchStagedUiUpdate(const fs::path& self, const std::vector<std::string>& args,
                          const Logger& log) {
  auto staged = VerifiedStagedEngine();
  if (!staged) {
    log.Warn("staged ui update left alone", {{"err", staged.error()}});
    return false;
  }
  if (!*staged) return false;
  fs::path dir = self.parent_path();
  if (self.empty() || dir.empty()) return false;
  std::string line = HandOverCommandLine(**staged, dir, platform::CurrentProcessId(), args);
  // As CreateProcess without a program path: the first token of the line names the program.
  std::vector<std::string> argv = platform::SplitCommandLine(line);
  if (argv.empty()) return false;
  platform::ProcessOptions o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  o.hidden = true;
  o.std_in = platform::Stdio::Null();
  auto p = platform::StartProcess(o);
  if (!p) {
    log.Warn("staged ui update not started", {{"err", p.error()}});
    return false;
  }
  log.Info("handed over to the staged ui update", {{"pid", (*p)->Pid()}});
  return true;
}

// ---- the engine

fs::path EngineExePath(const fs::path& self) {
  if (self.empty()) return {};
  if (!self.has_parent_path()) return fs::path(platform::ProgramFile(kEngineFile));
  return self.parent_path() / platform::ProgramFile(kEngineFile);
}

bool IsEnginePortOpen(std::uint16_t port, Duration wait) {
  auto c = DialTCP(Context(), fmt::format("127.0.0.1:{}", port), wait);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

bool IsLiveReply(std::string_view reply) {
  return !reply.empty() && reply.find(" 404 ") == std::string_view::npos &&
         reply.find("HTTP/") != std::string_view::npos;
}

bool ProbeLiveEngine(std::uint16_t port, Duration timeout) {
  auto c = DialTCP(Context(), fmt::format("127.0.0.1:{}", port), timeout);
  if (!c) return false;
  ConnPtr conn = std::move(*c);
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + timeout);
  std::string reply;
  if (!WriteString(*conn, kLivenessRequest)) {
    std::uint8_t buf[255];
    auto n = conn->Read(MutableByteView(buf, sizeof buf));
    if (n) reply.assign(reinterpret_cast<const char*>(buf), *n);
  }
  (void)conn->Close();
  return IsLiveReply(reply);
}

bool IsEngineProgram(const fs::path& exe) {
  std::string name = ToLowerASCII(exe.filename().string());
  constexpr std::string_view kDeleted = " (deleted)";  // a program file replaced while it runs
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name == kEngineFile || name == platform::ProgramFile(kEngineFile);
}

namespace {

enum class owner { kNone, kOurEngine, kForeign };

owner listenerOwner(std::uint16_t port, std::uint32_t* pid) {
  auto l = platform::TCPListenerOwner(port);
  if (!l) return owner::kNone;
  if (pid) *pid = l->pid;
  if (l->uid != platform::CurrentUserID() || l->pid == 0 || !IsEngineProgram(l->exe)) {
    return owner::kForeign;
  }
  return owner::kOurEngine;
}

// Polls up to n times, gap apart, until done says so.
template <class F>
bool poll(int n, Duration gap, F done) {
  for (int i = 0; i < n; i++) {
    if (done()) return true;
    if (i + 1 < n) std::this_thread::sleep_for(gap);
  }
  return false;
}

}  // namespace

EngineStart EnsureEngine(const EngineOptions& o, const Logger& log) {
  EngineStart out;
  if (IsEnginePortOpen(o.port, o.probe_wait)) {
    std::uint32_t pid = 0;
    owner who = listenerOwner(o.port, &pid);
    if (who != owner::kOurEngine) {
      // Another user's process or another program: never talked to, never ended.
      log.Warn("engine port held by another program", {{"port", o.port}, {"pid", pid}});
      out.state = EngineState::kForeign;
      return out;
    }
    if (ProbeLiveEngine(o.port, o.liveness_timeout)) {
      out.state = EngineState::kRunning;
      return out;
    }
    if (pid != platform::CurrentProcessId()) {
      log.Warn("ending an engine that does not answer", {{"pid", pid}});
      (void)platform::TerminateProcessByID(pid, 0);
      int waits = static_cast<int>(o.stale_wait / o.poll_gap);
      poll(std::max(waits, 1), o.poll_gap, [&] {
        auto l = platform::TCPListenerOwner(o.port);
        return !l || l->pid != pid;
      });
    }
    poll(o.stale_polls, o.poll_gap, [&] { return !IsEnginePortOpen(o.port, o.probe_wait); });
    if (IsEnginePortOpen(o.port, o.probe_wait)) {
      out.state = listenerOwner(o.port, nullptr) == owner::kOurEngine ? EngineState::kRunning
                                                                      : EngineState::kForeign;
      return out;
    }
  }
  std::error_code ec;
  if (o.engine.empty() || !fs::exists(o.engine, ec)) {
    log.Warn("engine program missing", {{"path", o.engine.string()}});
    return out;
  }
  platform::ProcessOptions po;
  po.program = o.engine.string();
  po.args = {"-listen", fmt::format("127.0.0.1:{}", o.port)};
  po.hidden = true;
  po.end_with_owner = true;
  po.std_in = platform::Stdio::Null();
  auto p = platform::StartProcess(po);
  if (!p) {
    log.Warn("engine not started", {{"err", p.error()}});
    return out;
  }
  out.started = std::move(*p);
  if (poll(o.start_polls, o.poll_gap, [&] { return IsEnginePortOpen(o.port, o.probe_wait); })) {
    // Another program may have taken the port meanwhile; it is not ours to talk to.
    out.state = listenerOwner(o.port, nullptr) == owner::kOurEngine ? EngineState::kRunning
                                                                    : EngineState::kForeign;
  }
  return out;
}

std::string EngineProblemText(EngineState s, std::uint16_t port) {
  switch (s) {
    case EngineState::kRunning:
      return "";
    case EngineState::kForeign:
      return fmt::format(
          "Порт 127.0.0.1:{} занят другой программой. Вход отключён, чтобы не передать ей "
          "данные.",
          port);
    case EngineState::kFailed:
      break;
  }
  return "Не удалось запустить локальную часть программы.\nРядом с приложением должен лежать "
         "qel-client-engine.exe.";
}

}  // namespace qel::ui
