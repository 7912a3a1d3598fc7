#include "agentsvc/agentsvc.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "product/product.h"

namespace qel::agentsvc {

using namespace platform;

Handler::Handler(Body run, Timing timing) : run_(std::move(run)), timing_(timing) {}

std::uint32_t Handler::Execute(const std::vector<std::string>&, ServiceRequestQueue& requests,
                               const ServiceStatusReporter& report) {
  report({kServiceStartPending});
  std::thread([this] {
    Error err;
    try {
      err = run_(stop_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qel-agent service panic: %s\n", e.what());
      err = Error(e.what());
    } catch (...) {
      std::fprintf(stderr, "qel-agent service panic: unknown fault\n");
      err = Error("unknown fault");
    }
    body_err_ = err;
    done_.Close();
  }).detach();
  const ServiceStatus running{kServiceRunning, kAcceptStop | kAcceptShutdown};
  report(running);
  for (;;) {
    auto r = requests.NextFor(timing_.done_poll);
    if (!r) {
      if (requests.Closed()) return 0;
      // A body that a fault ended stops the service with an error; one that returned by itself
      // leaves the service running until it is stopped.
      if (done_.IsClosed() && body_err_) {
        report({kServiceStopPending});
        return kFaultExitCode;
      }
      continue;
    }
    switch (r->control) {
      case kControlStop:
      case kControlShutdown:
        report({kServiceStopPending});
        stop_.Close();
        done_.WaitFor(timing_.stop_wait);
        return 0;
      case kControlInterrogate:
        report(running);
        break;
      default:
        break;
    }
  }
}

Error Run(Body run, Timing timing) {
  // Once the service has started, the handler lives as long as the process: a body still
  // running after the stop wait keeps using it until the process ends. A service that never
  // started ran no body, and its handler goes (the caller may go on without the manager).
  auto* h = new Handler(std::move(run), timing);
  std::atomic<bool> started{false};
  Error err =
      RunService(product::ServiceName(),
                 [h, &started](const std::vector<std::string>& args, ServiceRequestQueue& requests,
                               const ServiceStatusReporter& report) {
                   started = true;
                   return h->Execute(args, requests, report);
                 });
  if (!started) delete h;
  return err;
}

}  // namespace qel::agentsvc
