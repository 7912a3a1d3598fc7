// The separate update service QELGateway2Update: installing, starting, stopping and replacing
// it on the local service control manager. The broker only keeps it running; what the service
// itself does is its own program's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/services.h"

namespace qel::watchdog {

// The description and failure actions of the registration.
inline constexpr std::string_view kDescription =
    "Keeps the QEL Gateway agent service running and applies a staged update. Does not connect "
    "to the server.";
inline constexpr std::string_view kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr std::uint32_t kEventTypes = 7;  // error, warning, information

// The waits of the operations (tests shorten them).
struct Timing {
  Duration stop_poll = std::chrono::milliseconds(300);
  Duration uninstall_poll = std::chrono::milliseconds(200);
  Duration uninstall_wait = std::chrono::seconds(8);
  Duration kill_wait = std::chrono::milliseconds(400);
  Duration start_check = std::chrono::milliseconds(500);
  Duration replace_stop = std::chrono::seconds(60);
  Duration rename_for = std::chrono::seconds(30);
  Duration rename_retry = std::chrono::seconds(1);
};

// The service manager and waits the package uses; the system's by default.
struct Env {
  platform::ServiceManager* scm = &platform::SystemServiceManager();
  Timing timing;
};
const Env& SystemEnv();

Error Install(const std::filesystem::path& exe_path, const Env& env = SystemEnv());
Error Uninstall(const Env& env = SystemEnv());
// Writes the watchdog program out of body and keeps its service installed and running; a body
// shorter than 64 bytes means there is none (nothing to do).
Error InstallEmbedded(ByteView body, const Env& env = SystemEnv());
// Starts the update service when it is installed and not running.
Error EnsureRunning(const Env& env = SystemEnv());
bool Installed(const Env& env = SystemEnv());
bool RunningSelf(const Env& env = SystemEnv());

// Steps, named for tests.
Error startSelf(const Env& env);
Error stopWithin(Duration wait, const Env& env);
std::uint32_t serviceState(std::string_view name, const Env& env);
void setRecovery();
Error replaceExe(const std::filesystem::path& path, ByteView body, const Env& env);
Error selfTest(const std::filesystem::path& path);

}  // namespace qel::watchdog
