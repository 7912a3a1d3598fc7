// A scriptable GDI for tests: a screen, display devices and top-level windows whose copies are
// painted by functions the test gives, with failures chosen per call and a log of every copy.
//
// Copies are named by keys: "dc:<window>" (CopyFromDC; window 0 is the screen), "windowdc:<window>"
// (CopyFromWindowDC), "displaydc:<device>" (CopyFromDisplayDC; "" for the DISPLAY driver) and
// "print:<window>" (PrintWindow), each followed by "+cb" when the raster operation has
// CAPTUREBLT. Window numbers are decimal.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/gdi.h"

namespace qel::platform {

class FakeGdi final : public Gdi {
 public:
  // Paints out as the source seen from (x, y); an error fails the copy.
  using Paint = std::function<Error(int x, int y, const PixelTarget& out)>;
  // A paint of one colour.
  static Paint Solid(std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // A paint that fails with text.
  static Paint Failing(std::string text);

  struct Window {
    WindowHandle handle = 0;
    std::string class_name;
    Rect rect;                         // outer rectangle
    std::optional<Rect> frame_bounds;  // extended frame bounds
    std::uint32_t cloaked = 0;
    bool visible = true;
    bool iconic = false;
    std::uint32_t ex_style = 0;
    WindowHandle owner = 0;
    Paint window_dc;  // CopyFromWindowDC; also CopyFromDC when client is empty
    Paint client;     // CopyFromDC of the window
    Paint print;      // PrintWindow; a missing paint fails
  };

  FakeGdi();

  // Scripting; every member is guarded by mu.
  std::mutex mu;
  std::map<int, int> metrics;          // kSmCxScreen and kSmCyScreen start at 1920 × 1080
  std::vector<DisplayDevice> devices;  // starts with one active "\\.\DISPLAY1"
  Paint screen;                        // CopyFromDC(0) and display devices; starts black
  std::vector<Window> windows;         // topmost first
  WindowHandle desktop = 0x10010;
  WindowHandle shell = 0;
  WindowHandle foreground = 0;
  bool lend = false;  // LendFromScreen lends the screen's paint as B, G, R, X (X = 0x5A)
  std::set<std::string> failing;   // copy keys that fail
  std::vector<std::string> calls;  // every copy: "<key> x,y wxh"

  // Clears the call log and returns what it held.
  std::vector<std::string> TakeCalls();
  // The window with this handle (nullptr when none); mu must be held.
  Window* Find(WindowHandle h);

  int SystemMetric(int index) override;
  std::optional<DisplayDevice> EnumDisplayDevice(int index) override;
  Error CopyFromDC(WindowHandle window, int x, int y, std::uint32_t rop,
                   const PixelTarget& out) override;
  // Key "lend:0"; ErrLendUnavailable unless lend is set.
  Result<LentPixels> LendFromScreen(int x, int y, int w, int h) override;
  Error CopyFromWindowDC(WindowHandle window, int x, int y, std::uint32_t rop,
                         const PixelTarget& out) override;
  Error CopyFromDisplayDC(std::string_view device, int x, int y, std::uint32_t rop,
                          const PixelTarget& out) override;
  Error PrintWindow(WindowHandle window, const PixelTarget& out) override;
  WindowHandle DesktopWindow() override;
  WindowHandle ShellWindow() override;
  WindowHandle ForegroundWindow() override;
  WindowHandle FindWindowClass(std::string_view class_name) override;
  std::vector<WindowHandle> EnumWindows() override;
  std::optional<Rect> WindowRect(WindowHandle window) override;
  std::optional<Rect> ExtendedFrameBounds(WindowHandle window) override;
  std::optional<std::uint32_t> Cloaked(WindowHandle window) override;
  std::optional<std::string> ClassName(WindowHandle window) override;
  bool IsWindowVisible(WindowHandle window) override;
  bool IsIconic(WindowHandle window) override;
  std::uint32_t ExStyle(WindowHandle window) override;
  WindowHandle Owner(WindowHandle window) override;

 private:
  Error Run(std::string key, std::uint32_t rop, int x, int y, const PixelTarget& out,
            const Paint& paint);
};

}  // namespace qel::platform
