#include "platform/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "platform/sim/scmhost.h"

#ifndef QEL_SCM_HOST
#define QEL_SCM_HOST ""
#endif

namespace qel::platform {

using nlohmann::json;

namespace {

std::filesystem::path kernelDir() {
  return PlatformRoot() / ".kernel";
}
std::filesystem::path dbPath() {
  return kernelDir() / "services.json";
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The database as one JSON document, read and written under an exclusive file lock.
class Db {
 public:
  Db() {
    std::error_code ec;
    std::filesystem::create_directories(kernelDir(), ec);
    fd_ = ::open((kernelDir() / "services.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    std::ifstream in(dbPath(), std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto doc = ParseJson(text); doc && doc->is_object()) doc_ = std::move(*doc);
    }
    if (!doc_.contains("services") || !doc_["services"].is_object())
      doc_["services"] = json::object();
    if (!doc_.contains("event_sources") || !doc_["event_sources"].is_object())
      doc_["event_sources"] = json::object();
  }
  ~Db() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  json& services() { return doc_["services"]; }
  json& sources() { return doc_["event_sources"]; }
  // The entry of a service; nullptr when absent.
  json* Find(std::string_view name) {
    auto it = services().find(std::string(name));
    return it == services().end() ? nullptr : &*it;
  }
  Error Save() { return WriteFileAtomic(dbPath(), DumpJson(doc_)); }

 private:
  int fd_ = -1;
  json doc_ = json::object();
};

json configJson(const ServiceConfig& c) {
  json actions = json::array();
  for (const auto& a : c.failure_actions.actions)
    actions.push_back(
        {{"type", static_cast<int>(a.type)},
         {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(a.delay).count()}});
  return {{"display_name", c.display_name},
          {"description", c.description},
          {"binary_path", c.binary_path},
          {"start_type", c.start_type},
          {"account", c.account},
          {"failure_actions",
           {{"reset_period_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(c.failure_actions.reset_period)
                 .count()},
            {"actions", actions},
            {"command", c.failure_actions.command},
            {"on_non_crash_failures", c.failure_actions.on_non_crash_failures}}}};
}

ServiceConfig configOf(std::string_view name, const json& e) {
  ServiceConfig c;
  c.name = std::string(name);
  const json& cfg = e.value("config", json::object());
  c.display_name = cfg.value("display_name", "");
  c.description = cfg.value("description", "");
  c.binary_path = cfg.value("binary_path", "");
  c.start_type = cfg.value("start_type", kServiceDemandStart);
  c.account = cfg.value("account", "LocalSystem");
  const json& fa = cfg.value("failure_actions", json::object());
  c.failure_actions.reset_period = std::chrono::milliseconds(fa.value("reset_period_ms", 0));
  c.failure_actions.command = fa.value("command", "");
  c.failure_actions.on_non_crash_failures = fa.value("on_non_crash_failures", false);
  for (const json& a : fa.value("actions", json::array())) {
    FailureAction act;
    act.type = static_cast<FailureAction::Type>(a.value("type", 0));
    act.delay = std::chrono::milliseconds(a.value("delay_ms", 0));
    c.failure_actions.actions.push_back(act);
  }
  return c;
}

ServiceStatus statusOf(const json& e) {
  ServiceStatus s;
  s.state = e.value("state", kServiceStopped);
  s.controls_accepted = e.value("controls_accepted", 0u);
  s.win32_exit_code = e.value("win32_exit_code", 0u);
  s.service_exit_code = e.value("service_exit_code", 0u);
  s.pid = e.value("pid", 0u);
  s.failure_count = e.value("failure_count", 0u);
  return s;
}

void setStatus(json& e, const ServiceStatus& s) {
  e["state"] = s.state;
  e["controls_accepted"] = s.controls_accepted;
  e["win32_exit_code"] = s.win32_exit_code;
  e["service_exit_code"] = s.service_exit_code;
}

// The entry of a usable service, or the error for a missing or deleted one.
Result<json*> openService(Db& db, std::string_view name) {
  json* e = db.Find(name);
  if (!e) return Unexpected(SystemError(kErrorServiceDoesNotExist));
  if (e->value("delete_pending", false))
    return Unexpected(SystemError(kErrorServiceMarkedForDelete));
  return e;
}

std::filesystem::path hostProgram() {
  if (auto v = Getenv("QEL_PLATFORM_SCM_HOST"); v && !v->empty()) return *v;
  if (auto exe = ExecutablePath()) {
    auto beside = exe->parent_path() / "qel-scm-host";
    if (std::filesystem::exists(beside)) return beside;
  }
  return QEL_SCM_HOST;
}

std::filesystem::path serviceLogPath(std::string_view name) {
  return kernelDir() / "services" / (std::string(name) + ".log");
}

class SimulatedServiceManager final : public ServiceManager {
 public:
  Error Create(const ServiceConfig& config) override {
    if (config.name.empty()) return SystemError(123);  // ERROR_INVALID_NAME
    Db db;
    if (db.Find(config.name)) return SystemError(kErrorServiceExists);
    json e = {{"config", configJson(config)}, {"state", kServiceStopped}};
    db.services()[config.name] = e;
    return db.Save();
  }

  Error ChangeConfig(const ServiceConfig& config) override {
    Db db;
    auto e = openService(db, config.name);
    if (!e) return e.error();
    (**e)["config"] = configJson(config);
    return db.Save();
  }

  Result<ServiceConfig> QueryConfig(std::string_view name) override {
    Db db;
    auto e = openService(db, name);
    if (!e) return Unexpected(e.error());
    return configOf(name, **e);
  }

  Result<ServiceStatus> Query(std::string_view name) override {
    Db db;
    json* e = db.Find(name);
    if (!e) return Unexpected(SystemError(kErrorServiceDoesNotExist));
    return statusOf(*e);
  }

  Error Start(std::string_view name, const std::vector<std::string>& args) override {
    std::uint64_t generation = 0;
    // A service that reported itself stopped may still be ending its process: that ending is
    // waited for (bounded), as the manager does before it starts the service anew.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      Db db;
      json* e = db.Find(name);
      if (!e || e->value("state", kServiceStopped) != kServiceStopped || e->value("pid", 0u) == 0)
        break;
    }
    {
      Db db;
      auto e = openService(db, name);
      if (!e) return e.error();
      json& s = **e;
      if (s.value("state", kServiceStopped) != kServiceStopped || s.value("pid", 0u) != 0)
        return SystemError(kErrorServiceAlreadyRunning);
      if (configOf(name, s).start_type == kServiceDisabled)
        return SystemError(kErrorServiceDisabled);
      generation = s.value("generation", std::uint64_t{0}) + 1;
      s["generation"] = generation;
      s["state"] = kServiceStartPending;
      s["pid"] = 0;
      s["stop_requested"] = false;
      s["args"] = args;
      s["win32_exit_code"] = 0;
      s["service_exit_code"] = 0;
      s["controls_accepted"] = 0;
      if (Error err = db.Save()) return err;
    }
    std::error_code ec;
    std::filesystem::create_directories(serviceLogPath(name).parent_path(), ec);
    ProcessOptions opts;
    opts.program = hostProgram().string();
    opts.args = {std::string(name), std::to_string(generation)};
    opts.std_in = Stdio::Null();
    opts.std_out = Stdio::File(serviceLogPath(name), true);
    opts.std_err = Stdio::ToStdout();
    auto host = StartProcess(opts);
    if (!host) {
      Db db;
      if (json* e = db.Find(name)) {
        (*e)["state"] = kServiceStopped;
        (*e)["win32_exit_code"] = kErrorServiceRequestTimeout;
        (void)db.Save();
      }
      return Wrap(SystemError(kErrorServiceRequestTimeout), host.error().Message());
    }
    // StartService returns once the service process exists.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        Db db;
        json* e = db.Find(name);
        if (!e) return SystemError(kErrorServiceDoesNotExist);
        if (e->value("pid", 0u) != 0) return {};
        // A service that stopped at once after its process started was still started.
        if (e->value("started_generation", std::uint64_t{0}) >= generation) return {};
        if (e->value("state", kServiceStopped) == kServiceStopped) {
          auto code = e->value("win32_exit_code", 0u);
          return SystemError(code ? code : kErrorServiceRequestTimeout);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return SystemError(kErrorServiceRequestTimeout);
  }

  Result<ServiceStatus> Control(std::string_view name, std::uint32_t control) override {
    Db db;
    json* e = db.Find(name);
    if (!e) return Unexpected(SystemError(kErrorServiceDoesNotExist));
    ServiceStatus st = statusOf(*e);
    if (control == kControlInterrogate) {
      if (st.state == kServiceStopped) return Unexpected(SystemError(kErrorServiceNotActive));
      return st;
    }
    if (control != kControlStop && control != kControlShutdown)
      return Unexpected(SystemError(1052));  // ERROR_INVALID_SERVICE_CONTROL
    if (st.state == kServiceStopped) return Unexpected(SystemError(kErrorServiceNotActive));
    if (st.state == kServiceStopPending || e->value("stop_requested", false))
      return Unexpected(SystemError(kErrorServiceCannotAcceptCtrl));
    if (st.state == kServiceRunning && !(st.controls_accepted & kAcceptStop))
      return Unexpected(SystemError(kErrorServiceCannotAcceptCtrl));
    (*e)["stop_requested"] = true;
    if (st.pid == 0) {
      // Started but not yet running a process (waiting out a restart delay): just stopped.
      (*e)["state"] = kServiceStopped;
      st.state = kServiceStopped;
    } else {
      (*e)["state"] = kServiceStopPending;
      st.state = kServiceStopPending;
      ::kill(static_cast<pid_t>(st.pid), SIGTERM);
    }
    if (Error err = db.Save()) return Unexpected(err);
    return st;
  }

  Error Delete(std::string_view name) override {
    Db db;
    auto e = openService(db, name);
    if (!e) return e.error();
    if ((**e).value("state", kServiceStopped) == kServiceStopped && (**e).value("pid", 0u) == 0)
      db.services().erase(std::string(name));
    else
      (**e)["delete_pending"] = true;
    return db.Save();
  }

  Result<std::vector<std::string>> List() override {
    Db db;
    std::vector<std::string> out;
    for (auto it = db.services().begin(); it != db.services().end(); ++it) out.push_back(it.key());
    return out;
  }
};

// SIGTERM in a service process: a byte on this pipe, read by the dispatcher's task.
std::atomic<int> signalPipeWrite{-1};

extern "C" void onServiceSignal(int) {
  int fd = signalPipeWrite.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}

}  // namespace

ServiceManager& SystemServiceManager() {
  static SimulatedServiceManager scm;
  return scm;
}

Error WaitServiceState(ServiceManager& scm, std::string_view name, std::uint32_t state,
                       Duration timeout, Duration interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint32_t last = 0;
  for (;;) {
    auto st = scm.Query(name);
    if (!st) {
      if (state == kServiceStopped && SystemErrorCode(st.error()) == kErrorServiceDoesNotExist)
        return {};
    } else {
      last = st->state;
      if (last == state) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Errorf("service {}: still in state {}", name, last);
    std::this_thread::sleep_for(interval);
  }
}

namespace {

// The marker counts only in the process the manager started: its parent is the manager's
// supervising process named beside it (the marker is inherited by the service's own children).
std::optional<std::string> serviceMarker() {
  auto v = Getenv(kServiceVar);
  if (!v || v->empty()) return std::nullopt;
  auto host = Getenv(kServiceHostVar);
  if (!host || *host != std::to_string(::getppid())) return std::nullopt;
  return v;
}

}  // namespace

bool StartedByServiceManager() {
  return serviceMarker().has_value();
}

void ServiceRequestQueue::Push(ServiceRequest r) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    q_.push_back(r);
  }
  cv_.notify_all();
}

void ServiceRequestQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ServiceRequestQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::optional<ServiceRequest> ServiceRequestQueue::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  auto r = q_.front();
  q_.pop_front();
  return r;
}

std::optional<ServiceRequest> ServiceRequestQueue::NextFor(Duration d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  auto r = q_.front();
  q_.pop_front();
  return r;
}

Error RunService(std::string_view name, const ServiceMain& main) {
  auto marker = serviceMarker();
  if (!marker || *marker != name) return SystemError(kErrorFailedServiceControllerConnect);
  std::vector<std::string> args;
  {
    Db db;
    if (json* e = db.Find(name)) args = e->value("args", std::vector<std::string>{});
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError(kErrorFailedServiceControllerConnect);
  signalPipeWrite.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onServiceSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_term {
  }, old_int{};
  ::sigaction(SIGTERM, &sa, &old_term);

  ServiceRequestQueue requests;
  std::mutex status_mu;
  ServiceStatus last;
  const std::string svc(name);
  ServiceStatusReporter report = [&](const ServiceStatus& s) {
    {
      std::lock_guard lk(status_mu);
      last = s;
    }
    Db db;
    if (json* e = db.Find(svc)) {
      // A stop asked by the manager stays visible as stop pending until the service says more.
      setStatus(*e, s);
      (void)db.Save();
    }
  };
  std::jthread signals([&, rfd = fds[0]] {
    char b;
    while (::read(rfd, &b, 1) == 1) {
      if (b != 1) break;
      ServiceRequest r;
      r.control = kControlStop;
      {
        std::lock_guard lk(status_mu);
        r.current = last;
      }
      requests.Push(r);
    }
  });
  std::uint32_t code = main(args, requests, report);
  ServiceStatus stopped;
  stopped.state = kServiceStopped;
  stopped.win32_exit_code = code;
  report(stopped);
  requests.Close();
  ::sigaction(SIGTERM, &old_term, nullptr);
  (void)old_int;
  signalPipeWrite.store(-1);
  char end = 0;
  [[maybe_unused]] auto n = ::write(fds[1], &end, 1);
  signals.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return {};
}

int RunServiceSupervisor(std::string_view name) {
  const std::string svc(name);
  for (;;) {
    ServiceConfig cfg;
    std::uint64_t generation = 0;
    {
      Db db;
      json* e = db.Find(svc);
      if (!e) return 0;
      cfg = configOf(svc, *e);
      generation = e->value("generation", std::uint64_t{0});
    }
    auto argv = SplitCommandLine(cfg.binary_path);
    ProcessOptions opts;
    if (!argv.empty()) {
      opts.program = argv.front();
      opts.args.assign(argv.begin() + 1, argv.end());
    }
    opts.env.push_back({std::string(kServiceVar), svc});
    opts.env.push_back({std::string(kServiceHostVar), std::to_string(::getpid())});
    opts.env.push_back({std::string(kSessionVar), "0"});
    opts.env.push_back({std::string(kAccountVar), "SYSTEM"});
    opts.std_in = Stdio::Null();
    auto proc = argv.empty() ? Result<ProcessPtr>(Unexpected(SystemError(2))) : StartProcess(opts);
    if (!proc) {
      std::fprintf(stderr, "qel-scm-host: %s: %s\n", svc.c_str(), proc.error().Message().c_str());
      Db db;
      if (json* e = db.Find(svc)) {
        (*e)["state"] = kServiceStopped;
        (*e)["pid"] = 0;
        (*e)["win32_exit_code"] = 2;  // ERROR_FILE_NOT_FOUND
        if (e->value("delete_pending", false)) db.services().erase(svc);
        (void)db.Save();
      }
      return 1;
    }
    {
      Db db;
      if (json* e = db.Find(svc)) {
        (*e)["pid"] = (*proc)->Pid();
        // Start waits for this: the process of this start existed, even if it has ended since.
        (*e)["started_generation"] = generation;
        (void)db.Save();
      }
    }
    auto status = (*proc)->Wait();
    bool process_failed = !status || !status->Success();
    FailureAction action;
    {
      Db db;
      json* e = db.Find(svc);
      if (!e) return 0;
      bool reported_stopped = e->value("state", kServiceStopped) == kServiceStopped;
      bool stop_requested = e->value("stop_requested", false);
      std::uint32_t exit_code = e->value("win32_exit_code", 0u);
      bool failed = false;
      if (!stop_requested) {
        if (!reported_stopped)
          failed = true;
        else
          failed = exit_code != 0 && cfg.failure_actions.on_non_crash_failures;
      }
      (*e)["state"] = kServiceStopped;
      (*e)["pid"] = 0;
      (*e)["controls_accepted"] = 0;
      if (!reported_stopped && !stop_requested) (*e)["win32_exit_code"] = kErrorProcessAborted;
      if (e->value("delete_pending", false)) {
        db.services().erase(svc);
        (void)db.Save();
        return 0;
      }
      std::fprintf(stderr, "qel-scm-host: %s ended (%s)%s\n", svc.c_str(),
                   status ? status->String().c_str() : "unknown",
                   failed ? ", a failure" : (process_failed ? ", after its stop" : ""));
      if (failed) {
        auto now = nowMillis();
        auto last = e->value("last_failure_ms", std::int64_t{0});
        auto reset =
            std::chrono::duration_cast<std::chrono::milliseconds>(cfg.failure_actions.reset_period)
                .count();
        std::uint32_t count = e->value("failure_count", 0u);
        if (reset > 0 && last > 0 && now - last > reset) count = 0;
        ++count;
        (*e)["failure_count"] = count;
        (*e)["last_failure_ms"] = now;
        const auto& acts = cfg.failure_actions.actions;
        if (!acts.empty()) action = acts[std::min<std::size_t>(count - 1, acts.size() - 1)];
        if (action.type == FailureAction::Type::kRestart) {
          // Started again after the delay: start pending without a process meanwhile.
          (*e)["state"] = kServiceStartPending;
          (*e)["stop_requested"] = false;
        }
      }
      (void)db.Save();
    }
    if (action.type != FailureAction::Type::kRestart) return 0;
    auto until = std::chrono::steady_clock::now() + action.delay;
    for (;;) {
      {
        Db db;
        json* e = db.Find(svc);
        // Stopped, deleted or started anew by someone else meanwhile: this restart is off.
        if (!e || e->value("delete_pending", false) ||
            e->value("state", kServiceStopped) != kServiceStartPending ||
            e->value("generation", std::uint64_t{0}) != generation) {
          if (e && e->value("delete_pending", false)) {
            db.services().erase(svc);
            (void)db.Save();
          }
          return 0;
        }
        if (std::chrono::steady_clock::now() >= until) {
          (*e)["win32_exit_code"] = 0;
          (void)db.Save();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::filesystem::path EventLogPath() {
  return kernelDir() / "eventlog" / "Application.log";
}

Error InstallEventSource(const EventSource& source) {
  Db db;
  if (db.sources().contains(source.name))
    return Errorf("{} registry key already exists", source.name);
  db.sources()[source.name] = {{"message_file", source.message_file}, {"types", source.types}};
  return db.Save();
}

Error RemoveEventSource(std::string_view name) {
  Db db;
  if (!db.sources().contains(std::string(name))) return SystemError(2);
  db.sources().erase(std::string(name));
  return db.Save();
}

std::optional<EventSource> FindEventSource(std::string_view name) {
  Db db;
  auto it = db.sources().find(std::string(name));
  if (it == db.sources().end()) return std::nullopt;
  return EventSource{std::string(name), it->value("message_file", ""), it->value("types", 0u)};
}

Error ReportEvent(std::string_view source, std::uint32_t type, std::uint32_t id,
                  std::string_view text) {
  std::string kind = type == kEventError     ? "error"
                     : type == kEventWarning ? "warning"
                                             : "information";
  std::error_code ec;
  std::filesystem::create_directories(EventLogPath().parent_path(), ec);
  std::ofstream out(EventLogPath(), std::ios::app | std::ios::binary);
  if (!out) return PathError("open", EventLogPath(), errno);
  out << nowMillis() << '\t' << source << '\t' << kind << '\t' << id << '\t' << text << '\n';
  out.flush();
  if (!out) return PathError("write", EventLogPath(), errno);
  return {};
}

}  // namespace qel::platform
