// The window routines of the single-window view: whether a window is minimised, the foreground
// window and a window's top-level owner, the window's rectangle on the shown display, bringing
// the window back and forward, and cutting it out of a whole-display picture.
#pragma once

#include <functional>
#include <optional>

#include "platform/gdi.h"
#include "platform/winctl.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// What the capture thread asks of the window system while one window is shown alone.
class WindowRoutines {
 public:
  virtual ~WindowRoutines() = default;
  virtual bool Minimised(platform::WindowHandle window) = 0;
  virtual platform::WindowHandle Foreground() = 0;
  // The window's top-level owner (the window itself when it has no owner).
  virtual platform::WindowHandle Root(platform::WindowHandle window) = 0;
  // The window's visible frame on the display bounds (windowInputRect).
  virtual std::optional<Rect> InputRect(platform::WindowHandle window, const Rect& bounds) = 0;
  // Restores a minimised window, puts it on top and in the foreground (revealTaskWindow).
  virtual void Reveal(platform::WindowHandle window) = 0;
};

// Brings a window to the foreground (the input side's bringWindowForward where it is wired).
using BringForwardFunc = std::function<void(platform::WindowHandle)>;

// The routines over a GDI and a window control.
class SystemWindowRoutines final : public WindowRoutines {
 public:
  // bring_forward: how Reveal brings the window forward (the control's SetForeground when empty).
  SystemWindowRoutines(platform::Gdi& gdi, platform::WindowControl& ctl,
                       BringForwardFunc bring_forward = {})
      : gdi_(gdi), ctl_(ctl), bringForward_(std::move(bring_forward)) {}
  bool Minimised(platform::WindowHandle window) override;
  platform::WindowHandle Foreground() override;
  platform::WindowHandle Root(platform::WindowHandle window) override;
  std::optional<Rect> InputRect(platform::WindowHandle window, const Rect& bounds) override;
  void Reveal(platform::WindowHandle window) override;

 private:
  platform::Gdi& gdi_;
  platform::WindowControl& ctl_;
  BringForwardFunc bringForward_;
};

// The routines over the system's GDI and window control.
WindowRoutines& DefaultWindowRoutines();

// The window's outer rectangle narrowed to its visible frame; its part on bounds when that is
// more than 15 pixels wide and high, else the whole frame when that is, else none.
std::optional<Rect> windowInputRect(platform::Gdi& gdi, platform::WindowHandle window,
                                    const Rect& bounds);
// The window's top-level owner, following the owner chain.
platform::WindowHandle rootWindow(platform::Gdi& gdi, platform::WindowHandle window);
// Nothing for 0; restores a minimised window, sets it topmost then not topmost, and brings it to
// the foreground (through bring_forward when given, else the control's SetForeground).
void revealTaskWindow(platform::Gdi& gdi, platform::WindowControl& ctl,
                      platform::WindowHandle window, const BringForwardFunc& bring_forward = {});
// The part of window on the display (display coordinates) as a new picture at 0,0, when it lies
// wholly inside full (a picture of the display); none otherwise.
RGBAImagePtr cropRectFromCapture(const RGBAImagePtr& full, const Rect& bounds, const Rect& window);

}  // namespace qel::screen
