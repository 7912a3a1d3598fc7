// GDI and the window manager as screen capture uses them: copies of the screen, of windows and of
// display devices into RGBA pixels, the list of top-level windows with their geometry and
// styles, display devices and the system metrics that choose capture paths.
//
// On Linux (platform/x11/x11.h) the screen is the X root window, the desktop window is the root,
// the top-level windows are the window manager's clients (its EWMH stacking list, or the root's
// children when no window manager runs), and PrintWindow reads the window's own composite pixmap,
// so it sees parts that other windows cover. Window types stand in for the shell's classes: a
// desktop window (_NET_WM_WINDOW_TYPE_DESKTOP) is of class "Progman" and is the shell window, a
// dock (_NET_WM_WINDOW_TYPE_DOCK) is of class "Shell_TrayWnd"; other windows carry the class of
// their WM_CLASS. Tool and menu window types have WS_EX_TOOLWINDOW, windows that refuse the input
// focus WS_EX_NOACTIVATE, and WM_TRANSIENT_FOR is the owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pixels.h"

namespace qel::platform {

// A window (HWND); 0 is no window.
using WindowHandle = std::uint64_t;

// Raster operations of the copies.
inline constexpr std::uint32_t kSrcCopy = 0xCC0020;
inline constexpr std::uint32_t kCaptureBlt = 1u << 30;  // layered windows are copied too

// System metrics (GetSystemMetrics).
inline constexpr int kSmCxScreen = 0;
inline constexpr int kSmCyScreen = 1;
inline constexpr int kSmRemoteSession = 0x1000;

// Extended window styles.
inline constexpr std::uint32_t kWsExToolWindow = 0x80;
inline constexpr std::uint32_t kWsExNoActivate = 1u << 27;

// Display device state flags.
inline constexpr std::uint32_t kDisplayDeviceActive = 1;
inline constexpr std::uint32_t kDisplayDevicePrimary = 4;
inline constexpr std::uint32_t kDisplayDeviceMirroring = 8;

// One entry of the display device list (EnumDisplayDevicesW without a device name).
struct DisplayDevice {
  std::string name;  // "\\.\DISPLAY1"; on Linux the output name ("screen", "HDMI-1")
  std::uint32_t state = 0;
};

class Gdi {
 public:
  virtual ~Gdi() = default;

  // GetSystemMetrics: 0 for an unknown index.
  virtual int SystemMetric(int index) = 0;
  // Display device number index, nullopt past the last one.
  virtual std::optional<DisplayDevice> EnumDisplayDevice(int index) = 0;

  // Copies into out (its width and height) from (x, y) of a device context; every pixel of out
  // is written, alpha 255; parts outside the source read black. Errors name the failed call.
  // CopyFromDC: the window's client-area context (GetDC; window 0 is the whole screen).
  virtual Error CopyFromDC(WindowHandle window, int x, int y, std::uint32_t rop,
                           const PixelTarget& out) = 0;
  // LendFromScreen: what CopyFromDC(0, x, y, kSrcCopy, ...) of a w × h target reads, lent
  // uncopied in the screen's own pixels, when the platform can lend them for that area (the
  // whole area on the screen, and a lendable buffer free); an error otherwise, after which the
  // caller copies instead. Lent buffers are never written while held.
  virtual Result<LentPixels> LendFromScreen(int x, int y, int w, int h);
  // CopyFromWindowDC: the whole window including its frame (GetWindowDC); window is not 0.
  virtual Error CopyFromWindowDC(WindowHandle window, int x, int y, std::uint32_t rop,
                                 const PixelTarget& out) = 0;
  // CopyFromDisplayDC: a display device context (CreateDCW): device "" is the "DISPLAY" driver
  // (the whole virtual screen), any other name that device, whose origin is its top-left.
  virtual Error CopyFromDisplayDC(std::string_view device, int x, int y, std::uint32_t rop,
                                  const PixelTarget& out) = 0;
  // PrintWindow: the window renders itself, whole, from its own top-left, into out (full
  // content first, then the plain form); window is not 0.
  virtual Error PrintWindow(WindowHandle window, const PixelTarget& out) = 0;

  // Windows.
  virtual WindowHandle DesktopWindow() = 0;
  virtual WindowHandle ShellWindow() = 0;
  virtual WindowHandle ForegroundWindow() = 0;
  // The first top-level window of the class (FindWindowW without a title), or 0.
  virtual WindowHandle FindWindowClass(std::string_view class_name) = 0;
  // Every top-level window, topmost first (EnumWindows order).
  virtual std::vector<WindowHandle> EnumWindows() = 0;
  // GetWindowRect: the outer rectangle in screen coordinates; nullopt when the call fails.
  virtual std::optional<Rect> WindowRect(WindowHandle window) = 0;
  // The window manager's extended frame bounds (the visible frame without invisible borders);
  // nullopt when the attribute cannot be read.
  virtual std::optional<Rect> ExtendedFrameBounds(WindowHandle window) = 0;
  // The cloaked attribute; nullopt when it cannot be read.
  virtual std::optional<std::uint32_t> Cloaked(WindowHandle window) = 0;
  // GetClassNameW; nullopt when the call fails.
  virtual std::optional<std::string> ClassName(WindowHandle window) = 0;
  virtual bool IsWindowVisible(WindowHandle window) = 0;
  virtual bool IsIconic(WindowHandle window) = 0;
  virtual std::uint32_t ExStyle(WindowHandle window) = 0;
  // The owner window (GetWindow with GW_OWNER), or 0.
  virtual WindowHandle Owner(WindowHandle window) = 0;
};

// The error of a Gdi that lends nothing.
extern const Error& ErrLendUnavailable;

// The system's GDI (on Linux the X display of $DISPLAY, from the platform_x11 library).
Gdi& SystemGdi();

}  // namespace qel::platform
