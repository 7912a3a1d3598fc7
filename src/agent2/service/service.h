// Service mode: the broker service's log, the control handler under the service manager (or a
// console run with -service), the service body that prepares the computer and runs the broker,
// and the upkeep of the update service.
#pragma once

#include <functional>
#include <string>

#include "agent2/broker/broker.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"

namespace qel::agent2 {

// The whole mode; the exit code. in_scm: the service manager started the process;
// flag_service: -service from a console.
int runWindowsServiceMode(bool in_scm, bool flag_service, int nargs);

struct ServiceBodyOptions {
  BrokerOptions broker;
  Duration watchdog_every = std::chrono::seconds(300);
  // Flushes the log file to disk; nothing when empty.
  std::function<void()> flush;
  // The broker the body runs; runBroker when empty.
  std::function<void(const Signal&, const Logger&, const BrokerOptions&)> run_broker;
};

// The service body: runs until stop closes. A fault is caught, logged ("broker panic") and
// returned, so the service stops with an error and the manager's failure actions apply.
Error serviceBody(const Signal& stop, const Logger& log, const ServiceBodyOptions& opts = {});

// The update-service upkeep: the embedded program's install, then EnsureRunning every `every`
// until stop closes.
void ensureWatchdog(const Logger* log, const Signal& stop, Duration every);

}  // namespace qel::agent2
