// Window capture on a private Xvfb server: one window's own pixels while another covers it.
#include <gtest/gtest.h>

#include "platform/x11/wgc_x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/wgc.h"

namespace qel::screen {
namespace {

using platform::x11::Painter;
using platform::x11::Rgb;
using platform::x11::Xvfb;

Rgb At(const RGBAImage& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + x * 4;
  return {p[0], p[1], p[2]};
}

TEST(WindowCaptureE2E, CoveredWindowShowsItsOwnPixels) {
  auto x = Xvfb::Start(400, 300);
  ASSERT_TRUE(x) << x.error().Message();
  auto p = Painter::Connect((*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  Painter& paint = **p;
  constexpr Rgb kGrey{90, 90, 90}, kRed{220, 30, 30}, kBlue{30, 40, 210};
  paint.FillRoot(kGrey);
  auto under = paint.Window(50, 40, 160, 120, kRed);
  auto over = paint.Window(120, 80, 150, 100, kBlue);  // covers the lower right of `under`
  ASSERT_EQ(paint.RootPixel(150, 100), kBlue);

  auto rt = platform::x11::NewGraphicsCapture((*x)->display());
  WindowCapture wc(*rt);
  auto first = wc.captureWindowWGC(under);
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), errWGCPending)) << first.error().Message();
  auto pic = wc.captureWindowWGC(under);
  ASSERT_TRUE(pic) << pic.error().Message();
  EXPECT_EQ((*pic)->Bounds(), (Rect{0, 0, 160, 120}));
  EXPECT_EQ(At(**pic, 10, 10), kRed);
  EXPECT_EQ(At(**pic, 100, 60), kRed);  // under the blue window on the screen
  EXPECT_EQ(At(**pic, 159, 119), kRed);

  // The other window alone, then a window that is gone.
  auto blue = wc.captureWindowWGC(over);
  EXPECT_FALSE(blue);  // a new session: the first frame comes next time
  blue = wc.captureWindowWGC(over);
  ASSERT_TRUE(blue) << blue.error().Message();
  EXPECT_EQ(At(**blue, 5, 5), kBlue);
  wc.releaseWindowWGC();
  paint.Destroy(under);
  auto gone = wc.captureWindowWGC(under);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "wgc window closed");
}

}  // namespace
}  // namespace qel::screen
