// A recording synthetic input for tests: every SendInput call with its records, every legacy
// mouse event, posted and sent message and foreground change, in order; the cursor moves where
// SetCursorPos puts it unless the test pins it elsewhere, and the test scripts how many records
// SendInput accepts, the windows under points and the metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input.h"

namespace qel::platform {

class FakeInput final : public SyntheticInput {
 public:
  struct Posted {
    WindowHandle window = 0;
    std::uint32_t msg = 0;
    std::uint64_t wparam = 0;
    std::int64_t lparam = 0;
    bool sent = false;  // a SendMessage rather than a post
    bool operator==(const Posted&) const = default;
  };
  struct Legacy {
    std::uint32_t flags = 0;
    std::int32_t dx = 0, dy = 0;
    std::uint32_t data = 0;
    bool operator==(const Legacy&) const = default;
  };

  // Scripting; guarded by mu.
  std::mutex mu;
  std::map<int, int> metrics = {{0, 1920}, {1, 1080}, {36, 4},    {37, 4},
                                {76, 0},   {77, 0},   {78, 1920}, {79, 1080}};
  unsigned double_click_ms = 500;
  Point cursor;
  std::optional<Point> pinned;  // the cursor stays here whatever SetCursorPos asks
  std::uint32_t set_cursor_error = 0;
  // How many records each SendInput call accepts: the front entry is used up per call; when the
  // list is empty every record is accepted. A negative entry accepts all.
  std::vector<int> accept;
  std::uint32_t send_error = 87;
  // SendInput calls with absolute records whose coordinate flags are exactly this fail (0: none).
  std::uint32_t refuse_coords = 0;
  std::function<WindowHandle(Point)> window_at;  // none: no window anywhere
  std::map<WindowHandle, Point> client_origin;   // screen position of each client area
  std::map<WindowHandle, WindowHandle> root_of;  // the top-level ancestor (itself when absent)
  std::map<WindowHandle, std::uint32_t> thread_of;
  std::uint32_t thread_id = 7;
  WindowHandle foreground = 0;
  bool post_works = true;
  std::map<std::uint32_t, std::uint32_t> scan_of;  // MapVirtualKey; absent keys map to vk + 0x100

  // Observations.
  std::vector<std::vector<InputRecord>> sends;  // every SendInput call, accepted or not
  std::vector<Legacy> legacy;
  std::vector<Posted> posted;
  std::vector<bool> blocks;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> attaches;
  std::vector<WindowHandle> foregrounds;  // every SetForegroundWindow
  std::vector<Point> set_cursor;          // every SetCursorPos

  // Every record of every SendInput call, in order.
  std::vector<InputRecord> AllRecords();
  void Clear();

  SendResult SendInput(std::span<const InputRecord> records) override;
  void MouseEvent(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                  std::uint32_t data) override;
  bool BlockInput(bool block) override;
  std::optional<Point> CursorPos() override;
  std::uint32_t SetCursorPos(int x, int y) override;
  int SystemMetric(int index) override;
  unsigned DoubleClickTime() override;
  WindowHandle WindowFromPoint(Point p) override;
  std::optional<std::string> ClassName(WindowHandle window) override;
  std::optional<std::string> Title(WindowHandle window) override;
  std::optional<Point> ScreenToClient(WindowHandle window, Point p) override;
  bool PostMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                   std::int64_t lparam) override;
  void SendMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                   std::int64_t lparam) override;
  WindowHandle ForegroundWindow() override;
  WindowHandle RootAncestor(WindowHandle window) override;
  std::uint32_t WindowThread(WindowHandle window) override;
  std::uint32_t CurrentThreadId() override;
  bool AttachThreadInput(std::uint32_t from, std::uint32_t to, bool attach) override;
  bool SetForegroundWindow(WindowHandle window) override;
  std::uint32_t MapVirtualKey(std::uint32_t vk) override;
};

}  // namespace qel::platform
