#include "screen/capture/windowview.h"

#include <algorithm>
#include <cstring>

#include "screen/capture/gdicapture.h"
#include "screen/capture/wgc.h"

namespace qel::screen {

std::optional<Rect> windowInputRect(platform::Gdi& gdi, platform::WindowHandle window,
                                    const Rect& bounds) {
  auto outer = windowRect(gdi, window);
  if (!outer) return std::nullopt;
  platform::Rect f = windowVisibleFrame(gdi, window, *outer);
  Rect frame{std::min(f.left, f.right), std::min(f.top, f.bottom), std::max(f.left, f.right),
             std::max(f.top, f.bottom)};
  Rect on = frame.Intersect(bounds);
  if (on.Width() > 15 && on.Height() > 15) return on;
  if (frame.Width() > 15 && frame.Height() > 15) return frame;
  return std::nullopt;
}

platform::WindowHandle rootWindow(platform::Gdi& gdi, platform::WindowHandle window) {
  // Owner chains are short; the bound only guards against a cycle.
  platform::WindowHandle w = window;
  for (int i = 0; i < 64 && w != 0; ++i) {
    platform::WindowHandle owner = gdi.Owner(w);
    if (owner == 0 || owner == w) break;
    w = owner;
  }
  return w;
}

void revealTaskWindow(platform::Gdi& gdi, platform::WindowControl& ctl,
                      platform::WindowHandle window, const BringForwardFunc& bring_forward) {
  if (window == 0) return;
  if (gdi.IsIconic(window)) ctl.Restore(window);
  ctl.SetTopmost(window, true);
  ctl.SetTopmost(window, false);
  if (bring_forward) {
    bring_forward(window);
  } else {
    ctl.SetForeground(window);
  }
}

RGBAImagePtr cropRectFromCapture(const RGBAImagePtr& full, const Rect& bounds, const Rect& window) {
  if (!full) return nullptr;
  CropRect c = windowCropRect(bounds, window);
  if (!c.ok) return nullptr;
  Rect fb = full->Bounds();
  if (c.ox < 0 || c.oy < 0 || c.ox + c.w > fb.Width() || c.oy + c.h > fb.Height()) return nullptr;
  auto out = std::make_shared<RGBAImage>(Rect{0, 0, c.w, c.h});
  for (int y = 0; y < c.h; ++y)
    RowToRGBA(full->Row(fb.y0 + c.oy + y) + std::size_t(c.ox) * 4, full->Layout(), out->Row(y),
              c.w);
  return out;
}

bool SystemWindowRoutines::Minimised(platform::WindowHandle window) {
  return gdi_.IsIconic(window);
}

platform::WindowHandle SystemWindowRoutines::Foreground() {
  return gdi_.ForegroundWindow();
}

platform::WindowHandle SystemWindowRoutines::Root(platform::WindowHandle window) {
  return rootWindow(gdi_, window);
}

std::optional<Rect> SystemWindowRoutines::InputRect(platform::WindowHandle window,
                                                    const Rect& bounds) {
  return windowInputRect(gdi_, window, bounds);
}

void SystemWindowRoutines::Reveal(platform::WindowHandle window) {
  revealTaskWindow(gdi_, ctl_, window, bringForward_);
}

WindowRoutines& DefaultWindowRoutines() {
  static auto* r = new SystemWindowRoutines(platform::SystemGdi(), platform::SystemWindowControl());
  return *r;
}

}  // namespace qel::screen
