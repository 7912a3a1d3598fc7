// The shell as the start menu and the taskbar lists need it: shortcut files (IShellLinkW) and
// their icons (SHGetFileInfoW), opening a shortcut as the session's user, and the top-level
// windows' texts, processes, icons and close requests (GetWindowTextW,
// GetWindowThreadProcessId, QueryFullProcessImageNameW, WM_GETICON and class icons drawn with
// DrawIconEx, PostMessageW WM_CLOSE). The other window properties come from gdi.h.
//
// On Linux a shortcut is a ".lnk" file holding a desktop entry ("[Desktop Entry]" with Exec,
// Path and Icon keys; Icon names a PNG file); it is opened by starting its Exec command line in
// its Path folder as the user of this process, the session's user. Windows are those of gdi.h
// on the X display: their text is _NET_WM_NAME (else WM_NAME), their process _NET_WM_PID, the
// image path /proc/<pid>/exe, the icon _NET_WM_ICON, and closing sends _NET_CLOSE_WINDOW to the
// window manager (WM_DELETE_WINDOW to the window when none runs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/gdi.h"
#include "platform/process.h"

namespace qel::platform {

// An icon drawn into a 32 × 32 top-down device-independent section: B, G, R, A per pixel.
struct DrawnIcon {
  static constexpr int kSize = 32;
  std::vector<std::uint8_t> bgra;  // kSize * kSize * 4 bytes
};

// What a shortcut starts.
struct ShortcutTarget {
  std::string program;            // the program: a path or a bare name
  std::vector<std::string> args;  // its arguments
  std::filesystem::path dir;      // its working folder; empty: none given
  std::filesystem::path icon;     // its icon file; empty: none given
};

class Shell {
 public:
  virtual ~Shell() = default;
  // The window's text as UTF-8; empty when it has none.
  virtual std::string WindowText(WindowHandle window) = 0;
  // The process of the window's thread; 0 when unknown.
  virtual ProcessId WindowProcess(WindowHandle window) = 0;
  // The full image path of a process; empty when it cannot be read.
  virtual std::string ProcessImagePath(ProcessId pid) = 0;
  // The window's own icon (class small, class large, then WM_GETICON small-2, small, big);
  // nullopt when it has none. Must not wait long on a window that does not answer.
  virtual std::optional<DrawnIcon> WindowIcon(WindowHandle window) = 0;
  // The shell's large icon for a file; nullopt when there is none.
  virtual std::optional<DrawnIcon> FileIcon(const std::filesystem::path& file) = 0;
  // Posts the close message to the window; false when it cannot be posted.
  virtual bool PostClose(WindowHandle window) = 0;
  // Opens a shortcut with the "open" verb as the session's logged-on user; an error when the
  // shortcut cannot be read, nobody is logged on or the start fails.
  virtual Error OpenShortcut(const std::filesystem::path& shortcut) = 0;
};

// The shell of this session's desktop (on Linux the X display of $DISPLAY, from
// platform_x11shell); each call makes one of its own, which opens its connections at first use.
std::shared_ptr<Shell> NewSystemShell();

// Reads a shortcut file (on Linux its desktop entry; field codes such as %f are dropped from the
// command line).
Result<ShortcutTarget> ReadShortcut(const std::filesystem::path& shortcut);
// Writes a shortcut file, replacing one of that path (Windows: the WScript.Shell object's
// CreateShortcut; Linux: a desktop entry that ReadShortcut reads back).
Error WriteShortcut(const std::filesystem::path& shortcut, const ShortcutTarget& target);
// Starts a shortcut's target detached, as the session's logged-on user.
Error StartShortcutTarget(const ShortcutTarget& target);
// /proc/<pid>/exe on Linux; empty when it cannot be read.
std::string ProcessImagePathOf(ProcessId pid);

}  // namespace qel::platform
