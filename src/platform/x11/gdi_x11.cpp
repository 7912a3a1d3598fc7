// GDI on X11: the root window is the screen and the desktop window, top-level windows are the
// window manager's clients, window copies read the window itself and PrintWindow its composite
// pixmap (the connection redirects every top-level window, automatically, so each keeps its own
// pixels even where others cover it).
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/gdi.h"
#include "platform/sysutil.h"
#include "platform/x11/x11.h"
#include "platform/x11/xconn.h"

namespace qel::platform::x11 {

namespace {

struct Geometry {
  Rect outer;  // in root coordinates, border included
  int border = 0;
  bool viewable = false;
};

class X11Gdi final : public Gdi {
 public:
  explicit X11Gdi(std::string display) : holder_(std::move(display)) {
    holder_.OnOpen([](XConn& c) {
      std::lock_guard lk(c.mu());
      if (c.has_composite) {
        XCompositeRedirectSubwindows(c.dpy(), c.root(), CompositeRedirectAutomatic);
        XSync(c.dpy(), False);
      }
    });
  }

  int SystemMetric(int index) override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    switch (index) {
      case kSmCxScreen:
        return Monitors(x).front().Width();
      case kSmCyScreen:
        return Monitors(x).front().Height();
      case kSmRemoteSession: {
        // A display reached over the network (also through ssh's forwarding) is remote.
        std::string_view name = x.name();
        auto colon = name.rfind(':');
        std::string_view host = colon == std::string_view::npos ? "" : name.substr(0, colon);
        return !host.empty() && host != "unix" ? 1 : 0;
      }
    }
    return 0;
  }

  std::optional<DisplayDevice> EnumDisplayDevice(int index) override {
    auto c = holder_.Get();
    if (!c || index < 0) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    auto outputs = Outputs(x);
    if (index >= static_cast<int>(outputs.size())) return std::nullopt;
    return outputs[index].device;
  }

  Error CopyFromDC(WindowHandle window, int x, int y, std::uint32_t,
                   const PixelTarget& out) override {
    auto c = holder_.Get();
    if (!c) return Errorf("GetDC failed ({})", c.error().Message());
    XConn& xc = **c;
    std::lock_guard lk(xc.mu());
    if (window == 0 || window == xc.root()) return GrabRoot(xc, x, y, out, "BitBlt");
    return GrabWindow(xc, static_cast<Window>(window), x, y, out, "GetDC", "BitBlt");
  }

  Result<LentPixels> LendFromScreen(int x, int y, int w, int h) override {
    auto c = holder_.Get();
    if (!c) return Unexpected(Errorf("GetDC failed ({})", c.error().Message()));
    XConn& xc = **c;
    std::lock_guard lk(xc.mu());
    return GrabberFor(xc).Lend(xc.root(), x, y, w, h, ScreenRect(xc), "BitBlt");
  }

  Error CopyFromWindowDC(WindowHandle window, int x, int y, std::uint32_t,
                         const PixelTarget& out) override {
    auto c = holder_.Get();
    if (!c) return Errorf("GetWindowDC failed ({})", c.error().Message());
    XConn& xc = **c;
    std::lock_guard lk(xc.mu());
    if (window == xc.root()) return GrabRoot(xc, x, y, out, "BitBlt");
    Window frame = FrameOf(xc, static_cast<Window>(window));
    if (!frame) return Error("GetWindowDC failed (BadWindow)");
    return GrabWindow(xc, frame, x, y, out, "GetWindowDC", "BitBlt");
  }

  Error CopyFromDisplayDC(std::string_view device, int x, int y, std::uint32_t,
                          const PixelTarget& out) override {
    auto c = holder_.Get();
    if (!c) return Errorf("CreateDCW({}) failed ({})", device, c.error().Message());
    XConn& xc = **c;
    std::lock_guard lk(xc.mu());
    if (device.empty()) return GrabRoot(xc, x, y, out, "BitBlt");
    for (const auto& o : Outputs(xc)) {
      if (o.device.name != device) continue;
      if (o.bounds.Empty()) break;
      return GrabRoot(xc, o.bounds.left + x, o.bounds.top + y, out, "BitBlt");
    }
    return Errorf("CreateDCW({}) failed (no such display device)", device);
  }

  Error PrintWindow(WindowHandle window, const PixelTarget& out) override {
    auto c = holder_.Get();
    if (!c) return Errorf("PrintWindow failed ({})", c.error().Message());
    XConn& xc = **c;
    std::lock_guard lk(xc.mu());
    if (!xc.has_composite) return Error("PrintWindow failed (no Composite extension)");
    Window frame = FrameOf(xc, static_cast<Window>(window));
    if (!frame) return Error("GetWindowDC failed (BadWindow)");
    Display* dpy = xc.dpy();
    ErrorTrap trap(dpy);
    Pixmap pix = XCompositeNameWindowPixmap(dpy, frame);
    int code = trap.Finish();
    if (code) return Errorf("PrintWindow failed ({})", ErrorName(dpy, code));
    Window root_ret;
    int gx, gy;
    unsigned gw = 0, gh = 0, gb, depth;
    Error err;
    {
      ErrorTrap t2(dpy);
      XGetGeometry(dpy, pix, &root_ret, &gx, &gy, &gw, &gh, &gb, &depth);
      code = t2.Finish();
    }
    if (code) {
      err = Errorf("PrintWindow failed ({})", ErrorName(dpy, code));
    } else {
      err = GrabberFor(xc).Grab(pix, 0, 0, Rect{0, 0, int(gw), int(gh)}, out, "PrintWindow");
    }
    XFreePixmap(dpy, pix);
    XSync(dpy, False);
    return err;
  }

  WindowHandle DesktopWindow() override {
    auto c = holder_.Get();
    return c ? (*c)->root() : 0;
  }

  WindowHandle ShellWindow() override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    for (Window w : Clients(x)) {
      if (HasType(x, w, "_NET_WM_WINDOW_TYPE_DESKTOP")) return w;
    }
    return 0;
  }

  WindowHandle ForegroundWindow() override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    auto active = GetProperty32(x, x.root(), x.Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!active.empty() && active[0] != 0) return active[0];
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x.dpy(), &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == x.root()) return 0;
    return TopLevelOf(x, focus);
  }

  WindowHandle FindWindowClass(std::string_view class_name) override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    auto clients = Clients(x);
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      auto cls = Class(x, *it);
      if (cls && detail::EqualFoldAscii(*cls, class_name)) return *it;
    }
    return 0;
  }

  std::vector<WindowHandle> EnumWindows() override {
    auto c = holder_.Get();
    if (!c) return {};
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    auto clients = Clients(x);
    return std::vector<WindowHandle>(clients.rbegin(), clients.rend());
  }

  std::optional<Rect> WindowRect(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    Window frame = FrameOf(x, static_cast<Window>(window));
    if (!frame) return std::nullopt;
    auto g = GeometryOf(x, frame);
    if (!g) return std::nullopt;
    return g->outer;
  }

  std::optional<Rect> ExtendedFrameBounds(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    // Client-side decorations leave an invisible shadow margin around the visible frame.
    auto ext = GetProperty32(x, window, x.Intern("_GTK_FRAME_EXTENTS"), XA_CARDINAL);
    if (ext.size() != 4) return std::nullopt;
    auto g = GeometryOf(x, static_cast<Window>(window));
    if (!g) return std::nullopt;
    Rect r = g->outer;
    r.left += int(ext[0]);
    r.right -= int(ext[1]);
    r.top += int(ext[2]);
    r.bottom -= int(ext[3]);
    if (r.Empty()) return std::nullopt;
    return r;
  }

  // X has no cloaking.
  std::optional<std::uint32_t> Cloaked(WindowHandle) override { return std::nullopt; }

  std::optional<std::string> ClassName(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    return Class(x, static_cast<Window>(window));
  }

  bool IsWindowVisible(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return false;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    auto g = GeometryOf(x, static_cast<Window>(window));
    return g && g->viewable;
  }

  bool IsIconic(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return false;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    Atom wm_state = x.Intern("WM_STATE");
    auto st = GetProperty32(x, window, wm_state, wm_state);
    if (!st.empty() && st[0] == IconicState) return true;
    for (auto a : GetProperty32(x, window, x.Intern("_NET_WM_STATE"), XA_ATOM)) {
      if (a == x.Intern("_NET_WM_STATE_HIDDEN")) return true;
    }
    return false;
  }

  std::uint32_t ExStyle(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    std::uint32_t style = 0;
    for (const char* t :
         {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
          "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
          "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
          "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"}) {
      if (HasType(x, static_cast<Window>(window), t)) style |= kWsExToolWindow;
    }
    ErrorTrap trap(x.dpy());
    XWMHints* hints = XGetWMHints(x.dpy(), static_cast<Window>(window));
    trap.Finish();
    if (hints) {
      if ((hints->flags & InputHint) && !hints->input) style |= kWsExNoActivate;
      XFree(hints);
    }
    return style;
  }

  WindowHandle Owner(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    Window owner = 0;
    ErrorTrap trap(x.dpy());
    Status ok = XGetTransientForHint(x.dpy(), static_cast<Window>(window), &owner);
    int code = trap.Finish();
    return ok && !code ? owner : 0;
  }

 private:
  struct Output {
    DisplayDevice device;
    Rect bounds;
  };

  static std::vector<Output> Outputs(XConn& x) {
    std::vector<Output> out;
    if (!x.has_randr) {
      out.push_back(
          {{"screen", kDisplayDeviceActive | kDisplayDevicePrimary},
           Rect{0, 0, DisplayWidth(x.dpy(), x.screen()), DisplayHeight(x.dpy(), x.screen())}});
      return out;
    }
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(x.dpy(), x.root());
    if (!res) return out;
    RROutput primary = XRRGetOutputPrimary(x.dpy(), x.root());
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(x.dpy(), res, res->outputs[i]);
      if (!info) continue;
      Output o;
      o.device.name.assign(info->name, info->nameLen);
      if (info->crtc) {
        o.device.state |= kDisplayDeviceActive;
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(x.dpy(), res, info->crtc)) {
          o.bounds =
              Rect{crtc->x, crtc->y, crtc->x + int(crtc->width), crtc->y + int(crtc->height)};
          XRRFreeCrtcInfo(crtc);
        }
      }
      if (res->outputs[i] == primary) o.device.state |= kDisplayDevicePrimary;
      XRRFreeOutputInfo(info);
      out.push_back(std::move(o));
    }
    XRRFreeScreenResources(res);
    return out;
  }

  static Rect ScreenRect(XConn& x) {
    return Rect{0, 0, DisplayWidth(x.dpy(), x.screen()), DisplayHeight(x.dpy(), x.screen())};
  }

  // The connection's own copier keeps its shared-memory segment from call to call.
  static Grabber& GrabberFor(XConn& x) { return x.grabber(); }

  static Error GrabRoot(XConn& x, int sx, int sy, const PixelTarget& out, std::string_view call) {
    return GrabberFor(x).Grab(x.root(), sx, sy, ScreenRect(x), out, call);
  }

  // Copies from a window: only what lies inside both the window and the screen is read.
  static Error GrabWindow(XConn& x, Window w, int sx, int sy, const PixelTarget& out,
                          std::string_view dc_call, std::string_view copy_call) {
    auto g = GeometryOf(x, w);
    if (!g) return Errorf("{} failed (BadWindow)", dc_call);
    if (!g->viewable) return Errorf("{} failed (window not viewable)", copy_call);
    int ox = g->outer.left + g->border, oy = g->outer.top + g->border;  // window origin on root
    Rect inside{-g->border, -g->border, g->outer.Width() - g->border,
                g->outer.Height() - g->border};
    Rect screen = ScreenRect(x);
    Rect on_screen{screen.left - ox, screen.top - oy, screen.right - ox, screen.bottom - oy};
    return GrabberFor(x).Grab(w, sx, sy, inside.Intersect(on_screen), out, copy_call);
  }

  static std::optional<Geometry> GeometryOf(XConn& x, Window w) {
    XWindowAttributes a{};
    ErrorTrap trap(x.dpy());
    Status ok = XGetWindowAttributes(x.dpy(), w, &a);
    int code = trap.Finish();
    if (!ok || code) return std::nullopt;
    int rx = a.x, ry = a.y;
    Window child;
    if (a.root != w) {
      Window parent = 0, root = 0, *kids = nullptr;
      unsigned n = 0;
      ErrorTrap t2(x.dpy());
      if (XQueryTree(x.dpy(), w, &root, &parent, &kids, &n) && kids) XFree(kids);
      if (parent && parent != x.root()) {
        XTranslateCoordinates(x.dpy(), parent, x.root(), a.x, a.y, &rx, &ry, &child);
      }
      if (t2.Finish()) return std::nullopt;
    }
    Geometry g;
    g.border = a.border_width;
    g.outer = Rect{rx, ry, rx + a.width + 2 * a.border_width, ry + a.height + 2 * a.border_width};
    g.viewable = a.map_state == IsViewable;
    return g;
  }

  // The ancestor of w that is a child of the root (w itself for an undecorated window); 0 when
  // w does not exist.
  static Window FrameOf(XConn& x, Window w) {
    for (int depth = 0; depth < 64; ++depth) {
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      ErrorTrap trap(x.dpy());
      Status ok = XQueryTree(x.dpy(), w, &root, &parent, &kids, &n);
      int code = trap.Finish();
      if (kids) XFree(kids);
      if (!ok || code) return 0;
      if (parent == root || parent == 0) return w;
      w = parent;
    }
    return 0;
  }

  // The client of the top-level window that holds w.
  static Window TopLevelOf(XConn& x, Window w) {
    Window frame = FrameOf(x, w);
    for (Window c : Clients(x)) {
      if (c == frame || FrameOf(x, c) == frame) return c;
    }
    return frame;
  }

  // Top-level windows bottom first: the window manager's stacking list, else the root's
  // children that can show pixels.
  static std::vector<Window> Clients(XConn& x) {
    auto list = GetProperty32(x, x.root(), x.Intern("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (!list.empty()) return std::vector<Window>(list.begin(), list.end());
    std::vector<Window> out;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    ErrorTrap trap(x.dpy());
    if (XQueryTree(x.dpy(), x.root(), &root, &parent, &kids, &n) && kids) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(x.dpy(), kids[i], &a) && a.c_class == InputOutput) {
          out.push_back(kids[i]);
        }
      }
      XFree(kids);
    }
    trap.Finish();
    return out;
  }

  static bool HasType(XConn& x, Window w, const char* type) {
    Atom want = x.Intern(type);
    for (auto a : GetProperty32(x, w, x.Intern("_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
      if (a == want) return true;
    }
    return false;
  }

  static std::optional<std::string> Class(XConn& x, Window w) {
    if (!GeometryOf(x, w)) return std::nullopt;
    if (HasType(x, w, "_NET_WM_WINDOW_TYPE_DESKTOP")) return "Progman";
    if (HasType(x, w, "_NET_WM_WINDOW_TYPE_DOCK")) return "Shell_TrayWnd";
    XClassHint hint{};
    ErrorTrap trap(x.dpy());
    Status ok = XGetClassHint(x.dpy(), w, &hint);
    trap.Finish();
    std::string out;
    if (ok) {
      if (hint.res_class) out = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }

  ConnHolder holder_;
};

}  // namespace

std::shared_ptr<Gdi> NewGdi(std::string display) {
  return std::make_shared<X11Gdi>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {

Gdi& SystemGdi() {
  static auto gdi = x11::NewGdi("");
  return *gdi;
}

}  // namespace qel::platform
