// Window control on X11 (see platform/winctl.h).
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "platform/winctl.h"
#include "platform/x11/x11.h"
#include "platform/x11/xconn.h"

namespace qel::platform::x11 {
namespace {

constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
constexpr long kSourcePager = 2;  // requests on the user's behalf

class X11WindowControl final : public WindowControl {
 public:
  explicit X11WindowControl(std::string display) : holder_(std::move(display)) {}

  bool Restore(WindowHandle window) override {
    return Run(window, [](XConn& x, Window w, bool wm) {
      if (wm) {
        // A window manager de-iconifies a window it is asked to activate.
        Request(x, w, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0});
        Request(x, w, "_NET_WM_STATE",
                {kNetWmStateRemove, long(x.Intern("_NET_WM_STATE_HIDDEN")), 0, 1});
      }
      XMapWindow(x.dpy(), w);
      if (!wm) {
        Atom wm_state = x.Intern("WM_STATE");
        if (!GetProperty32(x, w, wm_state, wm_state).empty()) {
          unsigned long st[2] = {NormalState, None};
          XChangeProperty(x.dpy(), w, wm_state, wm_state, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(st), 2);
        }
        RemoveAtom(x, w, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
      }
    });
  }

  bool SetTopmost(WindowHandle window, bool topmost) override {
    return Run(window, [topmost](XConn& x, Window w, bool wm) {
      if (wm)
        Request(x, w, "_NET_WM_STATE",
                {topmost ? kNetWmStateAdd : kNetWmStateRemove,
                 long(x.Intern("_NET_WM_STATE_ABOVE")), 0, 1});
      XMapWindow(x.dpy(), w);
      if (topmost) XRaiseWindow(x.dpy(), w);
    });
  }

  bool SetForeground(WindowHandle window) override {
    return Run(window, [](XConn& x, Window w, bool wm) {
      if (wm) {
        Request(x, w, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0});
        return;
      }
      XRaiseWindow(x.dpy(), w);
      XSetInputFocus(x.dpy(), w, RevertToParent, CurrentTime);
      Atom active = x.Intern("_NET_ACTIVE_WINDOW");
      if (!GetProperty32(x, x.root(), active, XA_WINDOW).empty()) {
        unsigned long id = w;
        XChangeProperty(x.dpy(), x.root(), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&id), 1);
      }
    });
  }

  bool Maximize(WindowHandle window) override {
    return Run(window, [](XConn& x, Window w, bool wm) {
      Atom vert = x.Intern("_NET_WM_STATE_MAXIMIZED_VERT");
      Atom horz = x.Intern("_NET_WM_STATE_MAXIMIZED_HORZ");
      XMapWindow(x.dpy(), w);
      if (wm) {
        Request(x, w, "_NET_WM_STATE", {kNetWmStateAdd, long(vert), long(horz), 1});
        return;
      }
      Atom state = x.Intern("_NET_WM_STATE");
      auto items = GetProperty32(x, w, state, XA_ATOM);
      for (Atom a : {vert, horz}) {
        if (std::find(items.begin(), items.end(), a) == items.end()) items.push_back(a);
      }
      XChangeProperty(x.dpy(), w, state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(items.data()), int(items.size()));
      XMoveResizeWindow(x.dpy(), w, 0, 0, DisplayWidth(x.dpy(), DefaultScreen(x.dpy())),
                        DisplayHeight(x.dpy(), DefaultScreen(x.dpy())));
    });
  }

 private:
  template <typename Fn>
  bool Run(WindowHandle window, Fn fn) {
    if (window == 0) return false;
    auto c = holder_.Get();
    if (!c) return false;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    Window w = static_cast<Window>(window);
    XWindowAttributes a{};
    {
      ErrorTrap trap(x.dpy());
      Status ok = XGetWindowAttributes(x.dpy(), w, &a);
      if (trap.Finish() || !ok) return false;
    }
    ErrorTrap trap(x.dpy());
    fn(x, w, WindowManagerRuns(x));
    return trap.Finish() == 0;
  }

  // A window manager announces itself through _NET_SUPPORTING_WM_CHECK on the root.
  static bool WindowManagerRuns(XConn& x) {
    return !GetProperty32(x, x.root(), x.Intern("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).empty();
  }

  static void Request(XConn& x, Window w, const char* type, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = x.Intern(type);
    ev.xclient.format = 32;
    int i = 0;
    for (long d : data) ev.xclient.data.l[i++] = d;
    XSendEvent(x.dpy(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  static void RemoveAtom(XConn& x, Window w, const char* prop, const char* atom) {
    Atom p = x.Intern(prop), a = x.Intern(atom);
    auto items = GetProperty32(x, w, p, XA_ATOM);
    std::vector<unsigned long> kept;
    for (auto v : items)
      if (v != a) kept.push_back(v);
    if (kept.size() == items.size()) return;
    XChangeProperty(x.dpy(), w, p, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(kept.data()), int(kept.size()));
  }

  ConnHolder holder_;
};

}  // namespace

std::shared_ptr<WindowControl> NewWindowControl(std::string display) {
  return std::make_shared<X11WindowControl>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {

WindowControl& SystemWindowControl() {
  static auto c = x11::NewWindowControl("");
  return *c;
}

}  // namespace qel::platform
