// Displays: the active monitors in enumeration order, the process's DPI awareness, and the modes
// of the current display device with temporary mode changes (EnumDisplaySettingsW,
// ChangeDisplaySettingsW).
//
// On Linux (platform/x11/x11.h) the monitors are the active RandR monitors, the primary first;
// X coordinates are physical pixels, so DPI awareness needs nothing. The current display device
// is the primary output: its modes are the output's RandR modes, and a change sets the mode of
// its CRTC (and the screen size around it).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/pixels.h"

namespace qel::platform {

// Fields of the display mode record (DEVMODEW's dmFields).
inline constexpr std::uint32_t kDmBitsPerPel = 0x40000;
inline constexpr std::uint32_t kDmPelsWidth = 0x80000;
inline constexpr std::uint32_t kDmPelsHeight = 0x100000;
inline constexpr std::uint32_t kDmDisplayFrequency = 0x400000;

inline constexpr int kEnumCurrentSettings = -1;
inline constexpr std::uint32_t kCdsFullscreen = 4;  // a temporary change
inline constexpr std::int32_t kDispChangeSuccessful = 0;
inline constexpr std::int32_t kDispChangeFailed = -1;
inline constexpr std::int32_t kDispChangeBadMode = -2;

// The fields of a display mode record (DEVMODEW) that callers read and write; platform_id
// carries whatever the platform needs to find the mode again.
struct DisplayMode {
  std::uint32_t fields = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frequency = 0;
  std::uint32_t flags = 0;
  std::uint64_t platform_id = 0;
  bool operator==(const DisplayMode&) const = default;
};

class Displays {
 public:
  virtual ~Displays() = default;
  // SetProcessDpiAwarenessContext(per monitor, version 2).
  virtual Error SetPerMonitorDpiAware() = 0;
  // The active monitors' rectangles in virtual-desktop coordinates, in enumeration order.
  virtual std::vector<Rect> Monitors() = 0;
  // EnumDisplaySettingsW of the current display device: mode number index, or the mode in force
  // for kEnumCurrentSettings; nullopt when the enumeration fails (past the last mode).
  virtual std::optional<DisplayMode> EnumMode(int index) = 0;
  // ChangeDisplaySettingsW: the result code (kDispChangeSuccessful on success) and, on failure,
  // the platform's error.
  virtual std::pair<std::int32_t, Error> ChangeMode(const DisplayMode& mode,
                                                    std::uint32_t flags) = 0;
};

// The system's displays (on Linux the X display of $DISPLAY, from platform_x11).
Displays& SystemDisplays();

}  // namespace qel::platform
