// The capture backends against a private Xvfb server: known content painted with Xlib, captured
// through each path, compared pixel by pixel.
#include <X11/cursorfont.h>
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <thread>

#include "base/encoding.h"
#include "platform/fake/fake_desktops.h"
#include "platform/process.h"
#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/capturer.h"
#include "screen/capture/cursor.h"
#include "screen/capture/displays.h"
#include "screen/capture/dxgi.h"
#include "screen/capture/framebus.h"
#include "screen/capture/gdicapture.h"
#include "screen/capture/mirror.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;

using platform::x11::Painter;
using platform::x11::Rgb;
using platform::x11::Xvfb;

constexpr Rgb kGrey{90, 90, 90}, kRed{220, 30, 30}, kBlue{30, 40, 210}, kGreen{20, 200, 40},
    kTeal{0, 128, 128};

Rgb At(const RGBAImage& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + x * 4;
  return {p[0], p[1], p[2]};
}

class CaptureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb = std::move(*x);
    auto p = Painter::Connect(xvfb->display());
    ASSERT_TRUE(p) << p.error().Message();
    paint = std::move(*p);
    paint->FillRoot(kGrey);
    paint->Warp(639, 479);  // the pointer out of the way of the compared pixels
    gdi = platform::x11::NewGdi(xvfb->display());
  }

  // A window with a red left half, a blue right half and a checkerboard band at the bottom.
  Painter::Id Scene(int x, int y) {
    auto w = paint->Window(x, y, 200, 120, kRed);
    paint->Fill(w, 100, 0, 100, 80, kBlue);
    auto band = paint->Window(x, y + 80, 200, 40, kGreen);
    paint->Checker(band, 200, 40, 10, kGreen, kTeal);
    return w;
  }

  void ExpectScene(const RGBAImage& img, int ox, int oy) {
    EXPECT_EQ(At(img, ox + 10, oy + 10), kRed);
    EXPECT_EQ(At(img, ox + 150, oy + 40), kBlue);
    EXPECT_EQ(At(img, ox + 5, oy + 85), kGreen);
    EXPECT_EQ(At(img, ox + 15, oy + 85), kTeal);
    EXPECT_EQ(At(img, ox + 15, oy + 95), kGreen);
  }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Painter> paint;
  std::shared_ptr<platform::Gdi> gdi;
};

TEST_F(CaptureE2E, GdiPathsAndWindowCompose) {
  GdiCapture ctx(*gdi, platform::SystemDesktops());
  gdi->EnumWindows();  // the connection opens, and redirects windows, before they exist
  Scene(100, 50);

  auto r = ctx.CaptureFrame(80, 40, 300, 200);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ctx.LastCaptureMode(), "GetDC/BitBlt");
  EXPECT_EQ((*r)->Bounds(), (Rect{0, 0, 300, 200}));
  EXPECT_EQ(At(**r, 5, 5), kGrey);
  ExpectScene(**r, 20, 10);

  // The compose builds the picture from the windows alone: without a desktop window the
  // background stays zero.
  auto c = ctx.CaptureWindowsCompose(80, 40, 300, 200);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectScene(**c, 20, 10);
  EXPECT_EQ((*c)->Row(5)[5 * 4 + 3], 0);

  // With a desktop window, that window is the shell layer under the others.
  auto desk = paint->Window(0, 0, 640, 480, kTeal);
  paint->SetType(desk, "_NET_WM_WINDOW_TYPE_DESKTOP");
  auto w = Scene(100, 50);  // above the desktop window again
  (void)w;
  c = ctx.CaptureWindowsCompose(80, 40, 300, 200);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(At(**c, 5, 5), kTeal);
  ExpectScene(**c, 20, 10);
}

TEST_F(CaptureE2E, ChainFallsBackFromABlackScreenShotToTheCompose) {
  platform::FakeDesktops desktops;
  GdiCapture ctx(*gdi, desktops);
  auto chain = std::make_shared<CaptureChain>(std::vector<std::shared_ptr<Capturer>>{
      std::make_shared<ScreenshotCapturer>(*gdi), std::make_shared<ComposeCapturer>(ctx)});
  Scene(0, 0);
  auto r = chain->Capture(Context(), Rect{0, 0, 640, 480});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(chain->Name(), "dxgi_screenshot");
  EXPECT_EQ(r.meta.Backend, "dxgi_screenshot");
  ExpectScene(*r.image, 0, 0);

  // A black desktop: the screen shot refuses it, the compose delivers it.
  paint.reset();
  auto p = Painter::Connect(xvfb->display());
  ASSERT_TRUE(p);
  paint = std::move(*p);  // the scene's windows went with the first painter
  paint->FillRoot(Rgb{0, 0, 0});
  r = chain->Capture(Context(), Rect{0, 0, 640, 480});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(chain->Name(), "windows_compose");
  EXPECT_EQ(r.meta.Mode, "GetDC/BitBlt");
  EXPECT_EQ(At(*r.image, 320, 240), (Rgb{0, 0, 0}));
}

TEST_F(CaptureE2E, DuplicationLendsFramesAndDeliversNewOnesAfterARepaint) {
  auto dup = platform::x11::NewDuplication(xvfb->display());
  auto displays = platform::x11::NewDisplays(xvfb->display());
  platform::FakeDesktops fake;
  InputDesktops desktops(fake);
  DxgiCapturer cap(*dup, *displays, desktops, RealClock());
  auto win = Scene(100, 50);

  auto a = cap.Capture(Context(), Rect{0, 0, 640, 480});
  ASSERT_TRUE(a.err.ok()) << a.err.Message();
  EXPECT_TRUE(a.meta.Lent);
  EXPECT_TRUE(a.meta.DamageFull);
  ExpectScene(*a.image, 100, 50);
  EXPECT_EQ(At(*a.image, 10, 10), kGrey);

  // Nothing changed: the same picture again, lent once more.
  auto b = cap.Capture(Context(), Rect{0, 0, 640, 480});
  ASSERT_TRUE(b.err.ok());
  EXPECT_TRUE(b.meta.Unchanged);
  EXPECT_EQ(b.image->Pix(), a.image->Pix());
  EXPECT_EQ(cap.SlotRefs(0), 2);
  b.image.reset();
  EXPECT_EQ(cap.SlotRefs(0), 1);

  // A repaint: the next picture goes to the other slot, the held one is untouched.
  paint->Fill(win, 0, 0, 50, 50, kGreen);
  CaptureResult c;
  for (int i = 0; i < 20; ++i) {  // bounded: the server reports the change within a few waits
    c = cap.Capture(Context(), Rect{0, 0, 640, 480});
    if (c.err.ok() && !c.meta.Unchanged) break;
  }
  ASSERT_TRUE(c.err.ok());
  ASSERT_FALSE(c.meta.Unchanged);
  EXPECT_EQ(c.image->Pix(), cap.SlotImage(1)->Pix());
  EXPECT_EQ(At(*c.image, 110, 60), kGreen);
  EXPECT_EQ(At(*a.image, 110, 60), kRed);

  // A part of the output is a private copy.
  auto part = cap.Capture(Context(), Rect{100, 50, 300, 170});
  ASSERT_TRUE(part.err.ok());
  EXPECT_FALSE(part.meta.Lent);
  EXPECT_EQ(part.image->Bounds(), (Rect{0, 0, 200, 120}));
  EXPECT_EQ(At(*part.image, 150, 40), kBlue);
}

// The frame mirror over the X duplication: after each change (in one place, in two, all over)
// the bus's picture comes to be byte for byte the screen as a whole copy of it reads.
TEST_F(CaptureE2E, MirrorPublishesTheScreenAsAWholeCopyReadsIt) {
  auto dup = platform::x11::NewDuplication(xvfb->display());
  auto displays = platform::x11::NewDisplays(xvfb->display());
  platform::FakeDesktops fake;
  InputDesktops desktops(fake);
  ComposeCapturer compose(true);
  MirrorDeps deps;
  deps.desktops = &desktops;
  deps.dup = dup.get();
  deps.displays = displays.get();
  deps.compose = &compose;
  std::string prefix = "Local\\QEL.Test.MirrorX." + std::to_string(platform::CurrentProcessId());
  deps.names = {prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  auto win = Scene(100, 50);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread mirror([&, c = ctx] { (void)RunMirror(c, deps); });

  std::vector<std::uint8_t> screen(std::size_t(640) * 480 * 4);
  platform::PixelTarget t{screen.data(), 640 * 4, 640, 480};
  // Waits (at most 5 s) for the bus to publish the screen as it is now.
  auto published = [&]() -> std::uint64_t {
    if (!gdi->CopyFromDC(0, 0, 0, platform::kSrcCopy, t).ok()) return 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = FrameReader::Open(deps.names);
      if (r) {
        auto f = (*r)->latest();
        if (f && f->image->Bounds() == Rect{0, 0, 640, 480}) {
          bool same = true;
          for (int y = 0; y < 480 && same; ++y)
            same = std::memcmp(f->image->Row(y), &screen[std::size_t(y) * 640 * 4], 640 * 4) == 0;
          if (same) return f->generation;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  };
  std::uint64_t gen = published();
  EXPECT_NE(gen, 0u);
  paint->Fill(win, 10, 10, 20, 20, kGreen);
  std::uint64_t one = published();
  EXPECT_GT(one, gen);
  auto other = paint->Window(500, 400, 100, 60, kTeal);
  paint->Fill(win, 150, 70, 30, 30, kGrey);
  EXPECT_GT(published(), one);
  paint->Move(other, 20, 300);
  EXPECT_NE(published(), 0u);
  paint->FillRoot(kBlue);
  EXPECT_NE(published(), 0u);
  cancel();
  mirror.join();
}

TEST_F(CaptureE2E, CursorShapesAfterDefineCursor) {
  auto cursors = platform::x11::NewCursors(xvfb->display());
  CursorSampler sampler(*cursors);
  auto win = paint->Window(0, 0, 300, 300, kGrey);
  paint->Warp(100, 100);

  paint->DefineFontCursor(win, XC_xterm, "xterm");
  auto s = sampler.sampleHostCursor();
  EXPECT_EQ(s.msg, (CursorMessage{CursorIBeam, "text", "", 0, 0}));

  paint->DefineFontCursor(win, XC_sb_h_double_arrow, "sb_h_double_arrow");
  EXPECT_EQ(sampler.sampleHostCursor().msg.Kind, CursorSizeWE);

  paint->DefineBlankCursor(win);
  s = sampler.sampleHostCursor();
  EXPECT_TRUE(s.hidden);
  EXPECT_EQ(s.msg.Kind, CursorNone);

  paint->DefineSquareCursor(win, 10, 10, 3, 4, kRed);
  s = sampler.sampleHostCursor();
  ASSERT_EQ(s.msg.Kind, CursorCustom);
  EXPECT_EQ(s.msg.HotX, 4);
  EXPECT_EQ(s.msg.HotY, 5);
  auto bytes = Base64Decode(s.msg.PNG);
  ASSERT_TRUE(bytes);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, bytes->data(), bytes->size()));
  img.format = PNG_FORMAT_RGBA;
  Bytes px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(img.width, 12u);
  EXPECT_EQ(img.height, 12u);
  auto at = [&](int x, int y) {
    const std::uint8_t* p = &px[(std::size_t(y) * 12 + x) * 4];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(5, 5), (std::array<std::uint8_t, 4>{kRed.r, kRed.g, kRed.b, 255}));
  EXPECT_EQ(at(0, 0), (std::array<std::uint8_t, 4>{17, 17, 17, 255}));
}

TEST_F(CaptureE2E, DisplaysOfTheServer) {
  auto displays = platform::x11::NewDisplays(xvfb->display());
  auto list = listDisplays(0, *displays);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (DisplayInfo{0, 0, 0, 640, 480, 96, true, true}));
  EXPECT_EQ(displayBounds(3, *displays), (Rect{0, 0, 640, 480}));
  EXPECT_FALSE(isRemoteSession(*gdi));
  auto mode = currentDisplayMode(*displays);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 640u);
  // The server has one mode, the one in force: asking for another size switches nothing.
  displaySession s(*displays);
  EXPECT_TRUE(s.Apply(1280, 720).ok());
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.targetW, 640);
  EXPECT_EQ(s.targetH, 480);
}

}  // namespace
}  // namespace qel::screen
