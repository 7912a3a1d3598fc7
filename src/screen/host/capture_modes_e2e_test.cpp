// The capture thread on a private Xvfb server: one real X window shown alone (minimised, resized,
// closed, and back to the whole display), and the frame bus of a real frame-mirror child
// preferred over the stream's own capture until the child is gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "base/pipe.h"
#include "platform/fake/fake_wgc.h"
#include "platform/process.h"
#include "platform/x11/wgc_x11.h"
#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/framebus.h"
#include "screen/capture/wgc.h"
#include "screen/capture/windowview.h"
#include "screen/host/host.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;
using platform::x11::Painter;
using platform::x11::Rgb;
using platform::x11::Xvfb;

constexpr auto kWait = 10s;
constexpr Rgb kGrey{90, 90, 90}, kRed{220, 30, 30}, kBlue{30, 40, 210}, kGreen{30, 200, 40};

bool near(const std::uint8_t* p, Rgb c, int tol = 28) {
  return std::abs(int(p[0]) - c.r) <= tol && std::abs(int(p[1]) - c.g) <= tol &&
         std::abs(int(p[2]) - c.b) <= tol;
}

bool centreIs(const RGBAImagePtr& img, Rgb c) {
  if (!img) return false;
  auto b = img->Bounds();
  return near(img->Row(b.Height() / 2) + (b.Width() / 2) * 4, c);
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Counts the captures of the backend it wraps.
class countingCapturer final : public Capturer {
 public:
  explicit countingCapturer(std::shared_ptr<Capturer> in) : in_(std::move(in)) {}
  std::vector<std::string> Capabilities() override { return in_->Capabilities(); }
  CaptureResult Capture(const Context& ctx, const Rect& bounds) override {
    ++captures;
    return in_->Capture(ctx, bounds);
  }
  std::string Name() override { return in_->Name(); }
  void Reset() override { in_->Reset(); }
  std::atomic<int> captures{0};

 private:
  std::shared_ptr<Capturer> in_;
};

class CaptureModesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb = std::move(*x);
    auto p = Painter::Connect(xvfb->display());
    ASSERT_TRUE(p) << p.error().Message();
    paint = std::move(*p);
    paint->FillRoot(kGrey);
    paint->Warp(639, 479);
    gdi = platform::x11::NewGdi(xvfb->display());
    displays = platform::x11::NewDisplays(xvfb->display());
    ctl = platform::x11::NewWindowControl(xvfb->display());
    runtime = platform::x11::NewGraphicsCapture(xvfb->display());
    windows = std::make_unique<SystemWindowRoutines>(*gdi, *ctl);
    wgc = std::make_unique<WindowCapture>(*runtime);
    inner = std::make_shared<countingCapturer>(std::make_shared<ScreenshotCapturer>(*gdi));
  }
  void Start(std::shared_ptr<Capturer> capturer, std::optional<FrameMirrorWatch> mirror = {}) {
    EngineOptions o;
    o.Log = Logger(DiscardWriter());
    o.Capturer = std::move(capturer);
    o.SecureFallback = inner;
    o.Displays = displays.get();
    o.Remembered = &memory;
    o.Windows = windows.get();
    o.WindowCapturer = wgc.get();
    o.FrameMirror = std::move(mirror);
    engine = NewScreenEngine(std::move(o));
    auto [host, view] = Pipe();
    viewer = std::make_unique<testViewer>(view);
    served = std::async(std::launch::async, [this, h = host] { engine->Serve(ctx, h); });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(viewer->Next(kWait)) << viewer->err().Message();
  }
  // The next full frame whose size and centre colour are as wanted (at most 30 frames).
  RGBAImagePtr FrameOf(int w, int h, Rgb c) {
    for (int i = 0; i < 30; ++i) {
      auto m = viewer->WaitFor(MsgFrame, kWait);
      if (!m || m->payload.size() < 4) return nullptr;
      auto img = decodeJPEG(ByteView(m->payload).subspan(4));
      if (img && img->Bounds() == Rect{0, 0, w, h} && centreIs(img, c)) return img;
    }
    return nullptr;
  }
  void Select(std::uint64_t w) {
    ASSERT_FALSE(viewer->Send(MsgSelectWindow, text(std::to_string(w))));
  }
  void Stop() {
    if (viewer) (void)viewer->conn().Close();
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(kWait), std::future_status::ready);
      served = {};
    }
  }
  struct stopAtExit {
    CaptureModesE2E* t;
    ~stopAtExit() { t->Stop(); }
  };
  void TearDown() override { Stop(); }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Painter> paint;
  std::shared_ptr<platform::Gdi> gdi;
  std::shared_ptr<platform::Displays> displays;
  std::shared_ptr<platform::WindowControl> ctl;
  std::shared_ptr<platform::GraphicsCaptureRuntime> runtime;
  std::unique_ptr<SystemWindowRoutines> windows;
  platform::FakeGraphicsCapture noWindowCapture;  // a host without window capture
  std::unique_ptr<WindowCapture> wgc;
  std::shared_ptr<countingCapturer> inner;
  CodecMemory memory;
  Context ctx;
  std::unique_ptr<ScreenEngine> engine;
  std::unique_ptr<testViewer> viewer;
  std::future<void> served;
};

TEST_F(CaptureModesE2E, OneWindowAloneThroughItsLife) {
  auto win = paint->Window(80, 60, 240, 160, kRed);
  // Another window covers part of it: the window's own pixels are captured all the same.
  paint->Window(150, 100, 200, 200, kBlue);
  Start(inner);
  ASSERT_TRUE(FrameOf(640, 480, kBlue));

  Select(win);
  ASSERT_TRUE(FrameOf(240, 160, kRed)) << "the window alone";
  int whole = inner->captures;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inner->captures, whole) << "the display is not captured while a window is shown";

  // Resized: the pictures take the new size.
  paint->Resize(win, 320, 200);
  // The window's capture is opened anew for the new size; the test window does not repaint what
  // that clears (a real one does on its expose event), so it is painted once the size is seen.
  ASSERT_TRUE(FrameOf(320, 200, kRed)) << "the resized window";
  paint->Fill(win, 0, 0, 320, 200, kGreen);
  ASSERT_TRUE(FrameOf(320, 200, kGreen)) << "the resized window repainted";

  // Minimised: restored on the next pass, then captured again.
  paint->Iconify(win);
  ASSERT_FALSE(paint->Mapped(win));
  // Restoring maps the window and clears its minimised state, one after the other.
  bool restored = false;
  for (int i = 0; i < 300 && !restored; ++i) {
    std::this_thread::sleep_for(10ms);
    restored = paint->Mapped(win) && !gdi->IsIconic(win);
  }
  ASSERT_TRUE(restored) << "the minimised window was not restored";
  paint->Fill(win, 0, 0, 320, 200, kRed);
  ASSERT_TRUE(FrameOf(320, 200, kRed)) << "the restored window";

  // Closed: nothing more is sent, and "0" brings the whole display back.
  paint->Destroy(win);
  int late = 0;  // frames already under way may still arrive, then none follows
  while (late < 5 && viewer->WaitFor(MsgFrame, 500ms)) ++late;
  EXPECT_LE(late, 2);
  Select(0);
  ASSERT_TRUE(FrameOf(640, 480, kBlue)) << "the whole display again";
}

// Where window capture is not to be had, the window is brought forward and cut out of the display.
TEST_F(CaptureModesE2E, CoveredWindowIsBroughtForwardAndCutFromTheDisplay) {
  platform::FakeGraphicsCapture& none = noWindowCapture;
  none.supported = false;
  auto win = paint->Window(80, 60, 240, 160, kRed);
  {
    std::lock_guard lk(none.mu);
    none.windows[win] = {240, 160, {}};
  }
  paint->Window(150, 100, 200, 200, kBlue);  // covers the window's centre
  wgc = std::make_unique<WindowCapture>(none);
  Start(inner);
  ASSERT_TRUE(FrameOf(640, 480, kBlue));
  Select(win);
  ASSERT_TRUE(FrameOf(240, 160, kRed)) << "the window raised and cut out";
  EXPECT_EQ(gdi->ForegroundWindow(), win);
}

TEST_F(CaptureModesE2E, FrameBusIsPreferredUntilTheMirrorIsGone) {
  paint->Window(100, 100, 200, 150, kRed);
  std::string prefix = "Local\\QEL.Test.HostMirror." + std::to_string(platform::CurrentProcessId());
  FrameBusNames names{prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  // The child is not started again once it is gone: its record's clock stands still.
  FakeClock still;
  FrameMirror child(std::string(QEL_TEST_BINARY_DIR) + "/src/screen/capture/qel_frame_mirror_child",
                    {{"DISPLAY", xvfb->display()}, {"QEL_TEST_FRAMEBUS", prefix}}, still);
  FrameMirrorWatch watch{[&](const Context& c, const Logger* l) { child.ensure(c, l); },
                         [&] { return frameBusFresh(names); }, [&] { return child.running(); }};
  auto bus = std::make_shared<PreferMirror>(inner, std::make_shared<MirrorCapturer>(names),
                                            [&] { return child.running(); });
  stopAtExit stop{this};  // the stream ends before the locals its hooks use
  Start(bus, watch);
  ASSERT_TRUE(FrameOf(640, 480, kGrey));
  EXPECT_EQ(inner->captures, 0) << "pictures came from the bus";
  ASSERT_TRUE(child.running());
  EXPECT_EQ(bus->Name(), "mirror");

  // A change on the display reaches the viewer through the bus.
  paint->Window(220, 140, 200, 200, kGreen);
  ASSERT_TRUE(FrameOf(640, 480, kGreen));
  EXPECT_EQ(inner->captures, 0);

  // The mirror ends: the stream's own chain takes over.
  auto pid = child.pid();
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  for (int i = 0; i < 500 && child.running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(child.running());
  paint->Window(220, 140, 200, 200, kBlue);
  ASSERT_TRUE(FrameOf(640, 480, kBlue));
  EXPECT_GT(inner->captures, 0);
}

}  // namespace
}  // namespace qel::screen
