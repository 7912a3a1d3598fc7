// The mouse cursor: the current cursor and whether it shows, the shared system cursors, and a
// cursor's hot spot, bitmap sizes and drawing (GetCursorInfo, LoadCursorW, CopyIcon,
// GetIconInfo, DrawIconEx).
//
// On Linux (platform/x11/x11.h) the current cursor comes from XFixes. A cursor whose name is one
// of a system cursor's names ("left_ptr", "xterm", "hand2", "watch", ...) has that system
// cursor's handle, so callers tell system cursors by handle as on Windows; any other cursor has a
// handle of its own that changes with the cursor. A fully transparent cursor counts as hidden.
// Cursors are copied and drawn from the image XFixes gave for their handle.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/io.h"

namespace qel::platform {

// A cursor (HCURSOR); 0 is none.
using CursorHandle = std::uint64_t;

// Identifiers of the shared system cursors (LoadCursorW with no instance).
inline constexpr std::uint32_t kOemIdcArrow = 32512;
inline constexpr std::uint32_t kOemIdcIbeam = 32513;
inline constexpr std::uint32_t kOemIdcWait = 32514;
inline constexpr std::uint32_t kOemIdcCross = 32515;
inline constexpr std::uint32_t kOemIdcUpArrow = 32516;
inline constexpr std::uint32_t kOemIdcSizeNWSE = 32642;
inline constexpr std::uint32_t kOemIdcSizeNESW = 32643;
inline constexpr std::uint32_t kOemIdcSizeWE = 32644;
inline constexpr std::uint32_t kOemIdcSizeNS = 32645;
inline constexpr std::uint32_t kOemIdcSizeAll = 32646;
inline constexpr std::uint32_t kOemIdcNo = 32648;
inline constexpr std::uint32_t kOemIdcHand = 32649;
inline constexpr std::uint32_t kOemIdcAppStarting = 32650;
inline constexpr std::uint32_t kOemIdcHelp = 32651;

// The cursor information record (GetCursorInfo).
struct CursorInfo {
  bool showing = false;  // flag bit 0
  CursorHandle handle = 0;
  std::int32_t x = 0, y = 0;
};

struct BitmapSize {
  std::int32_t width = 0, height = 0;
};

// The icon information record (GetIconInfo): the hot spot and the sizes of the mask bitmap and
// of the colour bitmap (none for a monochrome cursor).
struct IconInfo {
  std::uint32_t hot_x = 0, hot_y = 0;
  std::optional<BitmapSize> mask;
  std::optional<BitmapSize> color;
};

class Cursors {
 public:
  virtual ~Cursors() = default;
  // The current cursor; nullopt when the query fails.
  virtual std::optional<CursorInfo> Current() = 0;
  // A shared system cursor by its identifier; 0 when it cannot be loaded.
  virtual CursorHandle LoadSystem(std::uint32_t id) = 0;
  // A private copy of a cursor (CopyIcon), 0 when copying fails; Destroy releases a copy.
  virtual CursorHandle Copy(CursorHandle cursor) = 0;
  virtual void Destroy(CursorHandle copy) = 0;
  virtual std::optional<IconInfo> GetIconInfo(CursorHandle cursor) = 0;
  // Draws the cursor at 0,0 at width × height (DrawIconEx, image and mask) on a 32-bit top-down
  // bitmap whose every byte was first set to background; its bytes (blue, green, red, alpha per
  // pixel, width × height × 4), or nullopt when any step fails.
  virtual std::optional<Bytes> Draw(CursorHandle cursor, int width, int height,
                                    std::uint8_t background) = 0;
};

// The system's cursors (on Linux the X display of $DISPLAY, from platform_x11).
Cursors& SystemCursors();

}  // namespace qel::platform
