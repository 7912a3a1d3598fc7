// Desktop duplication (DXGI output duplication on a Direct3D 11 device): a device, the
// duplication of one of its adapter's outputs, and copies of the newest desktop frame.
//
// Errors name the failing call and carry the result code as the platform gives it, in lower-case
// hexadecimal with the prefix 0x, beside its symbolic name:
// "AcquireNextFrame: 0x887a0026 DXGI_ERROR_ACCESS_LOST".
//
// On Linux (platform/x11/x11.h) a device is a connection of its own to the X server, the outputs
// are the active RandR monitors (the primary first), XDamage tells new frames and their changed
// rectangles, and XShm copies them. A missing XDamage extension makes duplication unsupported; a
// lost connection or a changed screen layout loses access, as a desktop switch does on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pixels.h"

namespace qel::platform {

// Result codes.
inline constexpr std::uint32_t kDxgiErrorNotFound = 0x887A0002;
inline constexpr std::uint32_t kDxgiErrorUnsupported = 0x887A0004;
inline constexpr std::uint32_t kDxgiErrorDeviceRemoved = 0x887A0005;
inline constexpr std::uint32_t kDxgiErrorNotCurrentlyAvailable = 0x887A0022;
inline constexpr std::uint32_t kDxgiErrorAccessLost = 0x887A0026;
inline constexpr std::uint32_t kDxgiErrorWaitTimeout = 0x887A0027;
inline constexpr std::uint32_t kEInvalidArg = 0x80070057;

// "call: 0x887a0026 DXGI_ERROR_ACCESS_LOST", with detail appended in parentheses when given.
Error DuplicationError(std::string_view call, std::uint32_t code, std::string_view detail = {});

// The no-new-frame error: the wait timed out, or only the pointer changed since the last frame.
extern const Error& ErrNoNewFrame;

struct FrameInfo {
  // Changed rectangles of this frame relative to the output's top-left (the whole output for the
  // first frame of a duplication).
  std::vector<Rect> dirty;
};

// A frame lent by LendFrame: its changed rectangles and its pixels.
struct LentFrame {
  FrameInfo info;
  LentPixels pixels;
};

// The duplication of one output.
class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  // The output's rectangle in desktop coordinates.
  virtual Result<Rect> DesktopBounds() = 0;
  // Whether copies draw the pointer shape into the picture.
  virtual void SetPointerDrawing(bool on) = 0;
  // Copies the newest desktop frame into out (the output's size), waiting at most wait for a new
  // one; ErrNoNewFrame when none came.
  virtual Result<FrameInfo> CopyFrame(std::chrono::milliseconds wait, const PixelTarget& out) = 0;
  // What CopyFrame gives, with the frame lent uncopied in the screen's own pixels (see
  // LentPixels), when the platform can lend it; ErrLendUnavailable before any wait otherwise (and
  // after one when no frame can be lent any more: the next CopyFrame then gives the whole output
  // as changed). The pointer is never drawn into a lent frame.
  virtual Result<LentFrame> LendFrame(std::chrono::milliseconds wait);
  // Waits at most wait for a new desktop frame and takes it: its changed rectangles, as
  // CopyFrame gives them, without copying anything; ErrNoNewFrame when none came, and
  // ErrRectsUnavailable before any wait where the platform copies only whole frames.
  virtual Result<FrameInfo> AcquireFrame(std::chrono::milliseconds wait);
  // Copies the rectangles rects (of the output, clipped to it) of the newest frame into out (the
  // output's size) as CopyFrame would, without the pointer; the rest of out is left as it is.
  virtual Error CopyRects(const std::vector<Rect>& rects, const PixelTarget& out);
};

// The error of a duplication that copies only whole frames.
extern const Error& ErrRectsUnavailable;

// A device with its immediate context, on the first adapter that is not a software adapter.
class DuplicationDevice {
 public:
  virtual ~DuplicationDevice() = default;
  // Duplicates output number index of the device's adapter in 8-bit RGBA (the newer interface
  // first, the older one second).
  virtual Result<std::unique_ptr<OutputDuplication>> DuplicateOutput(unsigned index) = 0;
};

class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;
  virtual Result<std::unique_ptr<DuplicationDevice>> CreateDevice() = 0;
};

// The system's desktop duplication (on Linux the X display of $DISPLAY, from platform_x11).
DesktopDuplication& SystemDuplication();

}  // namespace qel::platform
