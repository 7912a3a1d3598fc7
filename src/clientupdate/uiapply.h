// Bringing a staged UI package into use: the relaunch that hands over to the staged engine
// outside the runner's job, the staged engine's apply mode (wait for the old process, install
// into the agent's, the launch or the per-user folder, shortcuts, start the new UI) and the
// Windows version check of the direct install.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clientupdate/uiupdate.h"

namespace qel::platform {
class ServiceManager;
}

namespace qel::clientupdate {

inline constexpr std::string_view kApplyUiFlag = "--apply-ui-client=";
inline constexpr std::string_view kWaitPidFlag = "--wait-pid=";
inline constexpr std::string_view kSkipUiApply = "--skip-ui-apply";

// ---- The relaunch ----------------------------------------------------------------------------

// The command line that hands over to the staged engine (or, without one, starts the UI itself):
// "<next>\qel-client-engine.exe" --apply-ui-client="<ui folder>" --wait-pid=<pid>.
std::string uiRelaunchCommand(const std::filesystem::path& program, std::uint32_t pid);
// Starts a command line through the management service (WMI), outside this process's job.
Error startOutsideJob(const std::string& command_line);
// The staged engine, once the stage's signature, package hash and the engine file's own hash
// (against its entry in the verified package) check out; a stage that fails is removed.
Result<std::filesystem::path> verifiedStagedEngine();
// Hands over to the staged engine (checked as above) with this process's id; failures dropped.
void RestartUiClient(const std::filesystem::path& program);

// ---- The apply mode --------------------------------------------------------------------------

struct UiApplyArgs {
  std::filesystem::path launch_dir;
  std::int64_t pid = 0;
  std::vector<std::string> pass;  // the arguments after a lone "--"
  bool apply = false;             // --apply-ui-client= with a non-blank folder
};
UiApplyArgs ParseUiApply(const std::vector<std::string>& args);

// What the apply mode waits with and calls out to; tests replace the clock, the pauses, the
// process wait, the service check, the install and the start.
struct ApplyEnv {
  Clock* clock = &RealClock();
  std::function<void(Duration)> pause;
  // Waits up to the limit for a process to end (platform::WaitProcessByID).
  std::function<Error(std::uint32_t, Duration)> wait_process;
  std::function<bool()> agent_service;
  std::function<Error(const std::filesystem::path&, const StagedPackage&)> install;
  std::function<Error(const std::filesystem::path&, const std::vector<std::string>&)> start_ui;
};
// The real clock and sleeps, the platform's wait, service manager, installVerifiedUi, startUi.
ApplyEnv DefaultApplyEnv();

Error ApplyUiClient(const std::filesystem::path& launch_dir, std::int64_t pid,
                    const std::vector<std::string>& pass, const ApplyEnv& env = DefaultApplyEnv());

void waitForProcess(std::int64_t pid, const ApplyEnv& env);
// Whether the host agent's service is installed (also when it may not be opened for lack of
// access).
bool agentServiceInstalled(platform::ServiceManager& scm);
bool agentServiceInstalled();
// Whether the agent has brought the machine-wide copy in folder up to the stage.
bool installedUiReady(const std::filesystem::path& folder);
bool uiDirCurrent(const std::filesystem::path& folder, const Manifest& m);
// A folder that holds qel_ui.exe and does not lie in the staging folder.
bool launchDirUsable(const std::filesystem::path& folder);
// The stage into folder, retried for 20 s while files of the old copy are held open.
Error installStagedUiInto(const std::filesystem::path& folder, const ApplyEnv& env);
// The stage into the per-user folder, with its shortcuts; the folder.
Result<std::filesystem::path> installStagedUiForUser(const ApplyEnv& env);
// Removes ready and next.meta of the staging folder.
void forgetStagedUi();

// ProgramFiles\QELGateway2\client and LOCALAPPDATA\QEL\client.
std::filesystem::path uiInstallDir();
std::filesystem::path uiUserInstallDir();

// QEL.lnk on the user's desktop and in the user's Start-menu programs (the older
// "QEL Gateway.lnk" removed there); errors ignored.
void placeClientShortcuts(const std::filesystem::path& folder);
// Points shortcuts to other copies of qel_ui.exe of another version (not the agent's
// machine-wide copy) at program.
void retargetOlderShortcuts(const std::filesystem::path& program);
std::vector<std::filesystem::path> shortcutSearchDirs();

// Starts qel_ui.exe of folder with args in folder, without waiting.
Error startUi(const std::filesystem::path& folder, const std::vector<std::string>& args);
std::vector<std::string> withSkipUiApply(std::vector<std::string> args);

// Windows 10 (build 10240) or later.
bool uiClientOS();

}  // namespace qel::clientupdate
