// The bitstream pieces: NAL splitting, samples and avcC from real encoder output, the SPS rewrite
// against vectors from an independent implementation, rates, levels and NV12.
#include "screen/h264/bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/media/media.h"
#include "screen/h264/kernels.h"
#include "screen/protocol/bgrx_testing.h"

namespace qel::screen {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

std::vector<Bytes> split(const Bytes& in) {
  std::vector<Bytes> out;
  for (auto n : splitAnnexB(in)) out.emplace_back(n.begin(), n.end());
  return out;
}

TEST(SplitAnnexB, StartCodes) {
  struct tc {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
  };
  const tc cases[] = {
      {"shorter than four bytes", B({0, 0, 1}), {}},
      {"no start code", B({5, 6, 7, 8, 9}), {}},
      {"three-byte codes", B({0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}), {B({0x67, 1}), B({0x68, 2})}},
      {"four-byte code leaves no stray zero",
       B({0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41}),
       {B({0x65, 9}), B({0x41})}},
      {"bytes before the first code are dropped", B({7, 7, 0, 0, 1, 0x41, 3}), {B({0x41, 3})}},
      {"adjacent codes give no empty unit", B({0, 0, 1, 0, 0, 1, 0x41, 3}), {B({0x41, 3})}},
      {"zero bytes that start no code stay in their units",
       B({0, 0, 1, 0x41, 0, 7, 0, 0, 0, 0, 1, 0x65, 0, 0}),
       {B({0x41, 0, 7, 0}), B({0x65, 0, 0})}},
      {"00 00 01 at the very end stays in the unit",
       B({0, 0, 1, 0x41, 5, 0, 0, 1}),
       {B({0x41, 5, 0, 0, 1})}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in), c.want) << c.name;
}

// Encoder output of the real software encoder: a key frame, then a P frame.
struct encoded {
  Bytes key, delta;
};
encoded encodeTwo(int w, int h) {
  auto t = platform::NewSoftwareH264Encoder();
  EXPECT_EQ(t->SetCodecValue(platform::CodecSetting::MeanBitRate, 1000000), 0u);
  EXPECT_EQ(t->SetOutputType({w, h, 30, 1000000, platform::mf::ProfileHigh, 31}), 0u);
  EXPECT_EQ(t->SetInputType({w, h, 30, w}), 0u);
  EXPECT_EQ(t->ProcessMessage(platform::StreamMessage::BeginStreaming), 0u);
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2, 128);
  encoded e;
  for (int i = 0; i < 2; ++i) {
    nv12[static_cast<std::size_t>(i) * 7] = 200;
    EXPECT_EQ(t->ProcessInput(nv12, i * 333333, 333333, false), 0u);
    EXPECT_EQ(t->ProcessOutput(0, i == 0 ? e.key : e.delta), 0u);
  }
  return e;
}

// The NAL units of a length-prefixed sample.
std::vector<Bytes> sampleNALs(const Bytes& s) {
  std::vector<Bytes> out;
  std::size_t p = 0;
  while (p + 4 <= s.size()) {
    std::size_t n = (std::size_t{s[p]} << 24) | (std::size_t{s[p + 1]} << 16) |
                    (std::size_t{s[p + 2]} << 8) | s[p + 3];
    p += 4;
    if (p + n > s.size()) break;
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(p),
                     s.begin() + static_cast<std::ptrdiff_t>(p + n));
    p += n;
  }
  EXPECT_EQ(p, s.size()) << "sample does not end on a unit boundary";
  return out;
}

TEST(AnnexBToAVCCSample, KeyAndDeltaFramesOfTheEncoder) {
  auto e = encodeTwo(64, 48);
  auto key = annexBToAVCCSample(e.key);
  ASSERT_TRUE(key.keyframe);
  auto nals = sampleNALs(key.sample);
  auto inAnnex = split(e.key);
  ASSERT_EQ(nals.size(), inAnnex.size());
  Bytes sps, pps;
  for (std::size_t i = 0; i < nals.size(); ++i) {
    int t = nals[i][0] & 0x1F;
    if (t == 7) {
      sps = nals[i];
      EXPECT_EQ(nals[i], lowDelaySPS(inAnnex[i])) << "the SPS in the sample is the rewritten one";
    } else {
      EXPECT_EQ(nals[i], inAnnex[i]);
    }
    if (t == 8) pps = nals[i];
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  // avcC: version, profile, constraints, level, 0xFF, 0xE1, SPS, one PPS.
  Bytes want = B({1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<int>(sps.size() >> 8),
                  static_cast<int>(sps.size() & 0xFF)});
  want.insert(want.end(), sps.begin(), sps.end());
  want.push_back(1);
  want.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  want.push_back(static_cast<std::uint8_t>(pps.size()));
  want.insert(want.end(), pps.begin(), pps.end());
  EXPECT_EQ(key.avcc, want);
  EXPECT_EQ(key.avcc.size(), 11 + sps.size() + pps.size());
  char codec[32];
  std::snprintf(codec, sizeof codec, "avc1.%02X%02X%02X", sps[1], sps[2], sps[3]);
  EXPECT_EQ(key.codec, codec);

  auto delta = annexBToAVCCSample(e.delta);
  EXPECT_FALSE(delta.keyframe);
  EXPECT_TRUE(delta.avcc.empty());
  EXPECT_TRUE(delta.codec.empty());
  ASSERT_EQ(sampleNALs(delta.sample).size(), 1u);
  EXPECT_EQ(sampleNALs(delta.sample)[0][0] & 0x1F, 1);
}

TEST(AnnexBToAVCCSample, DelimitersFillersAndEmptyInput) {
  Bytes in = B({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x0C, 0xFF, 0xFF});
  auto s = annexBToAVCCSample(in);
  EXPECT_EQ(s.sample, B({0, 0, 0, 2, 0x41, 0x9A}));
  EXPECT_FALSE(s.keyframe);
  EXPECT_TRUE(annexBToAVCCSample(B({1, 2, 3})).sample.empty());
  EXPECT_TRUE(annexBToAVCCSample(B({1, 2, 3, 4, 5, 6})).sample.empty());
  // An SPS without a PPS gives no record.
  auto onlySPS = annexBToAVCCSample(B({0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA}));
  EXPECT_TRUE(onlySPS.avcc.empty());
  EXPECT_TRUE(onlySPS.codec.empty());
}

TEST(BuildAVCC, ShortInputs) {
  EXPECT_TRUE(buildAVCC(B({0x67, 0x42, 0xC0}), B({0x68, 1})).empty());
  EXPECT_TRUE(buildAVCC(B({0x67, 0x42, 0xC0, 0x1F}), {}).empty());
  EXPECT_EQ(avcCodecFromSPS(B({0x67, 0x42})), "avc1.4D401F");
  EXPECT_EQ(avcCodecFromSPS(B({0x67, 0x64, 0x00, 0x2a})), "avc1.64002A");
}

// Vectors from an independent implementation of the rewrite.
TEST(LowDelaySPS, Vectors) {
  struct tc {
    const char* name;
    Bytes in, want;
  };
  const tc cases[] = {
      {"encoder SPS with timing and a restriction of its own",
       B({0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x11, 0xE8, 0x40, 0x00, 0x00,
          0x03, 0x00, 0x40, 0x00, 0x00, 0x0F, 0x23, 0xC6, 0x0C, 0xA8}),
       B({0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x11, 0xE8, 0x40, 0x00, 0x00, 0x03,
          0x00, 0x40, 0x00, 0x00, 0x0F, 0x23, 0x68, 0x22, 0x11, 0xA8})},
      {"no VUI: a VUI holding only the restriction",
       B({0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0xE0, 0x08, 0x99}),
       B({0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0xE0, 0x08, 0x9A, 0x01, 0xB4, 0x11, 0x08, 0xD4})},
      {"high profile, scaling list, aspect, timing and NAL HRD kept",
       B({0x67, 0x64, 0x00, 0x28, 0xAD, 0x84, 0x40, 0x65, 0x60, 0x28, 0x02, 0xDD,
          0xFF, 0x80, 0x00, 0x80, 0x00, 0x88, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00,
          0x00, 0x03, 0x01, 0xE7, 0x00, 0x03, 0x28, 0x0C, 0x90, 0x00, 0x00, 0x24}),
       B({0x67, 0x64, 0x00, 0x28, 0xAD, 0x84, 0x40, 0x65, 0x60, 0x28, 0x02, 0xDD, 0xFF, 0x80,
          0x00, 0x80, 0x00, 0x88, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0xE7,
          0x00, 0x03, 0x28, 0x0C, 0x90, 0x00, 0x00, 0x2D, 0xA0, 0x88, 0x46, 0xE0})},
  };
  for (const auto& c : cases) {
    auto got = lowDelaySPS(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // The rewritten unit never holds 00 00 0x (x <= 3) without an inserted 03.
    for (std::size_t i = 1; i + 2 < got.size(); ++i) {
      if (got[i] == 0 && got[i + 1] == 0) {
        EXPECT_GE(got[i + 2], 3) << c.name << " at " << i;
      }
    }
  }
}

TEST(LowDelaySPS, UnchangedInputs) {
  // max_num_ref_frames 0 (an intra-only stream).
  Bytes intra = B({0x67, 0x42, 0xC0, 0x1F, 0xDC, 0x07, 0x80, 0x22, 0x64});
  // Truncated inside the frame size.
  Bytes truncated = B({0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01});
  // An exp-Golomb code of 32 leading zeros where the SPS id stands.
  Bytes zeros = B({0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 0, 0x80, 0x80});
  const Bytes cases[] = {
      intra, truncated, zeros, B({0x68, 0xCE, 0x3C, 0x80}), B({0x67, 0x42}), B({0x67, 0x42, 0xC0})};
  for (const auto& c : cases) EXPECT_EQ(lowDelaySPS(c), c);
}

TEST(H264Bitrate, ExamplesAndLimits) {
  EXPECT_EQ(h264Bitrate(1920, 1088, 30, 55), 5061386);
  EXPECT_EQ(h264Bitrate(1280, 720, 12, 55), 1288599);
  EXPECT_EQ(h264Bitrate(2560, 1440, 30, 95), 14252964);
  EXPECT_EQ(h264Bitrate(640, 368, 5, 20), 500000);
  EXPECT_EQ(h264Bitrate(1920, 1088, 0, 55), h264Bitrate(1920, 1088, 5, 55));
  EXPECT_EQ(h264Bitrate(1920, 1088, 30, 10), h264Bitrate(1920, 1088, 30, 20));
  EXPECT_EQ(h264Bitrate(1920, 1088, 30, 120), h264Bitrate(1920, 1088, 30, 95));
  EXPECT_EQ(h264Bitrate(1, 1, 30, 55), 500000);
  EXPECT_EQ(h264Bitrate(0, 0, 30, 55), 500000);
  EXPECT_EQ(h264Bitrate(7680, 4320, 60, 95), 20000000);
  EXPECT_EQ(h264Peak(5000000), 10000000);
  EXPECT_EQ(h264Peak(20000000), 30000000);
  EXPECT_EQ(h264Peak(40000000), 40000000);
}

TEST(BoostBitrates, CapsAndRefusals) {
  auto a = boostBitrates(6000000, 2.5, 31);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.mean, 14000000);
  EXPECT_EQ(a.peak, 14000000);
  auto b = boostBitrates(6000000, 2.5, 0);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.mean, 15000000);
  EXPECT_EQ(b.peak, 30000000);
  auto c = boostBitrates(6000000, 2.5, 41);  // under the cap
  EXPECT_EQ(c.mean, 15000000);
  EXPECT_EQ(c.peak, 30000000);
  EXPECT_FALSE(boostBitrates(0, 2.5, 31).ok);
  EXPECT_FALSE(boostBitrates(6000000, 1.0, 31).ok);
  EXPECT_FALSE(boostBitrates(6000000, 0.5, 31).ok);
  EXPECT_FALSE(boostBitrates(INT64_MAX / 2, 4.0, 0).ok);
}

TEST(H264Level, Examples) {
  EXPECT_EQ(h264Level(1920, 1088, 30, 10000000), 41);
  EXPECT_EQ(h264Level(2560, 1440, 30, 10000000), 50);
  EXPECT_EQ(h264Level(3840, 2160, 60, 10000000), 52);
  EXPECT_EQ(h264Level(1280, 720, 30, 14000000), 31);
  EXPECT_EQ(h264Level(1280, 720, 30, 14000001), 32);
}

TEST(CodedH264Size, Rounding) {
  const std::pair<int, int> cases[] = {{1366, 1376}, {768, 768}, {8, 16},  {17, 16},
                                       {18, 32},     {0, 16},    {-4, 16}, {1080, 1088}};
  for (auto [in, want] : cases) EXPECT_EQ(codedH264Size(in), want) << in;
}

std::shared_ptr<RGBAImage> image(int w, int h, auto&& pixel) {
  auto m = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = pixel(x, y);
      auto* p = m->Row(y) + 4 * x;
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return m;
}

TEST(RGBAToNV12, KnownColours) {
  struct tc {
    std::array<std::uint8_t, 3> rgb;
    int y, u, v;
  };
  const tc cases[] = {{{0, 0, 0}, 16, 128, 128},
                      {{255, 255, 255}, 235, 128, 128},
                      {{255, 0, 0}, 82, 90, 240},  // shifts round toward minus infinity
                      {{0, 0, 255}, 41, 240, 110}};
  for (const auto& c : cases) {
    auto m = image(4, 2, [&](int, int) { return c.rgb; });
    auto nv = rgbaToNV12(m.get(), 4, 2);
    ASSERT_EQ(nv.size(), 12u);
    EXPECT_EQ(nv[0], c.y);
    EXPECT_EQ(nv[8], c.u);
    EXPECT_EQ(nv[9], c.v);
  }
}

// Against the BT.601 limited-range definition in floating point (within one step), with chroma
// from the top-left pixel of each 2x2 block.
TEST(RGBAToNV12, MatchesReferenceComputation) {
  auto pix = [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 37 + y * 11),
                                       static_cast<std::uint8_t>(x * 5 + y * 71),
                                       static_cast<std::uint8_t>((x ^ y) * 29)};
  };
  const int w = 38, h = 22;
  auto m = image(w, h, pix);
  auto nv = rgbaToNV12(m.get(), w, h);
  ASSERT_EQ(nv.size(), static_cast<std::size_t>(w * h * 3 / 2));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = pix(x, y);
      double r = c[0], g = c[1], b = c[2];
      double wy = 16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256;
      EXPECT_NEAR(nv[y * w + x], wy, 1.0) << x << "," << y;
      if (x % 2 || y % 2) continue;
      double wu = 128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256;
      double wv = 128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256;
      std::size_t off = static_cast<std::size_t>(w * h + (y / 2) * w + x);
      EXPECT_NEAR(nv[off], wu, 1.5) << x << "," << y;
      EXPECT_NEAR(nv[off + 1], wv, 1.5) << x << "," << y;
    }
}

TEST(RGBAToNV12, FitsIntoTheTargetSize) {
  // A 1366-wide source into 1376 columns repeats source column 1365.
  auto m = image(1366, 4, [](int x, int) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x), 0,
                                       static_cast<std::uint8_t>(x >> 8)};
  });
  auto nv = rgbaToNV12(m.get(), 1376, 6);
  ASSERT_EQ(nv.size(), 1376u * 6 * 3 / 2);
  for (int y = 0; y < 6; ++y)
    for (int x = 1366; x < 1376; ++x) EXPECT_EQ(nv[y * 1376 + x], nv[y * 1376 + 1365]);
  // Rows 4 and 5 repeat source row 3; chroma beyond the source takes pixel 1365.
  for (int x = 0; x < 1376; ++x) EXPECT_EQ(nv[5 * 1376 + x], nv[3 * 1376 + x]);
  const std::size_t chroma = 1376 * 6;
  for (int x = 1368; x < 1376; x += 2) {
    EXPECT_EQ(nv[chroma + x], nv[chroma + 1366]) << x;
    EXPECT_EQ(nv[chroma + x + 1], nv[chroma + 1367]) << x;
  }
  // A larger source is cut to its top-left part; odd sizes round down.
  auto big = image(10, 10, [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 20),
                                       static_cast<std::uint8_t>(y * 20), 0};
  });
  auto cut = rgbaToNV12(big.get(), 5, 3);
  ASSERT_EQ(cut.size(), 4u * 2 * 3 / 2);
  auto full = rgbaToNV12(big.get(), 10, 10);
  EXPECT_EQ(cut[5], full[10 + 1]);
  EXPECT_TRUE(rgbaToNV12(big.get(), 1, 1).empty());
  auto thin = image(1, 8, [](int, int) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
  EXPECT_TRUE(rgbaToNV12(thin.get(), 16, 16).empty());
  EXPECT_TRUE(rgbaToNV12(nullptr, 16, 16).empty());
}

// A random picture, and a copy of it with every pixel inside rects (clipped) drawn again.
std::pair<std::shared_ptr<RGBAImage>, std::shared_ptr<RGBAImage>> changedPair(
    int w, int h, const std::vector<Rect>& rects, std::mt19937& rng) {
  auto a = image(w, h, [&](int, int) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(rng()),
                                       static_cast<std::uint8_t>(rng()),
                                       static_cast<std::uint8_t>(rng())};
  });
  auto b = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
  std::copy(a->Pix(), a->Pix() + a->PixLen(), b->Pix());
  for (const Rect& d : rects) {
    Rect r = d.Intersect(Rect{0, 0, w, h});
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x)
        for (int c = 0; c < 3; ++c) b->Row(y)[4 * x + c] = static_cast<std::uint8_t>(rng());
  }
  return {a, b};
}

// Updating the conversion of a frame with the rectangles it changed in gives the conversion of
// the new frame, with padding (smaller source), cutting (larger source) and odd edges.
TEST(RGBAToNV12Update, EqualsFullConversionOfTheNewFrame) {
  struct tc {
    const char* name;
    int sw, sh, w, h;
    std::vector<Rect> rects;
  };
  const tc cases[] = {
      {"odd edges inside", 64, 32, 64, 32, {{3, 5, 4, 6}, {7, 1, 20, 2}, {31, 17, 40, 30}}},
      {"single odd pixel", 64, 32, 64, 32, {{9, 9, 10, 10}}},
      {"right and bottom edges", 64, 32, 64, 32, {{63, 0, 64, 32}, {0, 31, 64, 32}}},
      {"padded source, last column", 37, 23, 48, 32, {{36, 3, 37, 4}}},
      {"padded source, last row", 37, 23, 48, 32, {{5, 22, 12, 23}}},
      {"padded source, corner", 37, 23, 48, 32, {{35, 21, 37, 23}}},
      {"padded source, odd inside", 37, 23, 48, 32, {{1, 1, 34, 20}}},
      {"larger source is cut", 41, 31, 32, 16, {{30, 14, 41, 31}, {0, 0, 3, 3}}},
      {"rectangles beyond the frame", 64, 32, 64, 32, {{-5, -5, 2, 3}, {60, 28, 90, 90}}},
      {"overlapping", 64, 32, 64, 32, {{10, 10, 30, 20}, {15, 5, 25, 25}}},
      {"empty list", 64, 32, 64, 32, {}},
      {"empty rectangles", 64, 32, 64, 32, {{5, 5, 5, 9}, {8, 8, 3, 3}}},
      {"whole frame", 38, 22, 48, 32, {{0, 0, 38, 22}}},
      // Wide regions narrower than the picture convert in steps along each row.
      {"wide narrow regions", 300, 40, 304, 48, {{3, 1, 251, 39}, {100, 5, 297, 9}}},
      {"wide region to the padded edge", 301, 41, 304, 48, {{37, 2, 301, 41}}},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      auto [before, after] = changedPair(c.sw, c.sh, c.rects, rng);
      Bytes nv = rgbaToNV12(before.get(), c.w, c.h);
      ASSERT_FALSE(nv.empty()) << c.name;
      ASSERT_TRUE(rgbaToNV12Update(after.get(), c.w, c.h, c.rects, nv)) << c.name;
      Bytes want = rgbaToNV12(after.get(), c.w, c.h);
      EXPECT_EQ(nv, want) << c.name;
      // The BGRX twins convert to the very same planes, whole and updated.
      auto beforeBGRX = testing::BGRXTwin(*before), afterBGRX = testing::BGRXTwin(*after);
      EXPECT_EQ(rgbaToNV12(afterBGRX.get(), c.w, c.h), want) << c.name;
      Bytes nvBGRX = rgbaToNV12(beforeBGRX.get(), c.w, c.h);
      ASSERT_TRUE(rgbaToNV12Update(afterBGRX.get(), c.w, c.h, c.rects, nvBGRX)) << c.name;
      EXPECT_EQ(nvBGRX, want) << c.name;
    }
  }
}

TEST(RGBAToNV12Update, ConvertsOnlyTheWidenedRectangles) {
  std::mt19937 rng(3);
  auto m = changedPair(16, 8, {}, rng).first;
  const Bytes full = rgbaToNV12(m.get(), 16, 8);
  Bytes nv(full.size(), 0);
  // 3..6 x 3..4 widens to 2..6 x 2..4: luma rows 2, 3 and chroma row 1, columns 2..5.
  ASSERT_TRUE(rgbaToNV12Update(m.get(), 16, 8, {{3, 3, 6, 4}}, nv));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      bool in = y >= 2 && y < 4 && x >= 2 && x < 6;
      EXPECT_EQ(nv[y * 16 + x], in ? full[y * 16 + x] : 0) << x << "," << y;
    }
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) {
      std::size_t off = 16 * 8 + y * 16 + x;
      EXPECT_EQ(nv[off], y == 1 && x >= 2 && x < 6 ? full[off] : 0) << x << "," << y;
    }
}

TEST(RGBAToNV12Update, RefusesWhatAFullConversionRefuses) {
  auto m = image(8, 4, [](int, int) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
  Bytes nv(10, 7);
  EXPECT_FALSE(rgbaToNV12Update(m.get(), 8, 4, {{0, 0, 8, 4}}, nv));  // wrong size
  EXPECT_EQ(nv, Bytes(10, 7));
  Bytes ok = rgbaToNV12(m.get(), 8, 4);
  EXPECT_FALSE(rgbaToNV12Update(nullptr, 8, 4, {{0, 0, 8, 4}}, ok));
  EXPECT_FALSE(rgbaToNV12Update(m.get(), 1, 1, {}, ok));
}

TEST(RGBAToNV12, ShortPixelMemoryGivesEmpty) {
  auto mem = std::make_shared<std::vector<std::uint8_t>>(8 * 4 * 4 - 4, 9);
  RGBAImage m(Rect{0, 0, 8, 4}, 32, mem->data(), mem->size(), mem);
  EXPECT_TRUE(rgbaToNV12(&m, 8, 4).empty());
  EXPECT_EQ(rgbaToNV12(&m, 8, 2).size(), 24u);  // rows 0 and 1 lie inside
}

}  // namespace
}  // namespace qel::screen

namespace qel::screen {
namespace {

// Every instruction-set variant of the row conversions gives the exact integer results, tails
// of odd lengths included.
TEST(ColourKernels, EveryVariantIsExact) {
  std::vector<const detail::kernelTable*> tables{detail::baselineKernelTable()};
#if defined(__x86_64__) || defined(__i386__)
  if (auto* t = detail::sse41KernelTable(); t && __builtin_cpu_supports("sse4.1"))
    tables.push_back(t);
  if (auto* t = detail::avx2KernelTable(); t && __builtin_cpu_supports("avx2")) tables.push_back(t);
  if (auto* t = detail::avx512KernelTable();
      t && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    tables.push_back(t);
#endif
  std::mt19937 rng(3);
  // Lengths around the vector widths (16, 32 and 64 pixels) reach every block and tail.
  for (int n :
       {1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 129, 143, 333, 1921}) {
    Bytes rgba(static_cast<std::size_t>(n) * 4), yv(static_cast<std::size_t>(n) + 1);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
    for (auto& b : yv) b = static_cast<std::uint8_t>(rng());
    Bytes uv(static_cast<std::size_t>(n) + 2);
    for (auto& b : uv) b = static_cast<std::uint8_t>(rng());
    for (const auto* t : tables) {
      Bytes y(static_cast<std::size_t>(n)), c(static_cast<std::size_t>(n) + 1), out(rgba.size());
      t->lumaRow(rgba.data(), y.data(), n);
      t->chromaRow(rgba.data(), c.data(), (n + 1) / 2);
      t->rgbaRow(yv.data(), uv.data(), out.data(), n);
      // The BGRX rows of the same pixels (a meaningless fourth byte) give the same samples.
      Bytes bgrx(rgba.size()), yb(y.size()), cb(c.size());
      for (int x = 0; x < n; ++x) {
        bgrx[4 * x] = rgba[4 * x + 2], bgrx[4 * x + 1] = rgba[4 * x + 1];
        bgrx[4 * x + 2] = rgba[4 * x], bgrx[4 * x + 3] = static_cast<std::uint8_t>(rng());
      }
      t->lumaRowBGRX(bgrx.data(), yb.data(), n);
      t->chromaRowBGRX(bgrx.data(), cb.data(), (n + 1) / 2);
      ASSERT_EQ(yb, y) << n;
      ASSERT_EQ(cb, c) << n;
      // The U, V pairs as two planes (I420) give the same RGBA.
      Bytes u((n + 1) / 2), v((n + 1) / 2), planar(rgba.size());
      for (int k = 0; k < (n + 1) / 2; ++k) u[k] = uv[2 * k], v[k] = uv[2 * k + 1];
      t->rgbaRowPlanar(yv.data(), u.data(), v.data(), planar.data(), n);
      for (int x = 0; x < n; ++x) {
        int r = rgba[4 * x], g = rgba[4 * x + 1], b = rgba[4 * x + 2];
        ASSERT_EQ(y[x], ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) << n << " " << x;
        if (x % 2 == 0) {
          ASSERT_EQ(c[x], ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128) << n << " " << x;
          ASSERT_EQ(c[x + 1], ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128) << n << " " << x;
        }
        int cc = std::max(yv[x] - 16, 0), d = uv[x & ~1] - 128, e = uv[(x & ~1) + 1] - 128;
        auto clip = [](int v) { return std::clamp(v, 0, 255); };
        ASSERT_EQ(out[4 * x], clip((298 * cc + 409 * e + 128) >> 8)) << n << " " << x;
        ASSERT_EQ(out[4 * x + 1], clip((298 * cc - 100 * d - 208 * e + 128) >> 8)) << n << " " << x;
        ASSERT_EQ(out[4 * x + 2], clip((298 * cc + 516 * d + 128) >> 8)) << n << " " << x;
        ASSERT_EQ(out[4 * x + 3], 255);
      }
      ASSERT_EQ(planar, out) << n;
      // A row pair in one pass equals the rows one by one, in both layouts, with rows asked
      // for ahead or not, the two rows apart or one row given twice; nothing past its outputs
      // is written.
      Bytes odd(rgba.size()), oddBGRX(rgba.size()), yo(y.size());
      for (auto& b : odd) b = static_cast<std::uint8_t>(rng());
      t->lumaRow(odd.data(), yo.data(), n);
      for (int x = 0; x < n; ++x)
        oddBGRX[4 * x] = odd[4 * x + 2], oddBGRX[4 * x + 1] = odd[4 * x + 1],
                    oddBGRX[4 * x + 2] = odd[4 * x], oddBGRX[4 * x + 3] = 7;
      const std::size_t pairBytes = static_cast<std::size_t>((n + 1) / 2) * 2;
      for (bool bgrxRows : {false, true}) {
        for (bool same : {false, true}) {
          // Both rows and the two asked for ahead in one buffer, so every address is inside it.
          const std::size_t rowBytes = rgba.size();
          Bytes rows(4 * rowBytes);
          std::memcpy(rows.data(), (bgrxRows ? bgrx : rgba).data(), rowBytes);
          std::memcpy(rows.data() + rowBytes, (bgrxRows ? oddBGRX : odd).data(), rowBytes);
          const std::uint8_t* oddRow = same ? rows.data() : rows.data() + rowBytes;
          for (std::ptrdiff_t ahead :
               {std::ptrdiff_t{0}, static_cast<std::ptrdiff_t>(2 * rowBytes)}) {
            Bytes pe(y.size() + 64, 0xA5), po(y.size() + 64, 0xA5), pc(pairBytes + 64, 0xA5);
            (bgrxRows ? t->nv12RowPairBGRX : t->nv12RowPair)(rows.data(), oddRow, pe.data(),
                                                             po.data(), pc.data(), n, ahead);
            ASSERT_TRUE(std::equal(y.begin(), y.end(), pe.begin())) << n;
            ASSERT_TRUE(std::equal((same ? y : yo).begin(), (same ? y : yo).end(), po.begin()))
                << n;
            ASSERT_TRUE(std::equal(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(pairBytes),
                                   pc.begin()))
                << n;
            ASSERT_TRUE(std::all_of(pe.begin() + n, pe.end(), [](auto b) { return b == 0xA5; }))
                << n;
            ASSERT_TRUE(std::all_of(po.begin() + n, po.end(), [](auto b) { return b == 0xA5; }))
                << n;
            ASSERT_TRUE(std::all_of(pc.begin() + static_cast<std::ptrdiff_t>(pairBytes), pc.end(),
                                    [](auto b) { return b == 0xA5; }))
                << n;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::screen
