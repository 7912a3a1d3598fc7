// Setup of this PC's host agent as the operator's engine does it: what is installed (line, state,
// credentials), the shell utilities of the install (elevation, shortcuts, the Run value, the
// transfer-folder shortcut) and the H.264 encoder notice.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qel::setup {

// ---- Installed agent -------------------------------------------------------------------------

// The trimmed "device_id" of ConfigDir\agent.json; empty when the file cannot be read, is not a
// JSON object or has no such text.
std::string LocalDeviceID();

struct AgentStatus {
  bool installed = false;
  bool running = false;  // a process named AgentExe runs (only when installed)
  bool outdated = false;
  std::string build;  // the installed build id (only when installed)
  std::string expected_build;
  std::string install_dir;
  std::string start_hint;  // "Пуск → QEL Agent"
  std::string device_id;   // only when installed
};

// The installed agent: installed when InstallDir\AgentExe and ConfigDir\agent.json both exist,
// else when the agent service can be opened (which needs elevation).
AgentStatus LocalAgentStatus(std::string_view expected_build);
// Only the installed flag of LocalAgentStatus (no build id is worked out).
bool LocalAgentInstalled();
// Whether a process of that executable name runs (case ignored).
bool processRunning(std::string_view image);
// The trimmed agent.build of the folder when not blank, else FileBuildID of its AgentExe.
std::string ReadAgentBuildID(const std::filesystem::path& folder);
// The first 12 bytes of the file's SHA-256 in lower-case hexadecimal; empty when unreadable.
std::string FileBuildID(const std::filesystem::path& path);

struct AgentCredentials {
  std::string server;  // with a scheme, without trailing "/"
  std::string token;
  bool allow_insecure = false;
};
// ConfigDir\agent.json through ParseAgentCredentials; a read error is returned unchanged.
Result<AgentCredentials> LocalAgentCredentials();
// "agent credentials incomplete" when the chosen server or the trimmed token is empty.
Result<AgentCredentials> ParseAgentCredentials(std::string_view json);
// The first of active_url, servers, server that is not an IP address, else the first non-empty.
std::string preferredEndpoint(std::string_view active_url, const std::vector<std::string>& servers,
                              std::string_view server);
bool endpointIsIP(std::string_view text);

// ---- Shell utilities -------------------------------------------------------------------------

// Whether this process's token is elevated.
bool IsAdmin();
// Starts program elevated ("runas") with its own folder as working folder: hidden with
// parameters, or visible without. "elevation failed (%d)" when the shell refuses.
Error RunElevated(const std::filesystem::path& program, const std::string& parameters);
Error RunElevatedVisible(const std::filesystem::path& program);
// The computer's host name; "PC" when it cannot be read or is empty.
std::string Hostname();

// A text as one single-quoted PowerShell string literal's content: every single quote,
// including the typographic ones U+2018 to U+201B that PowerShell also ends a literal with,
// doubled.
std::string escapePS(std::string_view text);

// Writes a shortcut (replacing one of that path); the icon may be empty.
Error CreateShortcutWithIcon(const std::filesystem::path& shortcut, const std::string& target,
                             const std::string& arguments, const std::filesystem::path& dir,
                             const std::string& icon);
// The machine-wide Run value (needs elevation); deleting a missing value is no error.
Error SetRunValue(std::string_view name, std::string_view command);
Error DeleteRunValue(std::string_view name);

// The user's desktop, the all-users desktop and the all-users Start-menu programs folder.
std::filesystem::path DesktopDir();
std::filesystem::path CommonDesktopDir();
std::filesystem::path StartMenuDir();
// CommonDesktopDir then DesktopDir, trimmed, empty ones and repeats left out.
std::vector<std::filesystem::path> transferShortcutDirs();
// The opener batch file of the transfer folder.
std::string transferOpenCmd();
// Writes InstallDir\Open-QEL-Transfer.cmd, the transfer folder and "QEL Transfer.lnk" on the
// desktops; failures ignored.
void PlaceTransferFolderShortcut(const std::filesystem::path& install_dir);
void RemoveTransferFolderShortcuts();

// ---- H.264 encoder notice --------------------------------------------------------------------

// The probe's answers; the engine's default enumerates the media framework.
// The encoder tests of the notice: whether H.264 is available, and the probe that gives the
// reason when it is not.
struct H264Probe {
  std::function<bool()> available;
  std::function<Error()> probe;
};
// The notice's text.
std::string h264NoticeText();
// Records the encoder state in ConfigDir\h264-status.txt and, when none is available, tells
// the user and offers the features dialog (Yes) or the help page (No). Line 1: nothing.
void NotifyH264IfMissing();
void notifyH264IfMissingWith(const H264Probe& probe);

}  // namespace qel::setup
