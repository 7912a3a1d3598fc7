// Injection through XTest on a private Xvfb server: the pointer lands where it was sent, clicks
// and wheel notches reach the window under the pointer, and keys typed by virtual key, scan code
// and code point reach the focused window as the right keysyms.
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_desktops.h"
#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/input/inject.h"
#include "screen/protocol/types.h"

// Xlib last: its macros clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace qel::screen {
namespace {

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = platform::x11::Xvfb::Start(800, 600);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    input_ = platform::x11::NewInput(xvfb_->display());
    inj_ = std::make_unique<Injector>(*input_, desktops_, inputDesk_);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 200, 150, 0, 0, 0xFFFFFF);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    XChangeWindowAttributes(dpy_, win_, CWOverrideRedirect, &a);
    XSelectInput(
        dpy_, win_,
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    WaitFor(Expose);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  void TearDown() override {
    inj_.reset();
    input_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }

  // The next event of the type on the test window, within 5 s.
  std::optional<XEvent> WaitFor(int type) {
    for (int i = 0; i < 500; ++i) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == type) return ev;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // The keysyms of the next n key presses (first level of the pressed key, shift applied).
  std::vector<KeySym> Typed(int n) {
    std::vector<KeySym> out;
    for (int i = 0; i < n; ++i) {
      auto ev = WaitFor(KeyPress);
      if (!ev) break;
      // The server's current map: a character missing from the layout is bound on the fly.
      int per = 0;
      KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(ev->xkey.keycode), 1, &per);
      int level = (ev->xkey.state & ShiftMask) && per > 1 ? 1 : 0;
      out.push_back(map ? map[level] : NoSymbol);
      if (map) XFree(map);
    }
    return out;
  }

  std::unique_ptr<platform::x11::Xvfb> xvfb_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  platform::FakeDesktops desktops_;
  InputDesktops inputDesk_{desktops_};
  std::shared_ptr<platform::SyntheticInput> input_;
  std::unique_ptr<Injector> inj_;
};

TEST_F(XTestInjection, PointerLandsWhereItWasSent) {
  for (auto [x, y] : {std::pair{300, 200}, {0, 0}, {799, 599}, {123, 456}}) {
    inj_->InjectMouse(x, y, 0, MouseMove, 0, 0);
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    ASSERT_TRUE(
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask));
    EXPECT_EQ(rx, x);
    EXPECT_EQ(ry, y);
  }
}

TEST_F(XTestInjection, ClickAndWheelReachTheWindowUnderThePointer) {
  inj_->InjectMouse(150, 160, 1, MouseDown, 0, 0);
  inj_->InjectMouse(151, 160, 1, MouseUp, 0, 0);
  auto down = WaitFor(ButtonPress);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->xbutton.button, 1u);
  EXPECT_EQ(down->xbutton.x, 50);
  EXPECT_EQ(down->xbutton.y, 60);
  auto up = WaitFor(ButtonRelease);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->xbutton.x, 50) << "the release lands on the press";
  inj_->InjectMouse(150, 160, 0, MouseWheel, -1, 0);
  auto wheel = WaitFor(ButtonPress);
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->xbutton.button, 5u);
  inj_->InjectMouse(150, 160, 4, MouseDown, 0, 0);
  auto middle = WaitFor(ButtonPress);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->xbutton.button, 2u);
  inj_->ReleaseHeld();
  auto released = WaitFor(ButtonRelease);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->xbutton.button, 2u);
}

TEST_F(XTestInjection, KeysReachTheFocusedWindow) {
  inj_->InjectKey('Q', true);
  inj_->InjectKey('Q', false);
  inj_->InjectKeyInput(KeyKindScan, KeyFlagDown, 0, 0x1E, 0);  // the A key
  inj_->InjectKeyInput(KeyKindScan, 0, 0, 0x1E, 0);
  inj_->InjectKeyInput(KeyKindVK, KeyFlagDown, 37, 0, 0);  // left arrow
  inj_->InjectKeyInput(KeyKindVK, 0, 37, 0, 0);
  EXPECT_EQ(Typed(3), (std::vector<KeySym>{XK_q, XK_a, XK_Left}));
}

TEST_F(XTestInjection, CharactersTypeWithoutTheInjectedShift) {
  inj_->InjectKeyInput(KeyKindVK, KeyFlagDown, 160, 0, 0);  // shift held by the viewer
  auto shift = Typed(1);
  ASSERT_EQ(shift, std::vector<KeySym>{XK_Shift_L});
  inj_->InjectKeyInput(KeyKindUnicode, KeyFlagDown, 0, 0, 'z');
  inj_->InjectKeyInput(KeyKindUnicode, KeyFlagDown, 0, 0, 0x44F);  // я, not on this layout
  auto typed = Typed(4);  // shift again after each character, between them the characters
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_EQ(typed[0], XK_z);
  EXPECT_EQ(typed[1], XK_Shift_L);
  EXPECT_TRUE(typed[2] == 0x0100044F || typed[2] == XK_Cyrillic_ya) << typed[2];
  EXPECT_EQ(typed[3], XK_Shift_L);
}

TEST_F(XTestInjection, WindowCallsAndPostedMessages) {
  auto& in = *input_;
  EXPECT_EQ(in.WindowFromPoint({150, 160}), win_);
  EXPECT_EQ(in.RootAncestor(win_), win_);
  EXPECT_EQ(in.ScreenToClient(win_, {150, 160}), (platform::Point{50, 60}));
  EXPECT_EQ(in.SystemMetric(platform::kSmCxVirtualScreen), 800);
  EXPECT_EQ(in.SystemMetric(platform::kSmCyScreen), 600);
  EXPECT_TRUE(in.SetForegroundWindow(win_));
  EXPECT_EQ(in.ForegroundWindow(), win_);
  EXPECT_EQ(in.SetCursorPos(10, 20), 0u);
  EXPECT_EQ(in.CursorPos(), (platform::Point{10, 20}));

  // A posted press at client (7, 9) arrives as a synthetic button event there.
  ASSERT_TRUE(in.PostMessage(win_, platform::kWmRButtonDown, 0x2, (9 << 16) | 7));
  auto press = WaitFor(ButtonPress);
  ASSERT_TRUE(press);
  EXPECT_TRUE(press->xbutton.send_event);
  EXPECT_EQ(press->xbutton.button, 3u);
  EXPECT_EQ(press->xbutton.x, 7);
  EXPECT_EQ(press->xbutton.y, 9);
  // A wheel message carries the screen point; one notch down is button 5.
  in.SendMessage(win_, platform::kWmMouseWheel, std::uint64_t(0xFF88) << 16, (160 << 16) | 150);
  auto wheel = WaitFor(ButtonPress);
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->xbutton.button, 5u);
  EXPECT_EQ(wheel->xbutton.x, 50);
}

}  // namespace
}  // namespace qel::screen
