// Window placement and activation as the single-window view uses them: restoring a minimised
// window (ShowWindow with SW_RESTORE), moving it to the top of the z-order (SetWindowPos with
// HWND_TOPMOST and HWND_NOTOPMOST, no move, no resize, shown), maximising it and making it the
// foreground window.
//
// On Linux (platform/x11) a window is an X window. With a window manager running, restoring and
// activating go through the window manager's requests (_NET_ACTIVE_WINDOW, _NET_WM_STATE); without
// one the calls do what the absent window manager would: map the window, mark it normal in
// WM_STATE, raise it, give it the input focus, record it as the root's active window, and for
// maximising mark it _NET_WM_STATE_MAXIMIZED_VERT/HORZ and size it to the screen.
#pragma once

#include "platform/gdi.h"

namespace qel::platform {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Shows a minimised window again at its normal place; false when the window is gone.
  virtual bool Restore(WindowHandle window) = 0;
  // Places the window in (true) or out of (false) the topmost band, shown, without moving or
  // resizing it; false when the window is gone.
  virtual bool SetTopmost(WindowHandle window, bool topmost) = 0;
  // Makes the window the foreground window; false when the window is gone.
  virtual bool SetForeground(WindowHandle window) = 0;
  // Shows the window maximised (ShowWindow with SW_MAXIMIZE); false when the window is gone.
  virtual bool Maximize(WindowHandle window) = 0;
};

// The system's window control (on Linux the X display of $DISPLAY, from platform_x11).
WindowControl& SystemWindowControl();

}  // namespace qel::platform
