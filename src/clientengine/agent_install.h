// Installing and removing the host agent from the engine: the routes hand the work to an
// elevated copy of the engine and talk to it through a job file and a result file in the user's
// temporary folder; the child enrols this PC, stages the signed agent and runs the setup.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clientengine/engine.h"

namespace qel::clientengine {

inline constexpr std::string_view kJobFile = "qel-ui-install-job.json";
inline constexpr std::string_view kInstallResultFile = "qel-ui-agent-result.json";
inline constexpr std::string_view kUninstallResultFile = "qel-ui-uninstall-result.json";

struct InstallJob {
  std::string server, email, password, org_code, hostname;  // password in clear here
};

struct InstallResult {
  bool done = false;
  bool ok = false;
  std::string message;
  std::string warning;  // beside a success: what did not work (the tray did not start)
};

// What the route side runs; tests replace the elevated start, the program path and time.
struct ElevationHooks {
  std::function<Error(const std::filesystem::path&, const std::string&)> run_elevated;
  std::function<Result<std::filesystem::path>()> executable;
  std::function<std::string(const std::filesystem::path&)> short_path;
  Clock* clock = nullptr;               // real time
  std::function<void(Duration)> sleep;  // a real sleep
};

using ProgressFunc = std::function<void(const std::string&)>;

// The one-off modes' arguments: the rest of the first argument with the prefix, every leading
// and trailing double quote removed.
std::optional<std::string> InstallAgentArg(const std::vector<std::string>& args);
std::optional<std::string> UninstallAgentArg(const std::vector<std::string>& args);
// In an elevated process: the job file of this user's folder when it is at most 600 s old.
std::optional<std::filesystem::path> ElevatedPendingInstall(Clock& clock = RealClock());

// The child modes; exit code 0 or 1.
int RunInstallAgent(const std::filesystem::path& job);
int RunUninstallAgent(const std::filesystem::path& result);

// The routes' sides.
// The final result's warning, when any, goes to *warning.
Result<std::string> installElevated(const InstallJob& job, const ElevationHooks& hooks = {},
                                    std::string* warning = nullptr);
Result<std::string> uninstallElevated(const ElevationHooks& hooks = {});
std::string installCommand(const std::filesystem::path& job, const ElevationHooks& hooks = {});
std::string uninstallCommand(const std::filesystem::path& result, const ElevationHooks& hooks = {});
Result<std::string> waitInstallResult(const std::filesystem::path& result,
                                      const ElevationHooks& hooks = {},
                                      std::string* warning = nullptr);
// A result file's text; nullopt when it is not an object of the result's keys and types.
std::optional<InstallResult> parseInstallResult(std::string_view text);

// The child's side.
Result<std::string> installFromJob(const std::filesystem::path& job, const ProgressFunc& progress);
Result<std::string> enrollAndInstall(const ProgressFunc& progress, std::string server,
                                     std::string email, const std::string& password,
                                     std::string org_code, std::string hostname);
Result<std::filesystem::path> agentInstallStageDir();
// Writes the engine's tray payload flat into folder (0644).
Error writeEmbeddedAssets(const std::filesystem::path& folder);
void writeInstallResult(const std::filesystem::path& file, bool done, bool ok,
                        std::string_view message, std::string_view warning = {});

// The job file's JSON (password protected in the local-machine scope) and back.
Result<std::string> encodeInstallJob(const InstallJob& job);
Result<InstallJob> decodeInstallJob(std::string_view text);
// Reads a job only from a folder that no one but its owner and the administrators can write,
// owned by that folder's owner, this process's user or an administrator; removes it.
Result<std::string> readOwnJob(const std::filesystem::path& job);

// The user's temporary folder, derived from the profile folder (not TEMP).
Result<std::filesystem::path> userInstallDir();
std::filesystem::path longPath(const std::filesystem::path& p);
std::string shortPath(const std::filesystem::path& p);

// sc.exe query of the line-2 agent service: (installed, running).
std::pair<bool, bool> agentServiceState();
// The control server's English enrolment errors as the operator's texts.
std::string TranslateEnrollError(std::string_view text);

// The routes: status and JSON body.
std::pair<int, std::string> AgentStatusRoute(Engine& e);
std::pair<int, std::string> InstallAgentRoute(Engine& e, const ElevationHooks& hooks = {});
std::pair<int, std::string> UninstallAgentRoute(Engine& e, const ElevationHooks& hooks = {});

}  // namespace qel::clientengine
