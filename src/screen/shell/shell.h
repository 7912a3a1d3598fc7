// The host's start menu and taskbar as the viewer lists them: the shortcuts of the start-menu
// folders with their icons, launching one of them, the windows that have taskbar buttons with
// their titles, applications and icons, and closing one of them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives.h"
#include "platform/gdi.h"
#include "platform/shell.h"
#include "screen/protocol/records.h"

namespace qel::screen {

// The platform pieces the lists use.
struct shellHost {
  platform::Gdi* gdi = nullptr;
  platform::Shell* shell = nullptr;
  // The machine's drives: start-menu paths travel as Windows paths.
  std::function<platform::DriveMap()> drives = platform::SystemDrives;
  // The start-menu folders (native); startMenuRoots when absent.
  std::function<std::vector<std::filesystem::path>()> roots;
};

// The interactive user's start menu, the process user's (%APPDATA%) and the machine's
// (%ProgramData%), each ...\Microsoft\Windows\Start Menu\Programs; duplicates are kept.
std::vector<std::filesystem::path> startMenuRoots();
// Names that stand for uninstallers.
bool skipStartName(std::string_view name);

// At most 120 start-menu entries, sorted by name, names made unique by their folder.
std::vector<StartApp> listStartMenuApps(const shellHost& host);
// Opens a shortcut of the start menu (a Windows path as listed); false when refused or failed.
bool launchStartApp(const shellHost& host, std::string_view path);

// At most 40 windows with taskbar buttons, by application and title; only the first window of
// each application carries the icon.
std::vector<TaskWindow> listTaskbarWindows(const shellHost& host);
bool taskbarButton(platform::Gdi& gdi, platform::WindowHandle window);
// The window's text, trimmed and cut to 120 characters.
std::string windowTitle(platform::Shell& shell, platform::WindowHandle window);
// Asks a window with a taskbar button to close; false when it has none or the request fails.
bool closeTaskWindow(const shellHost& host, platform::WindowHandle window);

// The drawn icon as base64 of a 32 × 32 PNG; empty when there is none or it is too large.
std::string hiconPNG(const std::optional<platform::DrawnIcon>& icon);

}  // namespace qel::screen
