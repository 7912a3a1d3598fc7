// The viewer's default pixel decoder on frames of the real encoder.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "screen/h264/encoder.h"
#include "screen/protocol/records.h"
#include "screen/viewer/decoder.h"

namespace qel::screen {
namespace {

TEST(H264PixelDecoder, DecodesTheEncodersFrames) {
  h264Env env;
  env.hwSetting = [] { return std::optional<std::string>("0"); };
  auto enc = newMFH264Encoder(100, 60, 30, 60, env);
  ASSERT_TRUE(enc) << enc.error().Message();
  auto img = std::make_shared<RGBAImage>(Rect{0, 0, 100, 60});
  for (std::size_t i = 0; i < img->PixLen(); ++i) img->Pix()[i] = i % 4 == 3 ? 255 : 200;
  auto dec = NewH264PixelDecoder(Logger());
  for (int i = 0; i < 2; ++i) {
    auto out = (*enc)->Encode(img.get(), i == 0);
    ASSERT_TRUE(out) << out.error().Message();
    FrameV2Meta m;
    m.Codec = "h264";
    m.Width = (*enc)->w;
    m.Height = (*enc)->h;
    m.ViewW = 100;
    m.ViewH = 60;
    m.Keyframe = out->keyframe;
    m.AvcC = Base64Encode((*enc)->avcc);
    auto px = dec->Frame(EncodeFrameV2(out->sample, m));
    ASSERT_TRUE(px) << i;
    ASSERT_EQ(px->size(), 5u + 100 * 60 * 4);
    EXPECT_EQ((*px)[0], 30);
    EXPECT_NEAR((*px)[5 + 4 * (30 * 100 + 50)], 200, 4);
    auto first = dec->TakeFirstWait();
    EXPECT_EQ(first.has_value(), i == 0);
    if (first) {
      EXPECT_EQ(first->name, "cms");
    }
  }
  dec->Close();
}

}  // namespace
}  // namespace qel::screen
