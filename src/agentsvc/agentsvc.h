// The broker service's side of the service control manager: the control handler that reports
// the service's states, runs the service body on a task of its own and asks it to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/services.h"

namespace qel::agentsvc {

// The service body: runs until stop closes. It returns an error when a fault ended it; the
// service is then reported stopped with an error, so the manager's failure actions apply.
using Body = std::function<Error(const Signal& stop)>;

struct Timing {
  Duration stop_wait = std::chrono::seconds(20);  // how long a stop waits for the body
  Duration done_poll = std::chrono::milliseconds(200);
};

// The exit code reported for a body that a fault ended (ERROR_EXCEPTION_IN_SERVICE).
inline constexpr std::uint32_t kFaultExitCode = platform::kErrorExceptionInService;

class Handler {
 public:
  explicit Handler(Body run, Timing timing = {});
  // The control handler: reports start pending, runs the body, reports running and serves the
  // requests until a stop or shutdown; returns the service's exit code.
  std::uint32_t Execute(const std::vector<std::string>& args,
                        platform::ServiceRequestQueue& requests,
                        const platform::ServiceStatusReporter& report);
  const Signal& stop() const { return stop_; }
  const Signal& done() const { return done_; }

 private:
  Body run_;
  Timing timing_;
  Signal stop_;
  Signal done_;
  Error body_err_;  // written before done_ closes
};

// Connects the process to the service manager as the broker service and runs until the service
// has stopped; fails at once when the manager did not start this process.
Error Run(Body run, Timing timing = {});

}  // namespace qel::agentsvc
