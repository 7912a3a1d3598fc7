// The managed install of the host agent from a staged folder, and its removal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qel::setup {

// What the install writes into agent.json and where its files come from.
struct ManagedInstall {
  std::string server;
  std::vector<std::string> servers;
  std::string token;
  std::string device_id;
  std::string org_name;
  std::string org_code;
  std::string version;  // of the staged release; may be empty
  std::filesystem::path staged;
};

// Installs the staged agent as the running managed agent of this PC (line 2). A failure after
// the old agent was stopped leaves it removed and what the later steps had done.
Error InstallManagedAgent(const ManagedInstall& in);
// The warning of an install whose agent runs but whose tray did not start (empty: none); set by
// the last InstallManagedAgent of this process.
std::string LastInstallWarning();

// Whether an agent is on this PC (service, watchdog service, program or agent.json); stores
// line 2.
bool AgentPresent();
// Removes the agent from this PC; only the service's removal can fail it.
Error UninstallAgent();

// The install guard: the manual-installing marker, the updater and agent ended; end removes the
// marker.
Error BeginAgentInstallGuard(std::function<void()>& end);
// Whether path lies strictly inside InstallDir.
bool underInstallDir(const std::filesystem::path& path);
// The detached clean-up script of a folder that could not be removed.
std::string treeCleanupScript(const std::filesystem::path& folder);
// Starts the clean-up script of folder detached, in a process group of its own, so that it goes
// on removing the folder after the engine has ended; its process id.
Result<std::uint32_t> scheduleTreeCleanup(const std::filesystem::path& folder);
void removeTree(const std::filesystem::path& folder);

// The UI client installer that the UI update code links in: time limit, server, target folder.
using UiInstaller =
    std::function<Error(Duration, const std::string&, const std::filesystem::path&)>;
void SetUiClientInstaller(UiInstaller installer);

}  // namespace qel::setup
