#include "watchdog/watchdog.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "base/context.h"
#include "base/fileutil.h"
#include "platform/commands.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "product/product.h"

namespace qel::watchdog {

using namespace platform;

namespace {

std::string name() {
  return product::WatchdogServiceName();
}

bool notInstalled(const Error& err) {
  return SystemErrorCode(err) == kErrorServiceDoesNotExist;
}

void sleepFor(Duration d) {
  std::this_thread::sleep_for(d);
}

}  // namespace

const Env& SystemEnv() {
  static const Env env;
  return env;
}

std::uint32_t serviceState(std::string_view service, const Env& env) {
  auto st = env.scm->Query(service);
  return st ? st->state : 0;
}

bool Installed(const Env& env) {
  return static_cast<bool>(env.scm->QueryConfig(name()));
}

bool RunningSelf(const Env& env) {
  return serviceState(name(), env) == kServiceRunning;
}

Error startSelf(const Env& env) {
  if (auto cfg = env.scm->QueryConfig(name()); !cfg) return cfg.error();
  Error err = env.scm->Start(name());
  if (!err) return {};
  auto state = serviceState(name(), env);
  if (state == kServiceRunning || state == kServiceStartPending) return {};
  return err;
}

Error EnsureRunning(const Env& env) {
  if (Installed(env) && !RunningSelf(env)) return startSelf(env);
  return {};
}

Error stopWithin(Duration wait, const Env& env) {
  if (auto cfg = env.scm->QueryConfig(name()); !cfg) return {};
  (void)env.scm->Control(name(), kControlStop);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto st = env.scm->Query(name());
    if (!st || st->state == kServiceStopped) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    sleepFor(env.timing.stop_poll);
  }
  return Error("update service did not stop");
}

void setRecovery() {
  Command cmd;
  cmd.program = "sc.exe";
  cmd.args = {"failure", name(),     "reset=",
              "86400",   "actions=", "restart/10000/restart/30000/restart/60000"};
  cmd.hidden = true;
  (void)RunCommand(Context::Background(), cmd);
}

Error Install(const std::filesystem::path& exe_path, const Env& env) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(exe_path, ec);
  if (ec) return Errorf("abs {}: {}", exe_path.string(), ec.message());
  if (Installed(env)) (void)Uninstall(env);
  ServiceConfig cfg;
  cfg.name = name();
  cfg.display_name = product::WatchdogServiceDisplay();
  cfg.description = std::string(kDescription);
  cfg.binary_path = QuoteArg(abs.string());
  cfg.start_type = kServiceAutoStart;
  cfg.account = "LocalSystem";
  cfg.failure_actions.reset_period = std::chrono::hours(24);
  cfg.failure_actions.actions = {{FailureAction::Type::kRestart, std::chrono::seconds(10)},
                                 {FailureAction::Type::kRestart, std::chrono::seconds(30)},
                                 {FailureAction::Type::kRestart, std::chrono::seconds(60)}};
  if (Error err = env.scm->Create(cfg)) return Wrap(err, "CreateService");
  (void)InstallEventSource({name(), std::string(kEventMessageFile), kEventTypes});
  setRecovery();
  if (Error err = env.scm->Start(name())) {
    sleepFor(env.timing.start_check);
    auto state = serviceState(name(), env);
    if (state != kServiceRunning && state != kServiceStartPending)
      return Wrap(err, "Start service");
  }
  return {};
}

Error Uninstall(const Env& env) {
  auto st = env.scm->Query(name());
  if (!st) return notInstalled(st.error()) ? Error() : st.error();
  if (st->state != kServiceStopped) {
    (void)env.scm->Control(name(), kControlStop);
    auto deadline = std::chrono::steady_clock::now() + env.timing.uninstall_wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = env.scm->Query(name());
      if (!now || now->state == kServiceStopped) break;
      sleepFor(env.timing.uninstall_poll);
    }
    auto last = env.scm->Query(name());
    if (last && last->state != kServiceStopped && last->pid != 0) {
      (void)TerminateProcessByID(last->pid, 1);
      sleepFor(env.timing.kill_wait);
    }
  }
  if (Error err = env.scm->Delete(name())) return err;
  (void)RemoveEventSource(name());
  return {};
}

Error replaceExe(const std::filesystem::path& path, ByteView body, const Env& env) {
  (void)stopWithin(env.timing.replace_stop, env);
  auto tmp = path;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body.data()),
              static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) return PathError("write", tmp, errno);
  }
  std::error_code ec;
  std::filesystem::permissions(tmp, std::filesystem::perms(0755), ec);
  auto deadline = std::chrono::steady_clock::now() + env.timing.rename_for;
  for (;;) {
    std::filesystem::remove(path, ec);
    std::filesystem::rename(tmp, path, ec);
    if (!ec) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return Errorf("rename {} {}: {}", tmp.string(), path.string(), ec.message());
    }
    sleepFor(env.timing.rename_retry);
  }
  return selfTest(path);
}

Error selfTest(const std::filesystem::path& path) {
  ProcessOptions opts;
  opts.program = path.string();
  opts.args = {"--self-test"};
  opts.hidden = true;
  opts.std_in = Stdio::Null();
  opts.std_out = Stdio::Null();
  opts.std_err = Stdio::Null();
  auto p = StartProcess(opts);
  if (!p) return p.error();
  auto st = (*p)->Wait();
  if (!st) return st.error();
  return st->Err();
}

Error InstallEmbedded(ByteView body, const Env& env) {
  if (body.size() < 64) return {};
  product::DetectFromDir(product::InstallDir().string());
  auto dir = product::InstallDir();
  if (Error err = MakeDirs(dir, 0755)) return err;
  auto target = dir / "qel-watchdog.exe";
  bool same = false;
  if (auto cur = ReadFileLimited(target, body.size() + 1)) {
    same = cur->size() == body.size() &&
           std::equal(body.begin(), body.end(), cur->begin(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }
  if (!same) {
    if (Error err = replaceExe(target, body, env)) {
      if (Installed(env) && !RunningSelf(env)) (void)startSelf(env);
      return err;
    }
  }
  if (!Installed(env)) return Install(target, env);
  if (!RunningSelf(env)) return startSelf(env);
  return {};
}

}  // namespace qel::watchdog
