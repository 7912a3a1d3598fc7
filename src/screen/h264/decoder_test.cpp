// The viewer decoder: NV12 conversion and crop, the re-creation rule against a scripted decoder
// transform, and a round trip through the real encoder and decoder.
#include "screen/h264/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/encoding.h"
#include "platform/fake/fake_h264.h"
#include "platform/media/media.h"
#include "screen/h264/bitstream.h"
#include "screen/h264/encoder.h"
#include "screen/protocol/records.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

namespace mf = platform::mf;

TEST(NV12ToRGBA, KnownValues) {
  struct tc {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 3> want;
  };
  const tc cases[] = {
      {0, 128, 128, {0, 0, 0}},         {16, 128, 128, {0, 0, 0}},
      {235, 128, 128, {255, 255, 255}}, {126, 128, 128, {128, 128, 128}},
      {82, 90, 240, {255, 0, 0}},       {41, 240, 110, {0, 0, 255}},
  };
  for (const auto& c : cases) {
    Bytes nv(4 * 2 * 3 / 2, c.y);
    for (std::size_t i = 8; i < nv.size(); i += 2) nv[i] = c.u, nv[i + 1] = c.v;
    auto rgba = nv12ToRGBA(nv, 4, 2, 4);
    ASSERT_EQ(rgba.size(), 32u);
    for (int p = 0; p < 8; ++p) {
      EXPECT_NEAR(rgba[p * 4], c.want[0], 1) << int(c.y);
      EXPECT_NEAR(rgba[p * 4 + 1], c.want[1], 1) << int(c.y);
      EXPECT_NEAR(rgba[p * 4 + 2], c.want[2], 1) << int(c.y);
      EXPECT_EQ(rgba[p * 4 + 3], 255);
    }
  }
}

// A picture of w x h in a buffer with the given stride; chroma pairs differ per 2x2 block.
Bytes strided(int w, int h, int stride) {
  Bytes nv(static_cast<std::size_t>(stride) * (h + h / 2), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      nv[y * stride + x] = static_cast<std::uint8_t>(16 + (x * 3 + y) % 200);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w; x += 2) {
      nv[h * stride + y * stride + x] = static_cast<std::uint8_t>(60 + (x / 2) % 120);
      nv[h * stride + y * stride + x + 1] = static_cast<std::uint8_t>(200 - y % 120);
    }
  return nv;
}

TEST(NV12ToRGBA, StrideAndPackedLayouts) {
  const int w = 1376, h = 8, stride = 1408;
  auto nv = strided(w, h, stride);
  auto rgba = nv12ToRGBA(nv, w, h, stride);
  ASSERT_EQ(rgba.size(), static_cast<std::size_t>(w * h * 4));
  // Against the floating-point definition, pixel by pixel.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 97) {
      double Y = nv[y * stride + x], U = nv[h * stride + (y / 2) * stride + (x & ~1)],
             V = nv[h * stride + (y / 2) * stride + (x & ~1) + 1];
      double c = std::max(Y - 16, 0.0) * 1.164;
      auto clip = [](double v) { return std::clamp(v, 0.0, 255.0); };
      EXPECT_NEAR(rgba[(y * w + x) * 4], clip(c + 1.596 * (V - 128)), 1.5);
      EXPECT_NEAR(rgba[(y * w + x) * 4 + 1], clip(c - 0.391 * (U - 128) - 0.813 * (V - 128)), 1.5);
      EXPECT_NEAR(rgba[(y * w + x) * 4 + 2], clip(c + 2.018 * (U - 128)), 1.5);
    }
  // A buffer too short for the stride but holding a packed picture reads as packed.
  auto packed = strided(w, h, w);
  auto a = nv12ToRGBA(packed, w, h, stride);
  auto b = nv12ToRGBA(packed, w, h, w);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  packed.pop_back();
  EXPECT_TRUE(nv12ToRGBA(packed, w, h, w).empty());
  EXPECT_TRUE(nv12ToRGBA(Bytes(6, 0), 1, 4, 1).empty());
  // A stride below the width counts as the width.
  EXPECT_EQ(nv12ToRGBA(strided(8, 4, 8), 8, 4, 3), nv12ToRGBA(strided(8, 4, 8), 8, 4, 8));
}

// Whole pictures of odd and even widths, packed and padded, with random samples (extremes that
// saturate included): every pixel equals the integer formulas.
TEST(NV12ToRGBA, EveryPixelOfOddAndPaddedPictures) {
  struct tc {
    int w, h, stride;
  };
  const tc cases[] = {{2, 2, 2},     {3, 3, 4},       {15, 5, 16},    {17, 4, 32},
                      {33, 7, 40},   {63, 2, 64},     {64, 6, 64},    {65, 3, 96},
                      {101, 9, 128}, {1921, 3, 1984}, {1920, 4, 1920}};
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    // Enough rows for the chroma plane of an odd height (its last pair row is read).
    Bytes nv(static_cast<std::size_t>(c.stride) * (c.h + (c.h + 1) / 2) + 2);
    for (auto& b : nv) b = static_cast<std::uint8_t>(rng());
    auto rgba = nv12ToRGBA(nv, c.w, c.h, c.stride);
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(c.w) * c.h * 4) << c.w << "x" << c.h;
    auto clip = [](int v) { return std::clamp(v, 0, 255); };
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        std::size_t at = static_cast<std::size_t>(c.h) * c.stride +
                         static_cast<std::size_t>(y / 2) * c.stride + (x & ~1);
        int cc = std::max(nv[static_cast<std::size_t>(y) * c.stride + x] - 16, 0), d = nv[at] - 128,
            e = nv[at + 1] - 128;
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * c.w + x) * 4];
        ASSERT_EQ(p[0], clip((298 * cc + 409 * e + 128) >> 8)) << c.w << " " << x << "," << y;
        ASSERT_EQ(p[1], clip((298 * cc - 100 * d - 208 * e + 128) >> 8)) << c.w << " " << x;
        ASSERT_EQ(p[2], clip((298 * cc + 516 * d + 128) >> 8)) << c.w << " " << x << "," << y;
        ASSERT_EQ(p[3], 255);
      }
  }
}

TEST(CropViewRGBA, Cases) {
  Bytes src(6 * 4 * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  auto cropped = cropViewRGBA(src, 6, 4, 3);
  ASSERT_EQ(cropped.size(), 4u * 3 * 4);
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(cropped[y * 16 + i], src[y * 24 + i]);
  struct tc {
    const char* name;
    int srcW, viewW, viewH;
  };
  const tc unchanged[] = {{"view width 1", 6, 1, 3},
                          {"view height 0", 6, 4, 0},
                          {"source narrower than the view", 3, 4, 3},
                          {"too few rows", 6, 4, 5},
                          {"same size", 6, 6, 4}};
  for (const auto& c : unchanged)
    EXPECT_EQ(cropViewRGBA(src, c.srcW, c.viewW, c.viewH), src) << c.name;
}

// A decoder transform that gives a flat NV12 picture after `lag` inputs, with an optional
// stride, and records what it was given.
struct scriptedDecoder {
  int lag = 0;
  int stride = 0;  // 0: the width
  int inputs = 0, made = 0;
  std::uint32_t inputType = mf::OK;
  std::uint8_t y = 120;
  std::vector<Bytes> annexB;
};

class fakeDecoder final : public platform::H264DecoderTransform {
 public:
  explicit fakeDecoder(std::shared_ptr<scriptedDecoder> s) : s_(std::move(s)) { ++s_->made; }
  std::uint32_t SetLowLatency() override { return mf::OK; }
  std::uint32_t SetInputType(int w, int h, int, ByteView) override {
    w_ = w, h_ = h;
    return s_->inputType;
  }
  std::uint32_t GetOutputAvailableType(int i, platform::DecoderOutputType& t) override {
    if (i == 0) {
      t.nv12 = false;  // a type the decoder skips
      return mf::OK;
    }
    if (i > 1) return mf::EInvalidArg;
    t.nv12 = true;
    t.defaultStride = s_->stride ? s_->stride : w_;
    return mf::OK;
  }
  std::uint32_t SetOutputType(const platform::DecoderOutputType& t) override {
    return t.nv12.value_or(false) ? mf::OK : mf::EInvalidMediaType;
  }
  platform::OutputStreamInfo GetOutputStreamInfo() override { return {true, 0}; }
  std::uint32_t ProcessMessage(platform::StreamMessage) override { return mf::OK; }
  std::uint32_t ProcessInput(ByteView b, std::int64_t, std::int64_t) override {
    s_->annexB.emplace_back(b.begin(), b.end());
    if (++s_->inputs > s_->lag) ++ready_;
    return mf::OK;
  }
  std::uint32_t ProcessOutput(std::uint32_t, Bytes& out) override {
    if (ready_ == 0) return mf::ENeedMoreInput;
    --ready_;
    int st = s_->stride ? s_->stride : w_;
    out.assign(static_cast<std::size_t>(st) * (h_ + h_ / 2), 128);
    for (int r = 0; r < h_; ++r)
      for (int x = 0; x < w_; ++x) out[r * st + x] = static_cast<std::uint8_t>(s_->y + (x % 3));
    return mf::OK;
  }

 private:
  std::shared_ptr<scriptedDecoder> s_;
  int w_ = 0, h_ = 0, ready_ = 0;
};

Bytes avccFor(int tag) {
  Bytes sps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, static_cast<std::uint8_t>(tag)};
  Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  return buildAVCC(sps, pps);
}

Bytes framePayload(int w, int h, bool key, const Bytes& avcc, int viewW = 0, int viewH = 0,
                   std::string codec = "h264") {
  FrameV2Meta m;
  m.Codec = std::move(codec);
  m.Width = w;
  m.Height = h;
  m.ViewW = viewW;
  m.ViewH = viewH;
  m.Keyframe = key;
  if (!avcc.empty()) m.AvcC = Base64Encode(avcc);
  Bytes sample = {0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x06, 0x05};
  return EncodeFrameV2(sample, m);
}

struct decoderRig {
  platform::FakeMediaFramework mf;
  std::shared_ptr<scriptedDecoder> s = std::make_shared<scriptedDecoder>();
  decoderRig() {
    mf.decoderClass = [s = s] { return std::make_unique<fakeDecoder>(s); };
  }
};

int msgW(const Bytes& m) {
  return (m[1] << 8) | m[2];
}
int msgH(const Bytes& m) {
  return (m[3] << 8) | m[4];
}

TEST(PixelDecoder, FirstKeyFrameMakesTheDecoder) {
  decoderRig r;
  pixelDecoder d(&r.mf);
  EXPECT_FALSE(d.Frame(framePayload(64, 32, false, avccFor(1))));  // before a key frame
  EXPECT_FALSE(d.Frame(framePayload(64, 32, true, {})));           // a key frame without avcC
  EXPECT_EQ(r.s->made, 0);
  EXPECT_FALSE(d.takeFirstWait());
  auto m = d.Frame(framePayload(64, 32, true, avccFor(1)));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 5u + 64 * 32 * 4);
  EXPECT_EQ((*m)[0], 30);
  EXPECT_EQ(msgW(*m), 64);
  EXPECT_EQ(msgH(*m), 32);
  // The sample reached the transform as Annex B.
  EXPECT_EQ(r.s->annexB.back(), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x06, 0x05}));
  auto fw = d.takeFirstWait();
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->name, "cms");
  EXPECT_EQ(fw->waits, 0);
  EXPECT_FALSE(d.takeFirstWait());
  // Later frames of the same head need no key frame.
  EXPECT_TRUE(d.Frame(framePayload(64, 32, false, avccFor(1))));
  EXPECT_EQ(r.s->made, 1);
  // Other codecs and sizes below 2 give nothing.
  EXPECT_FALSE(d.Frame(framePayload(64, 32, true, avccFor(1), 0, 0, "jpeg")));
  EXPECT_FALSE(d.Frame(framePayload(1, 32, true, avccFor(1))));
}

TEST(PixelDecoder, NeedMoreInputCountsWaits) {
  decoderRig r;
  r.s->lag = 2;
  pixelDecoder d(&r.mf);
  EXPECT_FALSE(d.Frame(framePayload(64, 32, true, avccFor(1))));
  EXPECT_FALSE(d.Frame(framePayload(64, 32, false, avccFor(1))));
  EXPECT_FALSE(d.takeFirstWait());
  EXPECT_TRUE(d.Frame(framePayload(64, 32, false, avccFor(1))));
  auto fw = d.takeFirstWait();
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->waits, 2);
}

TEST(PixelDecoder, ReCreationRule) {
  decoderRig r;
  pixelDecoder d(&r.mf);
  ASSERT_TRUE(d.Frame(framePayload(64, 32, true, avccFor(1))));
  ASSERT_TRUE(d.takeFirstWait());
  // A non-key frame of a new size gives nothing and keeps the decoder.
  EXPECT_FALSE(d.Frame(framePayload(128, 64, false, avccFor(1))));
  EXPECT_EQ(r.s->made, 1);
  // An avcC that is not base64, or decodes to fewer than 8 bytes, keeps the old decoder.
  auto bad = framePayload(128, 64, true, {});
  FrameV2Meta m;
  m.Codec = "h264";
  m.Width = 128;
  m.Height = 64;
  m.Keyframe = true;
  m.AvcC = "%%%not base64";
  Bytes sample = {0, 0, 0, 1, 0x65};
  EXPECT_FALSE(d.Frame(EncodeFrameV2(sample, m)));
  m.AvcC = Base64Encode(Bytes{1, 2, 3, 4, 5, 6, 7});
  EXPECT_FALSE(d.Frame(EncodeFrameV2(sample, m)));
  EXPECT_EQ(r.s->made, 1);
  EXPECT_TRUE(d.Frame(framePayload(64, 32, false, avccFor(1))));
  // A key frame of a new size replaces it and may be reported again.
  ASSERT_TRUE(d.Frame(framePayload(128, 64, true, avccFor(1))));
  EXPECT_EQ(r.s->made, 2);
  EXPECT_TRUE(d.takeFirstWait());
  // So does a new avcC at the same size; a frame with the old one no longer fits.
  ASSERT_TRUE(d.Frame(framePayload(128, 64, true, avccFor(2))));
  EXPECT_EQ(r.s->made, 3);
  EXPECT_FALSE(d.Frame(framePayload(128, 64, false, avccFor(1))));
  // A failed re-creation leaves no decoder.
  r.s->inputType = mf::EInvalidMediaType;
  EXPECT_FALSE(d.Frame(framePayload(64, 32, true, avccFor(3))));
  EXPECT_FALSE(d.Frame(framePayload(128, 64, false, avccFor(2))));
  r.s->inputType = mf::OK;
  d.Close();
  EXPECT_TRUE(d.Frame(framePayload(64, 32, true, avccFor(3))));
}

TEST(PixelDecoder, CropsToTheViewAndFollowsTheStride) {
  decoderRig r;
  r.s->stride = 1408;
  pixelDecoder d(&r.mf);
  auto m = d.Frame(framePayload(1376, 768, true, avccFor(1), 1366, 768));
  ASSERT_TRUE(m);
  EXPECT_EQ(msgW(*m), 1366);
  EXPECT_EQ(msgH(*m), 768);
  ASSERT_EQ(m->size(), 5u + 1366 * 768 * 4);
  // Each row holds the first 1366 decoded pixels: the pattern of x % 3 continues row to row.
  for (int y : {0, 1, 767})
    for (int x : {0, 1, 2, 1365}) {
      int lum = 120 + x % 3;
      int want = std::clamp((298 * (lum - 16) + 128) >> 8, 0, 255);
      EXPECT_EQ((*m)[5 + (y * 1366 + x) * 4], want) << x << "," << y;
    }
  auto full = d.Frame(framePayload(1376, 768, false, avccFor(1), 0, 768));
  ASSERT_TRUE(full);
  EXPECT_EQ(msgW(*full), 1376);
  EXPECT_EQ(msgH(*full), 768);
}

// A message handed back lends its memory to the next frame, which still writes every byte: the
// same messages as from a decoder given nothing back, whatever the old bytes held and whatever
// the viewer appended.
TEST(PixelDecoder, AHandedBackMessageServesTheNextFrameWithEveryByteWritten) {
  struct view {
    int w, h;
  };
  const view views[] = {{1376, 768}, {1376, 768}, {1366, 760}, {1366, 760}, {1376, 768}};
  decoderRig ra, rb;
  ra.s->stride = rb.s->stride = 1408;
  pixelDecoder plain(&ra.mf), reusing(&rb.mf);
  const std::uint8_t* last = nullptr;
  for (std::size_t i = 0; i < std::size(views); ++i) {
    SCOPED_TRACE(i);
    auto payload = framePayload(1376, 768, i == 0, avccFor(1), views[i].w, views[i].h);
    ++ra.s->y, ++rb.s->y;
    auto want = plain.Frame(payload);
    auto got = reusing.Frame(payload);
    ASSERT_TRUE(want && got);
    EXPECT_TRUE(*got == *want);
    // The first message's memory goes round: no later picture is larger.
    if (i > 0) {
      EXPECT_EQ(got->data(), last);
    }
    last = got->data();
    std::fill(got->begin(), got->end(), 0xAB);
    PutU32(*got, 1234);  // the viewer's delay
    reusing.giveBack(std::move(*got));
  }
}

TEST(PixelDecoder, EnumeratedDecoderWhenTheClassIsMissing) {
  platform::FakeMediaFramework mf;
  auto s = std::make_shared<scriptedDecoder>();
  mf.decoders.push_back([s] { return std::make_unique<fakeDecoder>(s); });
  pixelDecoder d(&mf);
  ASSERT_TRUE(d.Frame(framePayload(64, 32, true, avccFor(1))));
  EXPECT_EQ(d.takeFirstWait()->name, "enum");

  platform::FakeMediaFramework none;
  auto e = newMFH264Decoder(64, 32, avccFor(1), &none);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "CMSH264DecoderMFT: 0x80040154");
  EXPECT_EQ(newMFH264Decoder(1, 32, avccFor(1), &none).error().Message(),
            "h264 decoder needs size and avcC");
  EXPECT_EQ(newMFH264Decoder(64, 32, Bytes(7, 1), &none).error().Message(),
            "h264 decoder needs size and avcC");
}

double psnr(const RGBAImage& a, ByteView rgba, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double d = double(a.Row(y)[x * 4 + c]) - rgba[(y * w + x) * 4 + c];
        se += d * d;
      }
  double mse = se / (3.0 * w * h);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Through the real encoder and decoder: what the host sends decodes to the picture it took.
TEST(PixelDecoder, RoundTripThroughTheRealCodec) {
  const int w = 330, h = 190;  // coded as 336 x 192, viewed at 330 x 190
  auto img = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img->Row(y) + x * 4;
      bool text = (x / 6 + y / 9) % 3 == 0 && y > 20;
      p[0] = text ? 20 : static_cast<std::uint8_t>(200 + x % 40);
      p[1] = text ? 20 : static_cast<std::uint8_t>(180 + y % 60);
      p[2] = text ? 30 : 230;
      p[3] = 255;
    }
  h264Env env;
  env.hwSetting = [] { return std::optional<std::string>("0"); };
  auto enc = newMFH264Encoder(w, h, 30, 78, env);
  ASSERT_TRUE(enc) << enc.error().Message();
  pixelDecoder dec;
  for (int i = 0; i < 3; ++i) {
    img->Row(100)[i * 4] ^= 0xFF;  // a small change each frame
    auto out = (*enc)->Encode(img.get(), i == 0);
    ASSERT_TRUE(out) << out.error().Message();
    FrameV2Meta m;
    m.Seq = static_cast<std::uint64_t>(i + 1);
    m.Codec = "h264";
    m.Width = (*enc)->w;
    m.Height = (*enc)->h;
    m.ViewW = w;
    m.ViewH = h;
    m.Keyframe = out->keyframe;
    m.AvcC = Base64Encode((*enc)->avcc);
    auto msg = dec.Frame(EncodeFrameV2(out->sample, m));
    ASSERT_TRUE(msg) << "frame " << i;  // zero frames of delay
    ASSERT_EQ(msgW(*msg), w);
    ASSERT_EQ(msgH(*msg), h);
    EXPECT_GT(psnr(*img, ByteView(*msg).subspan(5), w, h), 28.0) << "frame " << i;
  }
  auto fw = dec.takeFirstWait();
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->name, "cms");
  EXPECT_EQ(fw->waits, 0);
}

// The real decoder's I420 output converts to exactly the RGBA of its NV12 output, frame by frame,
// whole (an odd width inside the coded one) and cropped to the view.
TEST(PixelDecoder, I420OutputGivesTheBytesOfNV12Output) {
  const int w = 331, h = 190;
  auto img = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img->Row(y) + x * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y), p[1] = static_cast<std::uint8_t>(y * 3 ^ x);
      p[2] = static_cast<std::uint8_t>(255 - x), p[3] = 255;
    }
  h264Env env;
  env.hwSetting = [] { return std::optional<std::string>("0"); };
  auto enc = newMFH264Encoder(w, h, 30, 78, env);
  ASSERT_TRUE(enc) << enc.error().Message();
  platform::NV12OnlyMediaFramework nv12Only(platform::NewH264Decoder);
  {
    auto first = (*enc)->Encode(img.get(), true);
    ASSERT_TRUE(first);
    auto d = newMFH264Decoder((*enc)->w, (*enc)->h, (*enc)->avcc);
    auto e = newMFH264Decoder((*enc)->w, (*enc)->h, (*enc)->avcc, &nv12Only);
    ASSERT_TRUE(d && e);
    EXPECT_TRUE((*d)->i420);  // the two decoders below take different roads
    EXPECT_FALSE((*e)->i420);
  }
  pixelDecoder planar, pairs(&nv12Only);
  for (int i = 0; i < 4; ++i) {
    img->Row(100 + i)[i * 4] ^= 0xFF;
    auto out = (*enc)->Encode(img.get(), i == 0);
    ASSERT_TRUE(out) << out.error().Message();
    FrameV2Meta m;
    m.Seq = static_cast<std::uint64_t>(i + 1);
    m.Codec = "h264";
    m.Width = (*enc)->w;
    m.Height = (*enc)->h;
    if (i % 2) m.ViewW = w - 40, m.ViewH = h - 30;
    m.Keyframe = out->keyframe;
    m.AvcC = Base64Encode((*enc)->avcc);
    Bytes frame = EncodeFrameV2(out->sample, m);
    auto a = planar.Frame(frame), b = pairs.Frame(frame);
    ASSERT_TRUE(a && b) << "frame " << i;
    EXPECT_EQ(*a, *b) << "frame " << i;
  }
}

}  // namespace
}  // namespace qel::screen
