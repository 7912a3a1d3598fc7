// The service control manager (OpenSCManager, CreateService, ChangeServiceConfig(2),
// QueryServiceStatusEx, StartService, ControlService, DeleteService), the service side of it
// (StartServiceCtrlDispatcher, RegisterServiceCtrlHandlerEx, SetServiceStatus) and the event log
// (RegisterEventSource, ReportEvent, the EventLog\Application registry keys).
//
// Linux has no service manager; this is a simulation. The service database is a file under the
// platform root (ROOT/.kernel/services.json, changed under a file lock so several processes can
// share it): each service's configuration and its current status. Starting a service starts a small
// supervising program, qel-scm-host (sim/scmhost.h), that stands for the manager's part in that
// service: it starts the service's command line with the marker kServiceVar=<name> in the
// environment (which StartedByServiceManager and RunService read, in the supervisor's direct child
// only), records its process id, waits for it, records the stop, and when the service failed,
// applies the failure actions (restart after their delay; the failure count resets after the reset
// period). A stop control is SIGTERM to the service process. As on Windows, a service fails when
// its process ends while no stop was asked and it had not reported itself stopped, or (with
// on_non_crash_failures) when it reports stopped with a non-zero exit code. The service's standard
// output and error go to ROOT/.kernel/services/NAME.log.
//
// The event log is the text file ROOT/.kernel/eventlog/Application.log, one line per event; the
// registered sources are kept in the service database.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qel::platform {

// Service states (SERVICE_STATUS.dwCurrentState).
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Start types.
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

// Controls (SERVICE_CONTROL_*) and the accepted-controls bits (SERVICE_ACCEPT_*).
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// System error codes of the service calls.
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorExceptionInService = 1064;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// One failure action (SC_ACTION).
struct FailureAction {
  enum class Type { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };
  Type type = Type::kNone;
  Duration delay{};
  bool operator==(const FailureAction&) const = default;
};

// What the manager does when the service fails (SERVICE_FAILURE_ACTIONS and its flag): the
// n-th failure since the last reset takes actions[n-1], the last one for every later failure.
struct FailureActions {
  Duration reset_period{};  // zero: the count never resets
  std::vector<FailureAction> actions;
  std::string command;  // for kRunCommand (recorded only)
  bool on_non_crash_failures = false;
  bool operator==(const FailureActions&) const = default;
};

// A service's configuration.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  // The command line the manager starts: the program (quoted when it holds blanks) and its
  // arguments, read back as CommandLineToArgvW does.
  std::string binary_path;
  std::uint32_t start_type = kServiceDemandStart;
  std::string account = "LocalSystem";
  FailureActions failure_actions;
  bool operator==(const ServiceConfig&) const = default;
};

// A service's status (SERVICE_STATUS_PROCESS).
struct ServiceStatus {
  std::uint32_t state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t pid = 0;  // 0 when not running
  // The failures counted since the last reset (not part of SERVICE_STATUS; shown for tools).
  std::uint32_t failure_count = 0;
};

// The local service control manager. All calls fail with the system's codes: 1060 for a name
// that is not installed, 1072 for a service marked for deletion, and as below.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // CreateService: 1073 when a service of that name exists; the name must not be empty (123).
  virtual Error Create(const ServiceConfig& config) = 0;
  // ChangeServiceConfig and ChangeServiceConfig2 in one: replaces the configuration of
  // config.name; the status stays.
  virtual Error ChangeConfig(const ServiceConfig& config) = 0;
  virtual Result<ServiceConfig> QueryConfig(std::string_view name) = 0;
  virtual Result<ServiceStatus> Query(std::string_view name) = 0;
  // StartService: 1056 unless stopped, 1058 when disabled; returns once the service process
  // runs (its state is then start pending or later), 1053 when it could not be started.
  virtual Error Start(std::string_view name, const std::vector<std::string>& args = {}) = 0;
  // ControlService: stop and shutdown ask the service process to stop (1062 when it is stopped,
  // 1061 while it stops already); interrogate answers the current status; others: 1052.
  virtual Result<ServiceStatus> Control(std::string_view name, std::uint32_t control) = 0;
  // DeleteService: a stopped service goes at once, a running one when it stops.
  virtual Error Delete(std::string_view name) = 0;
  // The installed service names.
  virtual Result<std::vector<std::string>> List() = 0;
};

// The machine's service manager (on Linux: the simulation).
ServiceManager& SystemServiceManager();

// Waits until a service reaches a state (or is gone, when state is kServiceStopped), polling
// every interval; ErrWaitTimeout-like error "service NAME: still in state N" after timeout.
Error WaitServiceState(ServiceManager& scm, std::string_view name, std::uint32_t state,
                       Duration timeout, Duration interval = std::chrono::milliseconds(20));

// ---- The service process's side ----

// The environment variable by which the manager marks a service process: the service name.
inline constexpr std::string_view kServiceVar = "QEL_PLATFORM_SERVICE";

// Whether the service control manager started this process (not merely one of the service's
// own children, which inherit the marker).
bool StartedByServiceManager();

// One control request to the service (svc.ChangeRequest): the control and the status the
// service last reported.
struct ServiceRequest {
  std::uint32_t control = 0;
  ServiceStatus current;
};

// The requests the manager sends to a running service, in order. Safe from any thread.
class ServiceRequestQueue {
 public:
  void Push(ServiceRequest r);
  void Close();
  // The next request; nullopt once the queue is closed and empty.
  std::optional<ServiceRequest> Next();
  // As Next, giving up (nullopt) after d.
  std::optional<ServiceRequest> NextFor(Duration d);
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceRequest> q_;
  bool closed_ = false;
};

// Reports the service's status to the manager (SetServiceStatus).
using ServiceStatusReporter = std::function<void(const ServiceStatus&)>;

// The service's control handler: runs the service, taking requests and reporting its status,
// and returns its exit code (0: a clean stop).
using ServiceMain =
    std::function<std::uint32_t(const std::vector<std::string>& args, ServiceRequestQueue& requests,
                                const ServiceStatusReporter& report)>;

// StartServiceCtrlDispatcher for one service: runs main until it returns, delivering the
// manager's controls to its queue (on Linux SIGTERM becomes a stop request), and reports the
// service stopped with main's exit code. Fails at once with 1063 when this process was not
// started by the manager as that service.
Error RunService(std::string_view name, const ServiceMain& main);

// ---- The event log ----

inline constexpr std::uint32_t kEventError = 1;
inline constexpr std::uint32_t kEventWarning = 2;
inline constexpr std::uint32_t kEventInformation = 4;

struct EventSource {
  std::string name;
  std::string message_file;  // the message file path, kept as an expandable string
  std::uint32_t types = 0;   // the supported event types (bits above)
  bool operator==(const EventSource&) const = default;
};

// Registers a source of the Application log (eventlog.InstallAsEventCreate); an existing source
// of that name fails ("... registry key already exists").
Error InstallEventSource(const EventSource& source);
// Removes a source; an unknown one fails (error 2).
Error RemoveEventSource(std::string_view name);
std::optional<EventSource> FindEventSource(std::string_view name);
// Writes one event (ReportEvent) to the log.
Error ReportEvent(std::string_view source, std::uint32_t type, std::uint32_t id,
                  std::string_view text);
// The event log file.
std::filesystem::path EventLogPath();

}  // namespace qel::platform
