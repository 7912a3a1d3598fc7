// Window capture over a scripted runtime, and the window-view geometry.
#include "screen/capture/wgc.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_wgc.h"

namespace qel::screen {
namespace {

using Frame = platform::FakeGraphicsCapture::Frame;
constexpr platform::WindowHandle kWin = 0x42, kOther = 0x43;

class Wgc : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.windows[kWin] = {800, 600, {}};
    rt.windows[kOther] = {300, 200, {}};
  }
  void Push(platform::WindowHandle w, Frame f) { rt.PushFrame(w, f); }
  std::string ErrOf(platform::WindowHandle w) {
    auto r = wc.captureWindowWGC(w);
    if (r) return "picture";
    if (Is(r.error(), errWGCPending)) return "pending";
    return r.error().Message();
  }
  platform::FakeGraphicsCapture rt;
  FakeClock clock;
  WindowCapture wc{rt, clock};
};

TEST_F(Wgc, OpensThenDeliversConvertedPictures) {
  EXPECT_EQ(ErrOf(kWin), "pending");  // the open; the first frame comes next time
  EXPECT_EQ(rt.borders_disabled, 1);
  Push(kWin, {{}, false, 0, 0, 10, 20, 30});
  auto r = wc.captureWindowWGC(kWin);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Bounds(), (Rect{0, 0, 800, 600}));
  const std::uint8_t* p = (*r)->Row(5) + 20;
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(p[2], 30);
  Push(kWin, {{}, true});
  EXPECT_EQ(ErrOf(kWin), "WGC no frame yet");
  Push(kWin, {Error("TryGetNextFrame: 0x887a0005"), false});
  EXPECT_EQ(ErrOf(kWin), "TryGetNextFrame: 0x887a0005");
  EXPECT_EQ(rt.sessions_started, 1);
}

TEST_F(Wgc, ClosedWindowFailsFirst) {
  EXPECT_EQ(ErrOf(0), "wgc window closed");
  EXPECT_EQ(ErrOf(0x99), "wgc window closed");
  EXPECT_EQ(rt.ro_inits, 0);
}

TEST_F(Wgc, SizeChangeAbove32PixelsReopens) {
  EXPECT_EQ(ErrOf(kWin), "pending");
  Push(kWin, {{}, false, 0, 0, 50, 50, 50});
  rt.windows[kWin].width = 830;
  EXPECT_EQ(ErrOf(kWin), "picture");
  EXPECT_EQ(rt.sessions_started, 1);
  rt.windows[kWin].width = 833;
  EXPECT_EQ(ErrOf(kWin), "pending");
  EXPECT_EQ(rt.sessions_started, 2);
  EXPECT_EQ(rt.sessions_closed, 1);
}

TEST_F(Wgc, BlackFramesEndInCooldown) {
  EXPECT_EQ(ErrOf(kWin), "pending");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ErrOf(kWin), "pending") << i;  // default frames: black
  EXPECT_EQ(ErrOf(kWin), "wgc blank frame");
  EXPECT_EQ(rt.sessions_closed, 1);
  clock.Advance(4999ms);
  EXPECT_EQ(ErrOf(kWin), "wgc cooldown");
  EXPECT_EQ(ErrOf(kOther), "pending");  // cool-down covers one window only
  clock.Advance(1ms);
  EXPECT_EQ(ErrOf(kWin), "pending");
}

TEST_F(Wgc, MissingRuntimeIsStickyWithItsError) {
  rt.item_error = Error("WGC GraphicsCaptureItem factory: class not registered");
  auto a = wc.captureWindowWGC(kWin);
  ASSERT_FALSE(a);
  auto b = wc.captureWindowWGC(kOther);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().SameAs(a.error()));
  rt.item_error = {};
  EXPECT_EQ(ErrOf(kWin), "WGC GraphicsCaptureItem factory: class not registered");
  EXPECT_EQ(rt.sessions_started, 0);
}

TEST_F(Wgc, UnsupportedRuntimeIsSticky) {
  rt.supported = false;
  EXPECT_EQ(ErrOf(kWin), "WGC GraphicsCaptureSession.IsSupported=false");
  rt.supported = true;
  EXPECT_EQ(ErrOf(kWin), "WGC GraphicsCaptureSession.IsSupported=false");
}

TEST_F(Wgc, SoftOpenFailureCoolsTheWindowForThreeSeconds) {
  rt.start_error = Error("WGC StartCapture: 0x80070005");
  EXPECT_EQ(ErrOf(kWin), "WGC StartCapture: 0x80070005");
  rt.start_error = {};
  clock.Advance(2999ms);
  EXPECT_EQ(ErrOf(kWin), "wgc cooldown");
  clock.Advance(1ms);
  EXPECT_EQ(ErrOf(kWin), "pending");
}

TEST_F(Wgc, RuntimeInitialisation) {
  rt.ro_init_error = Error("RoInitialize: 0x80010106");  // already initialised otherwise
  EXPECT_EQ(ErrOf(kWin), "pending");
  WindowCapture other(rt, clock);
  rt.ro_init_error = Error("0x8000ffff");
  auto r = other.captureWindowWGC(kWin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "WGC RoInitialize: 0x8000ffff");
  rt.supported_error = Error("no statics");  // the answer is then "supported"
  rt.ro_init_error = {};
  clock.Advance(3s);
  EXPECT_EQ(ErrOf(kOther), "pending");
}

TEST_F(Wgc, SmallItemAndHugeTextureFail) {
  rt.item_size = std::pair{1, 600};
  EXPECT_EQ(ErrOf(kWin), "WGC window item Size: 0x0 (1x600)");
  rt.item_size.reset();
  EXPECT_EQ(ErrOf(kOther), "pending");
  Push(kOther, {{}, false, 16001, 600, 90, 90, 90});
  EXPECT_EQ(ErrOf(kOther), "WGC texture size 16001x600");
}

TEST_F(Wgc, GenerationsKeepTheNewestThreadsSession) {
  auto g1 = wc.beginWindowWGC();
  EXPECT_EQ(ErrOf(kWin), "pending");
  auto g2 = wc.beginWindowWGC();
  wc.endWindowWGC(g1);
  EXPECT_EQ(rt.sessions_closed, 0);
  wc.endWindowWGC(g2);
  EXPECT_EQ(rt.sessions_closed, 1);
  EXPECT_EQ(ErrOf(kWin), "pending");
  wc.releaseWindowWGC();
  EXPECT_EQ(rt.sessions_closed, 2);
}

TEST(WgcBlank, SampledGrid) {
  RGBAImage grey(Rect{0, 0, 64, 32});
  for (std::size_t i = 0; i < grey.PixLen(); ++i) grey.Pix()[i] = 8;
  EXPECT_TRUE(wgcFrameBlank(&grey));
  grey.Row(0)[0] = 9;  // the top-left pixel is sampled
  EXPECT_FALSE(wgcFrameBlank(&grey));
  RGBAImage off(Rect{0, 0, 64, 32});
  off.Row(1)[4 * 1] = 255;  // between samples
  EXPECT_TRUE(wgcFrameBlank(&off));
  RGBAImage tiny(Rect{0, 0, 1, 10});
  tiny.Pix()[0] = 200;
  EXPECT_TRUE(wgcFrameBlank(&tiny));
  EXPECT_TRUE(wgcFrameBlank(nullptr));
}

TEST(WgcGeometry, Helpers) {
  Rect win{100, 100, 1060, 640};
  EXPECT_EQ(mapFrameToWindow(1919, 1079, 1920, 1080, win), std::make_tuple(1059, 639, true));
  EXPECT_EQ(mapFrameToWindow(-5, -5, 1920, 1080, win), std::make_tuple(100, 100, true));
  EXPECT_EQ(mapFrameToWindow(960, 540, 1920, 1080, win), std::make_tuple(580, 370, true));
  EXPECT_FALSE(std::get<2>(mapFrameToWindow(1, 1, 0, 1080, win)));
  Rect screen{0, 0, 1920, 1080};
  EXPECT_FALSE(windowCropRect(screen, Rect{-790, 100, 10, 400}).ok);
  EXPECT_FALSE(windowCropRect(screen, Rect{-800, 100, 10, 400}).ok);
  EXPECT_EQ(windowCropRect(Rect{1920, 0, 3840, 1080}, Rect{1900, 10, 2000, 110}),
            (CropRect{0, 10, 80, 100, true}));
  EXPECT_EQ(holdWindowRect({0, 0, 800, 600}, {3, 3, 804, 603}), (Rect{0, 0, 800, 600}));
  EXPECT_EQ(holdWindowRect({0, 0, 800, 600}, {5, 0, 805, 600}), (Rect{5, 0, 805, 600}));
  EXPECT_EQ(holdWindowRect({}, {1, 1, 2, 2}), (Rect{1, 1, 2, 2}));
}

}  // namespace
}  // namespace qel::screen
