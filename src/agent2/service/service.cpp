#include "agent2/service/service.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "agent2/service/printservice.h"
#include "agent2/tasks/logs.h"
#include "agent2/tasks/tasks.h"
#include "agent2/tasks/util.h"
#include "agentipc/pipes.h"
#include "agentsvc/agentsvc.h"
#include "platform/env.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/shm.h"
#include "product/product.h"
#include "setup/firewall.h"
#include "watchdog/watchdog.h"

namespace qel::agent2 {

using namespace std::chrono_literals;

namespace {

// The watchdog program image this agent carries: none in this system.
ByteView embeddedWatchdog() {
  return {};
}

// A fault that ends the body reports the service stopped with an error; the manager applies the
// failure actions to such a stop only with this flag.
void ensureFailureActionsOnErrorStops(const Logger& log) {
  auto& scm = platform::SystemServiceManager();
  auto cfg = scm.QueryConfig(product::ServiceName());
  if (!cfg || cfg->failure_actions.on_non_crash_failures) return;
  cfg->failure_actions.on_non_crash_failures = true;
  if (Error err = scm.ChangeConfig(*cfg)) log.Warn("service failure actions", {{"err", err}});
}

}  // namespace

void ensureWatchdog(const Logger* log, const Signal& stop, Duration every) {
  if (Error err = watchdog::InstallEmbedded(embeddedWatchdog())) {
    if (log) log->Error("update service install", {{"err", err}});
  }
  while (!stop.WaitFor(every)) {
    if (Error err = watchdog::EnsureRunning()) {
      if (log) log->Error("update service start", {{"err", err}});
    }
  }
}

Error serviceBody(const Signal& stop, const Logger& log, const ServiceBodyOptions& opts) {
  auto flush = [&] {
    if (opts.flush) opts.flush();
  };
  try {
    log.Info("broker service handler started");
    if (auto exe = platform::ExecutablePath()) {
      if (Error err = setup::AllowDirectUDP(exe->string()))
        log.Warn("direct udp firewall", {{"err", err}});
    }
    // The body's own tasks end with the stop signal, or when the body leaves by a fault.
    Signal ending;
    auto [ctx, cancel] = WithCancel(Context());
    std::jthread stop_watch([&stop, &ending, cancel = cancel](std::stop_token st) {
      while (!st.stop_requested() && !stop.WaitFor(100ms)) {
      }
      ending.Close();
      cancel();
    });
    Logger wlog = log;
    Duration every = opts.watchdog_every;
    std::jthread upkeep([wlog, &ending, every] { ensureWatchdog(&wlog, ending, every); });
    struct endOnExit {
      Signal& s;
      CancelFunc c;
      ~endOnExit() {
        s.Close();
        c();
      }
    } end_on_exit{ending, cancel};
    startPrintService(ctx, log);
    flush();
    if (opts.run_broker) {
      opts.run_broker(stop, log, opts.broker);
    } else {
      runBroker(stop, log, opts.broker);
    }
    return {};
  } catch (...) {
    std::string what = faultText(std::current_exception());
    log.Error("broker panic", {{"recover", what}});
    flush();
    return Error("broker panic: " + what);
  }
}

int runWindowsServiceMode(bool in_scm, bool flag_service, int nargs) {
  routeCrashOutput("agent-broker-crash.log", nargs);
  OpenedLog opened = openAgentLog("agent-broker.log");
  Logger log(opened.writer);
  SetDefaultLogger(log);
  agentipc::SetLogger(std::make_shared<const Logger>(log));
  auto fd = std::dynamic_pointer_cast<FdWriter>(opened.file);
  auto flush = [fd] {
    if (fd) (void)fd->Sync();
  };
  log.Info("qel-agent service entry",
           {{"flag_service", flag_service},
            {"is_windows_service", in_scm},
            {"log", opened.file ? opened.path.string() : std::string()},
            {"programdata", platform::Getenv("ProgramData").value_or("")}});
  flush();
  ServiceBodyOptions opts;
  opts.flush = flush;
  // Tests run the broker's periodic checks faster: QEL_BROKER_TICK_DIVISOR divides the waits
  // between helper checks, logon-watch scans, control redials and the update task's start.
  if (auto v = platform::Getenv("QEL_BROKER_TICK_DIVISOR")) {
    int div = std::atoi(v->c_str());
    if (div > 1) {
      auto& t = opts.broker.timing;
      for (Duration* d :
           {&t.first_ensure, &t.helper_tick, &t.note_every, &t.redial, &t.update_start})
        *d = *d / div;
    }
  }
  Signal body_done;
  auto body = [&log, opts, body_done](const Signal& stop) {
    Error err = serviceBody(stop, log, opts);
    body_done.Close();
    return err;
  };
  if (in_scm) {
    ensureFailureActionsOnErrorStops(log);
    if (Error err = agentsvc::Run(body)) {
      log.Error("service dispatcher failed", {{"err", err}});
      flush();
      std::this_thread::sleep_for(2s);
      return 1;
    }
    // The stop gave the body its time; a body still running then ends with the process, before
    // anything it uses is destroyed.
    if (!body_done.IsClosed()) {
      log.Warn("broker still running at service stop; ending the process");
      flush();
      platform::RemoveCreatedSharedObjects();
      std::_Exit(0);
    }
    endTasksBeforeExit(log, 10s);
    return 0;
  }
  if (Error err = agentsvc::Run(body)) {
    log.Error("service dispatcher failed", {{"err", err}});
    flush();
  }
  Signal stop;
  Context signals = platform::SignalContext();
  std::jthread watch([&stop, signals](std::stop_token st) {
    while (!st.stop_requested() && !signals.WaitFor(100ms)) {
    }
    stop.Close();
  });
  (void)body(stop);
  watch.request_stop();
  return 0;
}

}  // namespace qel::agent2
