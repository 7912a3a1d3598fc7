#include "setup/service.h"

#include <thread>

#include "platform/commands.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "product/product.h"

namespace qel::setup {

namespace fs = std::filesystem;

namespace {

// Connecting with all access rights needs an elevated process.
Error connectAll() {
  if (!platform::IsElevated()) return Error("OpenSCManager: Access is denied.");
  return {};
}

bool exists(platform::ServiceManager& scm, std::string_view name) {
  return scm.Query(name).has_value();
}

TimePoint now(const ServiceTimings& t) {
  return t.now ? t.now() : RealClock().Now();
}

void sleepFor(const ServiceTimings& t, Duration d) {
  if (t.sleep) {
    t.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Stop with a deadline, then end the service's process.
void stopServiceProcess(platform::ServiceManager& scm, std::string_view name,
                        const ServiceTimings& t) {
  auto st = scm.Query(name);
  if (!st || st->state == platform::kServiceStopped) return;
  if (st->controls_accepted & platform::kAcceptStop) {
    (void)scm.Control(name, platform::kControlStop);
  }
  TimePoint start = now(t);
  while (now(t) - start < t.stop_deadline) {
    auto q = scm.Query(name);
    if (!q || q->state == platform::kServiceStopped) return;
    sleepFor(t, t.stop_poll);
  }
  // Only the process the service holds at this moment is ended: an id it has released meanwhile
  // may already belong to another process.
  auto q = scm.Query(name);
  if (!q || q->state == platform::kServiceStopped || q->pid == 0) return;
  (void)platform::TerminateProcessByID(q->pid, 1);
  sleepFor(t, t.after_kill);
}

Error uninstallNamed(platform::ServiceManager& scm, std::string_view name,
                     const ServiceTimings& t) {
  if (Error e = connectAll()) return e;
  if (!exists(scm, name)) return {};
  stopServiceProcess(scm, name, t);
  if (Error e = scm.Delete(name)) return e;
  (void)platform::RemoveEventSource(name);
  return {};
}

}  // namespace

bool ServiceInstalled(platform::ServiceManager& scm) {
  return !connectAll() && exists(scm, product::ServiceName());
}

std::pair<bool, bool> queryService(std::string_view name, platform::ServiceManager& scm) {
  auto cfg = scm.QueryConfig(name);
  if (!cfg) return {false, false};
  auto st = scm.Query(name);
  if (!st) return {true, false};
  return {true, st->state == platform::kServiceRunning};
}

Error ServiceUninstall(platform::ServiceManager& scm, const ServiceTimings& t) {
  return uninstallNamed(scm, product::ServiceName(), t);
}

Error ServiceStop(platform::ServiceManager& scm, const ServiceTimings& t) {
  if (Error e = connectAll()) return e;
  std::string name = product::ServiceName();
  if (!exists(scm, name)) return {};
  (void)scm.Control(name, platform::kControlStop);
  TimePoint start = now(t);
  while (now(t) - start < t.stop_wait) {
    auto q = scm.Query(name);
    if (!q || q->state == platform::kServiceStopped) return {};
    sleepFor(t, t.stop_wait_poll);
  }
  return Error("service did not stop in time");
}

Error ServiceInstall(const fs::path& program, platform::ServiceManager& scm,
                     const ServiceTimings& t) {
  fs::path p = program;
  if (p.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return self.error();
    p = *self;
  }
  std::error_code ec;
  p = fs::absolute(p, ec);
  if (ec) return Error(ec.message());
  if (Error e = connectAll()) return e;
  std::string name = product::ServiceName();
  if (exists(scm, name)) (void)ServiceUninstall(scm, t);
  platform::ServiceConfig cfg;
  cfg.name = name;
  cfg.display_name = product::ServiceDisplay();
  cfg.description = product::ServiceDesc();
  cfg.binary_path = platform::QuoteArg(p.string());
  if (cfg.binary_path.front() != '"') cfg.binary_path = "\"" + cfg.binary_path + "\"";
  cfg.start_type = platform::kServiceAutoStart;
  cfg.account = "LocalSystem";
  if (Error e = scm.Create(cfg)) return Wrap(e, "CreateService");
  (void)platform::InstallEventSource(
      {.name = name,
       .message_file = "%SystemRoot%\\System32\\EventCreate.exe",
       .types = platform::kEventError | platform::kEventWarning | platform::kEventInformation});
  if (Error e = scm.Start(name)) {
    sleepFor(t, t.start_recheck);
    auto q = scm.Query(name);
    if (q &&
        (q->state == platform::kServiceRunning || q->state == platform::kServiceStartPending)) {
      return {};
    }
    return Wrap(e, "Start service");
  }
  return {};
}

void setServiceRecovery() {
  (void)platform::RunCommand(Context::Background(),
                             {.program = "sc.exe",
                              .args = {"failure", product::ServiceName(), "reset=", "86400",
                                       "actions=", "restart/10000/restart/30000/restart/60000"}});
}

void AdoptInstalledProductLine(platform::ServiceManager& scm) {
  auto line = [&](bool v2) {
    if (v2) {
      product::UseV2();
    } else {
      product::UseClassic();
    }
    return queryService(product::ServiceName(), scm);
  };
  auto [v2_exists, v2_running] = line(true);
  auto [v1_exists, v1_running] = line(false);
  (void)v1_exists;
  if (v2_running || (!v1_running && v2_exists)) {
    product::UseV2();
  } else {
    product::UseClassic();
  }
}

}  // namespace qel::setup
