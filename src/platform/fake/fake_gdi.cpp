#include "platform/fake/fake_gdi.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/sysutil.h"

namespace qel::platform {

FakeGdi::Paint FakeGdi::Solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return [r, g, b](int, int, const PixelTarget& out) {
    for (int y = 0; y < out.height; ++y) {
      std::uint8_t* p = out.Row(y);
      for (int x = 0; x < out.width; ++x, p += 4) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = 255;
      }
    }
    return Error();
  };
}

FakeGdi::Paint FakeGdi::Failing(std::string text) {
  return [text](int, int, const PixelTarget&) { return Error(text); };
}

FakeGdi::FakeGdi() {
  metrics[kSmCxScreen] = 1920;
  metrics[kSmCyScreen] = 1080;
  devices.push_back({"\\\\.\\DISPLAY1", kDisplayDeviceActive | kDisplayDevicePrimary});
  screen = Solid(0, 0, 0);
}

std::vector<std::string> FakeGdi::TakeCalls() {
  std::lock_guard lk(mu);
  return std::exchange(calls, {});
}

FakeGdi::Window* FakeGdi::Find(WindowHandle h) {
  for (auto& w : windows) {
    if (w.handle == h) return &w;
  }
  return nullptr;
}

Error FakeGdi::Run(std::string key, std::uint32_t rop, int x, int y, const PixelTarget& out,
                   const Paint& paint) {
  if (rop & kCaptureBlt) key += "+cb";
  calls.push_back(fmt::format("{} {},{} {}x{}", key, x, y, out.width, out.height));
  if (failing.contains(key)) return Errorf("{} failed (scripted)", key);
  if (!paint) return Errorf("{} failed (nothing to copy)", key);
  for (int r = 0; r < out.height; ++r) std::memset(out.Row(r), 0, std::size_t(out.width) * 4);
  return paint(x, y, out);
}

int FakeGdi::SystemMetric(int index) {
  std::lock_guard lk(mu);
  auto it = metrics.find(index);
  return it == metrics.end() ? 0 : it->second;
}

std::optional<DisplayDevice> FakeGdi::EnumDisplayDevice(int index) {
  std::lock_guard lk(mu);
  if (index < 0 || index >= static_cast<int>(devices.size())) return std::nullopt;
  return devices[index];
}

Error FakeGdi::CopyFromDC(WindowHandle window, int x, int y, std::uint32_t rop,
                          const PixelTarget& out) {
  std::lock_guard lk(mu);
  Paint paint = screen;
  if (window != 0 && window != desktop) {
    Window* w = Find(window);
    paint = !w ? Paint() : (w->client ? w->client : w->window_dc);
  }
  return Run(fmt::format("dc:{}", window), rop, x, y, out, paint);
}

Result<LentPixels> FakeGdi::LendFromScreen(int x, int y, int w, int h) {
  std::lock_guard lk(mu);
  if (!lend) return Unexpected(ErrLendUnavailable);
  auto mem = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
  PixelTarget t{mem->data(), w * 4, w, h};
  if (Error e = Run("lend:0", kSrcCopy, x, y, t, screen)) return Unexpected(e);
  for (std::size_t i = 0; i < mem->size(); i += 4) {
    std::swap((*mem)[i], (*mem)[i + 2]);
    (*mem)[i + 3] = 0x5A;
  }
  return LentPixels{mem->data(), w * 4, w, h, mem->size(), mem};
}

Error FakeGdi::CopyFromWindowDC(WindowHandle window, int x, int y, std::uint32_t rop,
                                const PixelTarget& out) {
  std::lock_guard lk(mu);
  Paint paint;
  if (window == desktop) {
    paint = screen;
  } else if (Window* w = Find(window)) {
    paint = w->window_dc;
  }
  return Run(fmt::format("windowdc:{}", window), rop, x, y, out, paint);
}

Error FakeGdi::CopyFromDisplayDC(std::string_view device, int x, int y, std::uint32_t rop,
                                 const PixelTarget& out) {
  std::lock_guard lk(mu);
  bool known = device.empty();
  for (const auto& d : devices) known = known || d.name == device;
  Paint paint = known ? screen : Failing(fmt::format("CreateDCW({}) failed (2)", device));
  return Run(fmt::format("displaydc:{}", device), rop, x, y, out, paint);
}

Error FakeGdi::PrintWindow(WindowHandle window, const PixelTarget& out) {
  std::lock_guard lk(mu);
  Paint paint;
  if (window == desktop) {
    paint = screen;
  } else if (Window* w = Find(window)) {
    paint = w->print;
  }
  return Run(fmt::format("print:{}", window), 0, 0, 0, out, paint);
}

WindowHandle FakeGdi::DesktopWindow() {
  std::lock_guard lk(mu);
  return desktop;
}
WindowHandle FakeGdi::ShellWindow() {
  std::lock_guard lk(mu);
  return shell;
}
WindowHandle FakeGdi::ForegroundWindow() {
  std::lock_guard lk(mu);
  return foreground;
}

WindowHandle FakeGdi::FindWindowClass(std::string_view class_name) {
  std::lock_guard lk(mu);
  for (const auto& w : windows) {
    if (detail::EqualFoldAscii(w.class_name, class_name)) return w.handle;
  }
  return 0;
}

std::vector<WindowHandle> FakeGdi::EnumWindows() {
  std::lock_guard lk(mu);
  std::vector<WindowHandle> out;
  for (const auto& w : windows) out.push_back(w.handle);
  return out;
}

std::optional<Rect> FakeGdi::WindowRect(WindowHandle window) {
  std::lock_guard lk(mu);
  if (Window* w = Find(window)) return w->rect;
  return std::nullopt;
}

std::optional<Rect> FakeGdi::ExtendedFrameBounds(WindowHandle window) {
  std::lock_guard lk(mu);
  if (Window* w = Find(window)) return w->frame_bounds;
  return std::nullopt;
}

std::optional<std::uint32_t> FakeGdi::Cloaked(WindowHandle window) {
  std::lock_guard lk(mu);
  if (Window* w = Find(window)) return w->cloaked;
  return std::nullopt;
}

std::optional<std::string> FakeGdi::ClassName(WindowHandle window) {
  std::lock_guard lk(mu);
  if (Window* w = Find(window)) return w->class_name;
  return std::nullopt;
}

bool FakeGdi::IsWindowVisible(WindowHandle window) {
  std::lock_guard lk(mu);
  Window* w = Find(window);
  return w && w->visible;
}

bool FakeGdi::IsIconic(WindowHandle window) {
  std::lock_guard lk(mu);
  Window* w = Find(window);
  return w && w->iconic;
}

std::uint32_t FakeGdi::ExStyle(WindowHandle window) {
  std::lock_guard lk(mu);
  Window* w = Find(window);
  return w ? w->ex_style : 0;
}

WindowHandle FakeGdi::Owner(WindowHandle window) {
  std::lock_guard lk(mu);
  Window* w = Find(window);
  return w ? w->owner : 0;
}

}  // namespace qel::platform
