// Screens of a private Xvfb server, captured, encoded by the real encoder and decoded by the
// viewer's decoder: each decoded picture stays close to the captured one.
#include <gtest/gtest.h>

#include <cmath>

#include "base/encoding.h"
#include "platform/fake/fake_desktops.h"
#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/gdicapture.h"
#include "screen/h264/decoder.h"
#include "screen/h264/encoder.h"
#include "screen/protocol/records.h"

namespace qel::screen {
namespace {

using platform::x11::Painter;
using platform::x11::Rgb;
using platform::x11::Xvfb;

double psnr(const RGBAImage& a, ByteView rgba, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double d =
            double(a.Row(y)[x * 4 + c]) - rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c];
        se += d * d;
      }
  double mse = se / (3.0 * w * h);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(H264E2E, XvfbCapturesSurviveTheRoundTrip) {
  const int W = 1366, H = 768;  // coded as 1376 x 768
  auto x = Xvfb::Start(W, H);
  ASSERT_TRUE(x) << x.error().Message();
  auto p = Painter::Connect((*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  auto& paint = **p;
  paint.FillRoot({40, 90, 150});
  paint.Warp(W - 1, H - 1);
  // An office-like screen: windows with title bars, text-like checkers, a task bar.
  auto a = paint.Window(80, 60, 700, 450, {250, 250, 250});
  paint.Fill(a, 0, 0, 700, 28, {30, 90, 180});
  paint.Checker(a, 660, 380, 4, {250, 250, 250}, {40, 40, 40});
  auto b = paint.Window(600, 300, 600, 380, {235, 235, 225});
  paint.Fill(b, 0, 0, 600, 28, {60, 60, 60});
  paint.Window(0, H - 40, W, 40, {30, 34, 42});

  auto gdi = platform::x11::NewGdi((*x)->display());
  platform::FakeDesktops desktops;
  GdiCapture cap(*gdi, desktops);

  h264Env env;
  env.hwSetting = [] { return std::optional<std::string>("0"); };
  auto enc = newMFH264Encoder(W, H, 15, 78, env);
  ASSERT_TRUE(enc) << enc.error().Message();
  ASSERT_EQ((*enc)->w, 1376);
  pixelDecoder dec;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) paint.Fill(b, 20, 40 + i * 30, 300, 12, {20, 20, 20});  // a line of "typing"
    auto img = cap.CaptureFrame(0, 0, W, H);
    ASSERT_TRUE(img) << img.error().Message();
    auto out = (*enc)->Encode(img->get(), i == 0);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->keyframe, i == 0);
    FrameV2Meta m;
    m.Seq = static_cast<std::uint64_t>(i + 1);
    m.Codec = "h264";
    m.Width = (*enc)->w;
    m.Height = (*enc)->h;
    m.ViewW = W;
    m.ViewH = H;
    m.Keyframe = out->keyframe;
    m.AvcCodec = (*enc)->avcCodec;
    m.AvcC = Base64Encode((*enc)->avcc);
    auto msg = dec.Frame(EncodeFrameV2(out->sample, m));
    ASSERT_TRUE(msg) << "frame " << i;
    ASSERT_EQ(msg->size(), 5u + static_cast<std::size_t>(W) * H * 4);
    EXPECT_GT(psnr(**img, ByteView(*msg).subspan(5), W, H), 40.0) << "frame " << i;
  }
}

}  // namespace
}  // namespace qel::screen
