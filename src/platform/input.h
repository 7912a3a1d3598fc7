// Synthetic input as the host's injection uses it: the input queue (SendInput records), the older
// mouse-event call, the cursor position, the metrics and double-click time, the window under a
// point and its client coordinates, posted and sent window messages, the foreground window and
// the thread-input links that moving it needs, and the virtual-key to scan-code mapping.
//
// On Linux (platform/x11/x11.h) the input queue is XTest on the X display: absolute mouse records
// move the pointer, button and wheel flags press X buttons (wheel notches are buttons 4 to 7),
// virtual keys and scan codes become key codes of the server's keyboard map (XKB), and a Unicode
// record types its character through a spare key code bound to the character's keysym. Posted
// mouse messages go to the window as synthetic X button and motion events. X has no input block
// and no per-thread input queues: BlockInput and AttachThreadInput succeed and do nothing, and
// every window belongs to one UI thread (1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/gdi.h"

namespace qel::platform {

// Record types.
inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x1;
inline constexpr std::uint32_t kMouseLeftDown = 0x2;
inline constexpr std::uint32_t kMouseLeftUp = 0x4;
inline constexpr std::uint32_t kMouseRightDown = 0x8;
inline constexpr std::uint32_t kMouseRightUp = 0x10;
inline constexpr std::uint32_t kMouseMiddleDown = 0x20;
inline constexpr std::uint32_t kMouseMiddleUp = 0x40;
inline constexpr std::uint32_t kMouseWheel = 0x800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x1;
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kKeyUnicode = 0x4;
inline constexpr std::uint32_t kKeyScanCode = 0x8;

// One wheel notch.
inline constexpr int kWheelDelta = 120;

// System metrics of input.
inline constexpr int kSmCxDoubleClk = 36;
inline constexpr int kSmCyDoubleClk = 37;
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;

// Mouse window messages.
inline constexpr std::uint32_t kWmMouseMove = 0x200;
inline constexpr std::uint32_t kWmLButtonDown = 0x201;
inline constexpr std::uint32_t kWmLButtonUp = 0x202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x203;
inline constexpr std::uint32_t kWmRButtonDown = 0x204;
inline constexpr std::uint32_t kWmRButtonUp = 0x205;
inline constexpr std::uint32_t kWmRButtonDblClk = 0x206;
inline constexpr std::uint32_t kWmMButtonDown = 0x207;
inline constexpr std::uint32_t kWmMButtonUp = 0x208;
inline constexpr std::uint32_t kWmMButtonDblClk = 0x209;
inline constexpr std::uint32_t kWmMouseWheel = 0x20A;
inline constexpr std::uint32_t kWmMouseHWheel = 0x20E;

// One input record (INPUT): the mouse fields for type 0, the keyboard fields for type 1.
struct InputRecord {
  std::uint32_t type = kInputMouse;
  std::int32_t dx = 0, dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint16_t vk = 0, scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const InputRecord&) const = default;
};

// The size of one record as the platform counts it.
inline constexpr int kInputStructSize = 40;

// What SendInput answered: the records it accepted and, when fewer than given, the last error.
struct SendResult {
  unsigned got = 0;
  std::uint32_t error = 0;
};

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;

  // SendInput with every record in one call.
  virtual SendResult SendInput(std::span<const InputRecord> records) = 0;
  // mouse_event: one mouse event (the flags and fields of a mouse record).
  virtual void MouseEvent(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                          std::uint32_t data) = 0;
  // BlockInput; false when refused.
  virtual bool BlockInput(bool block) = 0;

  // GetCursorPos; nullopt when it fails.
  virtual std::optional<Point> CursorPos() = 0;
  // SetCursorPos: 0 on success, else the system error code.
  virtual std::uint32_t SetCursorPos(int x, int y) = 0;
  // GetSystemMetrics: 0 for an unknown index.
  virtual int SystemMetric(int index) = 0;
  // GetDoubleClickTime in milliseconds (0 when unknown).
  virtual unsigned DoubleClickTime() = 0;

  // WindowFromPoint; 0 for none.
  virtual WindowHandle WindowFromPoint(Point p) = 0;
  virtual std::optional<std::string> ClassName(WindowHandle window) = 0;
  virtual std::optional<std::string> Title(WindowHandle window) = 0;
  // ScreenToClient; nullopt when it fails.
  virtual std::optional<Point> ScreenToClient(WindowHandle window, Point p) = 0;
  // PostMessageW; false when refused. SendMessageW waits for the window to handle it.
  virtual bool PostMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                           std::int64_t lparam) = 0;
  virtual void SendMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                           std::int64_t lparam) = 0;

  // The foreground window, 0 for none; the top-level ancestor (GetAncestor GA_ROOT), 0 for none.
  virtual WindowHandle ForegroundWindow() = 0;
  virtual WindowHandle RootAncestor(WindowHandle window) = 0;
  // GetWindowThreadProcessId's thread (0 for none) and the calling thread's id.
  virtual std::uint32_t WindowThread(WindowHandle window) = 0;
  virtual std::uint32_t CurrentThreadId() = 0;
  virtual bool AttachThreadInput(std::uint32_t from, std::uint32_t to, bool attach) = 0;
  virtual bool SetForegroundWindow(WindowHandle window) = 0;

  // MapVirtualKeyW(vk, MAPVK_VK_TO_VSC): the scan code, 0 when the key has none.
  virtual std::uint32_t MapVirtualKey(std::uint32_t vk) = 0;
};

// The system's synthetic input (on Linux the X display of $DISPLAY, from platform_x11).
SyntheticInput& SystemInput();

}  // namespace qel::platform
