// The agent's Windows service as setup installs, stops and removes it, and its recovery
// settings.
#pragma once

#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "platform/services.h"

namespace qel::setup {

// Waits of the service operations; tests shorten them.
struct ServiceTimings {
  Duration stop_deadline = std::chrono::seconds(8);  // before the process is ended
  Duration stop_poll = std::chrono::milliseconds(200);
  Duration after_kill = std::chrono::milliseconds(400);
  Duration stop_wait = std::chrono::seconds(20);  // Stop's whole wait
  Duration stop_wait_poll = std::chrono::milliseconds(300);
  Duration start_recheck = std::chrono::milliseconds(500);
  // The clock and the pause of the waits; null: the real ones (tests pass a clock that a pause
  // moves on).
  std::function<TimePoint()> now;
  std::function<void(Duration)> sleep;
};

// Creates and starts the agent service (ServiceName) for program (empty: this program), after
// removing an old one; registers its event-log source.
Error ServiceInstall(const std::filesystem::path& program,
                     platform::ServiceManager& scm = platform::SystemServiceManager(),
                     const ServiceTimings& t = {});
// Stops (8 s, then ends its process) and deletes the agent service; none is no error.
Error ServiceUninstall(platform::ServiceManager& scm = platform::SystemServiceManager(),
                       const ServiceTimings& t = {});
// Stops the agent service and waits up to 20 s ("service did not stop in time").
Error ServiceStop(platform::ServiceManager& scm = platform::SystemServiceManager(),
                  const ServiceTimings& t = {});
// Whether the agent service (ServiceName) can be opened with all access rights.
bool ServiceInstalled(platform::ServiceManager& scm = platform::SystemServiceManager());
// (exists, running) of a service opened with the query right only.
std::pair<bool, bool> queryService(
    std::string_view name, platform::ServiceManager& scm = platform::SystemServiceManager());
// Restart after 10 s, 30 s, 60 s; reset after a day (sc.exe failure); no result.
void setServiceRecovery();

// Sets the process-wide line from the agent services on this PC: a running service wins (line
// 2 first), then an installed line-2 service, else line 1.
void AdoptInstalledProductLine(platform::ServiceManager& scm = platform::SystemServiceManager());

}  // namespace qel::setup
