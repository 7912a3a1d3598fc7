// Synthetic input on X11 through XTest, with key codes from the server's keyboard map (see
// platform/input.h).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <mutex>

#include "platform/input.h"
#include "platform/x11/x11.h"
#include "platform/x11/xconn.h"

namespace qel::platform::x11 {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorAccessDenied = 5;

// Virtual keys and the keysyms of their keys.
const std::map<std::uint32_t, KeySym>& vkKeysyms() {
  static const auto* m = [] {
    auto* t = new std::map<std::uint32_t, KeySym>{
        {8, XK_BackSpace},    {9, XK_Tab},           {12, XK_Clear},      {13, XK_Return},
        {16, XK_Shift_L},     {17, XK_Control_L},    {18, XK_Alt_L},      {19, XK_Pause},
        {20, XK_Caps_Lock},   {27, XK_Escape},       {32, XK_space},      {33, XK_Prior},
        {34, XK_Next},        {35, XK_End},          {36, XK_Home},       {37, XK_Left},
        {38, XK_Up},          {39, XK_Right},        {40, XK_Down},       {44, XK_Print},
        {45, XK_Insert},      {46, XK_Delete},       {91, XK_Super_L},    {92, XK_Super_R},
        {93, XK_Menu},        {106, XK_KP_Multiply}, {107, XK_KP_Add},    {109, XK_KP_Subtract},
        {110, XK_KP_Decimal}, {111, XK_KP_Divide},   {144, XK_Num_Lock},  {145, XK_Scroll_Lock},
        {160, XK_Shift_L},    {161, XK_Shift_R},     {162, XK_Control_L}, {163, XK_Control_R},
        {164, XK_Alt_L},      {165, XK_Alt_R},       {186, XK_semicolon}, {187, XK_equal},
        {188, XK_comma},      {189, XK_minus},       {190, XK_period},    {191, XK_slash},
        {192, XK_grave},      {219, XK_bracketleft}, {220, XK_backslash}, {221, XK_bracketright},
        {222, XK_apostrophe}, {226, XK_less},
    };
    for (std::uint32_t c = 'A'; c <= 'Z'; ++c) (*t)[c] = XK_a + (c - 'A');
    for (std::uint32_t c = '0'; c <= '9'; ++c) (*t)[c] = XK_0 + (c - '0');
    for (std::uint32_t i = 0; i < 10; ++i) (*t)[96 + i] = XK_KP_0 + i;
    for (std::uint32_t i = 0; i < 24; ++i) (*t)[112 + i] = XK_F1 + i;
    return t;
  }();
  return *m;
}

// Extended scan codes (after the 0xE0 prefix) and their evdev key codes; a plain scan code is
// its evdev code.
const std::map<std::uint16_t, int>& extendedScans() {
  static const std::map<std::uint16_t, int> m = {
      {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102},
      {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
      {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
  };
  return m;
}

KeyCode scanToKeycode(std::uint16_t scan, bool extended) {
  int evdev;
  if (extended) {
    auto it = extendedScans().find(scan & 0xFF);
    if (it == extendedScans().end()) return 0;
    evdev = it->second;
  } else {
    evdev = scan;
  }
  if (evdev <= 0 || evdev + 8 > 255) return 0;
  return static_cast<KeyCode>(evdev + 8);
}

std::uint16_t keycodeToScan(KeyCode kc) {
  int evdev = int(kc) - 8;
  if (evdev <= 0) return 0;
  for (const auto& [scan, code] : extendedScans())
    if (code == evdev) return scan;
  return evdev < 0x80 ? static_cast<std::uint16_t>(evdev) : 0;
}

class X11Input final : public SyntheticInput {
 public:
  explicit X11Input(std::string display) : holder_(std::move(display)) {
    holder_.OnOpen([this](XConn& x) {
      std::lock_guard lk(x.mu());
      int ev, err, major, minor;
      has_xtest_ = XTestQueryExtension(x.dpy(), &ev, &err, &major, &minor);
      spare_ = 0;
      bound_.clear();
    });
  }

  SendResult SendInput(std::span<const InputRecord> records) override {
    auto c = holder_.Get();
    if (!c) return {0, kErrorAccessDenied};
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    if (!has_xtest_) return {0, kErrorAccessDenied};
    unsigned got = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      bool ok = r.type == kInputMouse ? Mouse(x, r.flags, r.dx, r.dy, r.mouse_data) : Key(x, r);
      if (!ok) break;
      ++got;
    }
    XSync(x.dpy(), False);
    return {got, got == records.size() ? 0u : kErrorInvalidParameter};
  }

  void MouseEvent(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                  std::uint32_t data) override {
    auto c = holder_.Get();
    if (!c) return;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    if (!has_xtest_) return;
    Mouse(x, flags, dx, dy, data);
    XSync(x.dpy(), False);
  }

  bool BlockInput(bool) override { return true; }

  std::optional<Point> CursorPos() override {
    auto c = holder_.Get();
    if (!c) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(x.dpy(), x.root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    return Point{rx, ry};
  }

  std::uint32_t SetCursorPos(int px, int py) override {
    auto c = holder_.Get();
    if (!c) return kErrorAccessDenied;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    XWarpPointer(x.dpy(), None, x.root(), 0, 0, 0, 0, px, py);
    return trap.Finish() ? kErrorAccessDenied : 0;
  }

  int SystemMetric(int index) override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    switch (index) {
      case kSmCxScreen:
      case kSmCyScreen: {
        auto mons = Monitors(x);
        if (mons.empty()) return 0;
        return index == kSmCxScreen ? mons.front().Width() : mons.front().Height();
      }
      case kSmCxDoubleClk:
      case kSmCyDoubleClk:
        return 4;
      case kSmXVirtualScreen:
      case kSmYVirtualScreen:
        return 0;
      case kSmCxVirtualScreen:
        return DisplayWidth(x.dpy(), x.screen());
      case kSmCyVirtualScreen:
        return DisplayHeight(x.dpy(), x.screen());
      default:
        return 0;
    }
  }

  unsigned DoubleClickTime() override { return 500; }

  WindowHandle WindowFromPoint(Point p) override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    Window w = x.root(), child = None;
    int cx, cy;
    for (int depth = 0; depth < 32; ++depth) {
      if (!XTranslateCoordinates(x.dpy(), x.root(), w, p.x, p.y, &cx, &cy, &child)) break;
      if (child == None) break;
      w = child;
    }
    trap.Finish();
    return w;
  }

  std::optional<std::string> ClassName(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c || !window) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    XClassHint hint{};
    std::optional<std::string> out;
    if (XGetClassHint(x.dpy(), Window(window), &hint)) {
      out = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    trap.Finish();
    return out;
  }

  std::optional<std::string> Title(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c || !window) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    char* name = nullptr;
    std::optional<std::string> out;
    if (XFetchName(x.dpy(), Window(window), &name) && name) {
      out = name;
      XFree(name);
    } else {
      out = "";
    }
    if (trap.Finish()) return std::nullopt;
    return out;
  }

  std::optional<Point> ScreenToClient(WindowHandle window, Point p) override {
    auto c = holder_.Get();
    if (!c || !window) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    int cx = 0, cy = 0;
    Window child;
    bool ok = XTranslateCoordinates(x.dpy(), x.root(), Window(window), p.x, p.y, &cx, &cy, &child);
    if (trap.Finish() || !ok) return std::nullopt;
    return Point{cx, cy};
  }

  bool PostMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                   std::int64_t lparam) override {
    return Deliver(window, msg, wparam, lparam, false);
  }

  void SendMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                   std::int64_t lparam) override {
    Deliver(window, msg, wparam, lparam, true);
  }

  WindowHandle ForegroundWindow() override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    auto active = GetProperty32(x, x.root(), x.Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!active.empty() && active.front() != 0) return active.front();
    Window focus = None;
    int revert;
    XGetInputFocus(x.dpy(), &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return focus;
  }

  WindowHandle RootAncestor(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c || !window) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    Window w = Window(window);
    for (int depth = 0; depth < 32; ++depth) {
      Window root, parent;
      Window* kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(x.dpy(), w, &root, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      if (parent == None || parent == root) break;
      w = parent;
    }
    trap.Finish();
    return w;
  }

  std::uint32_t WindowThread(WindowHandle window) override { return window ? 1 : 0; }
  std::uint32_t CurrentThreadId() override {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
  }
  bool AttachThreadInput(std::uint32_t, std::uint32_t, bool) override { return true; }

  bool SetForegroundWindow(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c || !window) return false;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    XRaiseWindow(x.dpy(), Window(window));
    XSetInputFocus(x.dpy(), Window(window), RevertToParent, CurrentTime);
    return trap.Finish() == 0;
  }

  std::uint32_t MapVirtualKey(std::uint32_t vk) override {
    auto it = vkKeysyms().find(vk);
    if (it == vkKeysyms().end()) return 0;
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    return keycodeToScan(XKeysymToKeycode(x.dpy(), it->second));
  }

 private:
  // One mouse record; mu held.
  bool Mouse(XConn& x, std::uint32_t flags, std::int32_t dx, std::int32_t dy, std::uint32_t data) {
    Display* d = x.dpy();
    if (flags & kMouseMove) {
      if (flags & kMouseAbsolute) {
        int ox = 0, oy = 0, w = DisplayWidth(d, x.screen()), h = DisplayHeight(d, x.screen());
        if (!(flags & kMouseVirtualDesk)) {
          auto mons = Monitors(x);
          if (!mons.empty()) {
            ox = mons.front().left;
            oy = mons.front().top;
            w = mons.front().Width();
            h = mons.front().Height();
          }
        }
        int px = ox + int(std::lround(double(dx) * w / 65535.0));
        int py = oy + int(std::lround(double(dy) * h / 65535.0));
        XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
      } else if (dx != 0 || dy != 0) {
        XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
      }
    }
    auto button = [&](unsigned b, bool down) { XTestFakeButtonEvent(d, b, down, CurrentTime); };
    if (flags & kMouseLeftDown) button(1, true);
    if (flags & kMouseLeftUp) button(1, false);
    if (flags & kMouseRightDown) button(3, true);
    if (flags & kMouseRightUp) button(3, false);
    if (flags & kMouseMiddleDown) button(2, true);
    if (flags & kMouseMiddleUp) button(2, false);
    auto notches = [&](unsigned pos, unsigned neg) {
      int n = static_cast<std::int32_t>(data) / kWheelDelta;
      unsigned b = n > 0 ? pos : neg;
      for (int i = 0; i < std::abs(n); ++i) {
        button(b, true);
        button(b, false);
      }
    };
    if (flags & kMouseWheel) notches(4, 5);
    if (flags & kMouseHWheel) notches(7, 6);
    return true;
  }

  // A key code free of keysyms, for characters the keyboard map lacks; mu held.
  KeyCode Spare(XConn& x) {
    if (spare_) return spare_;
    int lo, hi;
    XDisplayKeycodes(x.dpy(), &lo, &hi);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(x.dpy(), KeyCode(lo), hi - lo + 1, &per);
    if (!map) return 0;
    for (int kc = hi; kc >= lo; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (map[(kc - lo) * per + i] != NoSymbol) empty = false;
      if (empty) {
        spare_ = KeyCode(kc);
        break;
      }
    }
    XFree(map);
    return spare_;
  }

  // The key code that types keysym at the first level, binding the spare one when none does.
  KeyCode CodeFor(XConn& x, KeySym sym) {
    KeyCode kc = XKeysymToKeycode(x.dpy(), sym);
    if (kc && XkbKeycodeToKeysym(x.dpy(), kc, 0, 0) == sym) return kc;
    kc = Spare(x);
    if (!kc) return 0;
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(x.dpy(), kc, 2, syms, 1);
    XSync(x.dpy(), False);
    return kc;
  }

  // One keyboard record; mu held.
  bool Key(XConn& x, const InputRecord& r) {
    bool up = r.flags & kKeyUp;
    KeyCode kc = 0;
    if (r.flags & kKeyUnicode) {
      // UTF-16 units: the high half of a pair waits for its low half, which types the character.
      std::uint16_t unit = r.scan;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (!up) pending_high_ = unit;
        return true;
      }
      std::uint32_t cp = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (!pending_high_) return false;
        cp = 0x10000 + ((std::uint32_t(pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
        if (up) pending_high_ = 0;
      }
      if (cp == 0) return false;
      return TypeChar(x, cp, up);
    }
    if (r.flags & kKeyScanCode) {
      kc = scanToKeycode(r.scan, r.flags & kKeyExtended);
    } else {
      std::uint32_t vk = r.vk;
      KeySym sym = NoSymbol;
      if (vk == 13 && (r.flags & kKeyExtended)) {
        sym = XK_KP_Enter;
      } else if (auto it = vkKeysyms().find(vk); it != vkKeysyms().end()) {
        sym = it->second;
      }
      if (sym != NoSymbol) kc = XKeysymToKeycode(x.dpy(), sym);
    }
    if (!kc) return false;
    XTestFakeKeyEvent(x.dpy(), kc, !up, CurrentTime);
    return true;
  }

  // A character by its code point: pressed on down, released on up; mu held.
  bool TypeChar(XConn& x, std::uint32_t cp, bool up) {
    if (up) {
      auto it = bound_.find(cp);
      if (it == bound_.end()) return true;
      XTestFakeKeyEvent(x.dpy(), it->second, False, CurrentTime);
      bound_.erase(it);
      return true;
    }
    KeySym sym = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF) ? KeySym(cp)
                                                                          : KeySym(0x01000000 | cp);
    if (cp == '\r' || cp == '\n') sym = XK_Return;
    if (cp == '\t') sym = XK_Tab;
    if (cp == '\b') sym = XK_BackSpace;
    KeyCode kc = CodeFor(x, sym);
    if (!kc) return false;
    XTestFakeKeyEvent(x.dpy(), kc, True, CurrentTime);
    bound_[cp] = kc;
    return true;
  }

  // Mouse window messages as synthetic X events.
  bool Deliver(WindowHandle window, std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam,
               bool wait) {
    auto c = holder_.Get();
    if (!c || !window) return false;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    Display* d = x.dpy();
    Window w = Window(window);
    int lx = static_cast<std::int16_t>(lparam & 0xFFFF);
    int ly = static_cast<std::int16_t>((lparam >> 16) & 0xFFFF);
    ErrorTrap trap(d);
    int cx = lx, cy = ly, rx = lx, ry = ly;
    Window child;
    bool wheel = msg == kWmMouseWheel || msg == kWmMouseHWheel;
    if (wheel) {
      XTranslateCoordinates(d, x.root(), w, rx, ry, &cx, &cy, &child);
    } else {
      XTranslateCoordinates(d, w, x.root(), cx, cy, &rx, &ry, &child);
    }
    auto send = [&](int type, unsigned button) {
      XEvent ev{};
      if (type == MotionNotify) {
        ev.xmotion = XMotionEvent{MotionNotify, 0,  True, d,  w, x.root(),     None, CurrentTime,
                                  cx,           cy, rx,   ry, 0, NotifyNormal, True};
        return XSendEvent(d, w, True, PointerMotionMask, &ev) != 0;
      }
      ev.xbutton = XButtonEvent{type, 0,  True, d,  w, x.root(), None, CurrentTime,
                                cx,   cy, rx,   ry, 0, button,   True};
      return XSendEvent(d, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                        &ev) != 0;
    };
    bool ok = false;
    switch (msg) {
      case kWmMouseMove:
        ok = send(MotionNotify, 0);
        break;
      case kWmLButtonDown:
      case kWmLButtonDblClk:
        ok = send(ButtonPress, 1);
        break;
      case kWmLButtonUp:
        ok = send(ButtonRelease, 1);
        break;
      case kWmRButtonDown:
      case kWmRButtonDblClk:
        ok = send(ButtonPress, 3);
        break;
      case kWmRButtonUp:
        ok = send(ButtonRelease, 3);
        break;
      case kWmMButtonDown:
      case kWmMButtonDblClk:
        ok = send(ButtonPress, 2);
        break;
      case kWmMButtonUp:
        ok = send(ButtonRelease, 2);
        break;
      case kWmMouseWheel:
      case kWmMouseHWheel: {
        int delta = static_cast<std::int16_t>((wparam >> 16) & 0xFFFF);
        unsigned b = msg == kWmMouseWheel ? (delta > 0 ? 4 : 5) : (delta > 0 ? 7 : 6);
        ok = true;
        for (int i = 0; i < std::max(1, std::abs(delta) / kWheelDelta); ++i)
          ok = send(ButtonPress, b) && send(ButtonRelease, b) && ok;
        break;
      }
      default:
        break;
    }
    if (wait) XSync(d, False);
    if (trap.Finish()) return false;
    return ok;
  }

  ConnHolder holder_;
  bool has_xtest_ = false;
  KeyCode spare_ = 0;
  std::uint16_t pending_high_ = 0;
  std::map<std::uint32_t, KeyCode> bound_;
};

}  // namespace

std::shared_ptr<SyntheticInput> NewInput(std::string display) {
  return std::make_shared<X11Input>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {

SyntheticInput& SystemInput() {
  static auto in = x11::NewInput("");
  return *in;
}

}  // namespace qel::platform
