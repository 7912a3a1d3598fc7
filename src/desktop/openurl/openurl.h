// Opening a web address for the person at the computer: in a new browser window, in a browser
// application window of a given size, or, for a local screen viewer's page, in the operator
// program's own viewer window ("QEL Screen"), maximised and in front. Only http and https
// addresses are opened, each handed to the started program as one argument.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/process.h"

namespace qel::desktop {

// What opening needs of the system; SystemOpenEnv wires the platform's. Tests give their own.
struct OpenEnv {
  std::vector<std::filesystem::path> browsers;         // browser programs, in the order tried
  std::vector<std::vector<std::string>> handlers;      // system handlers; the address is appended
  std::vector<std::filesystem::path> viewer_programs;  // operator programs, in the order tried
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<Result<platform::ProcessPtr>(const platform::ProcessOptions&)> start;
  // Finds a top-level window by its exact title, shows it maximised and in front.
  std::function<bool(std::string_view title)> activate;
  std::function<TimePoint()> now;
  std::function<void(Duration)> sleep;
};

// The platform's browsers and handlers, GatewayExecutableCandidates, the real clock.
OpenEnv SystemOpenEnv();

inline constexpr int kAppWidth = 1280, kAppHeight = 800;
inline constexpr int kViewerWidth = 1600, kViewerHeight = 900;
inline constexpr Duration kViewerWindowWait = std::chrono::seconds(12);
inline constexpr Duration kViewerWindowPoll = std::chrono::milliseconds(100);
inline constexpr Duration kViewerSurvive = std::chrono::milliseconds(600);
inline constexpr std::string_view kViewerWindowTitle = "QEL Screen";

// A new browser window ("--new-window ADDRESS"), else the first system handler that starts.
Error OpenURL(const OpenEnv& env, std::string_view url);
// A browser application window ("--app=ADDRESS --window-size=W,H"; a size of 0 or less is
// 1280 by 800), else OpenURL.
Error OpenURLApp(const OpenEnv& env, std::string_view url, int width, int height);
// The operator program's viewer window, else a 1600 by 900 application window.
Error OpenURLAppMaximized(const OpenEnv& env, std::string_view url);
inline Error OpenURLAppMaximized(std::string_view url) {
  return OpenURLAppMaximized(SystemOpenEnv(), url);
}

// Starts program with "--screen-viewer=ADDRESS"; true when it showed its viewer window within
// 12 s (checked every 100 ms) and still ran 600 ms later. A program that never shows the window
// is killed.
bool StartNativeScreenViewer(const OpenEnv& env, const std::filesystem::path& program,
                             std::string_view url);

// The operator program's files that exist, in the order tried: agent.json's gateway_exe (only
// when administrators alone may change agent.json), the install folder's display name and file
// name, this program when its name holds "gateway", then the two names beside this program.
// Equal paths (letter case ignored) are listed once.
std::vector<std::filesystem::path> GatewayExecutableCandidates();

// The platform's window list: the first top-level window titled exactly title is maximised and
// brought to the foreground.
bool ActivateWindowByTitle(std::string_view title);

}  // namespace qel::desktop
