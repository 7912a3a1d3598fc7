#include "jpeg444/jpeg444.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <vector>

#include "jpeg444/internal.h"

namespace qel::jpeg444 {
namespace {

// A test picture: RGBA pixels with a tight stride.
struct picture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> pix;
  picture(int w_, int h_) : w(w_), h(h_), pix(static_cast<std::size_t>(w_) * h_ * 4, 255) {}
  std::uint8_t* at(int x, int y) { return pix.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
  RGBAImage image() const { return {pix.data(), w * 4, {0, 0, w, h}}; }
};

// Flat panels, a gradient, thin dark lines like text, and a noisy photo-like corner.
picture screenLike(int w, int h, unsigned seed = 1) {
  picture p(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = p.at(x, y);
      px[0] = static_cast<std::uint8_t>(40 + x * 150 / std::max(1, w));
      px[1] = static_cast<std::uint8_t>(90 + y * 120 / std::max(1, h));
      px[2] = 200;
      if (x > w / 8 && x < w / 2 && y > h / 8 && y < h / 2) {
        px[0] = px[1] = px[2] = 245;
        if ((y % 12) < 2 && (x * 7 + y) % 9 < 6) px[0] = px[1] = px[2] = 20;
      }
      if (x > 2 * w / 3 && y > 2 * h / 3) {
        px[0] = static_cast<std::uint8_t>(rng());
        px[1] = static_cast<std::uint8_t>((px[0] + rng() % 64) & 255);
        px[2] = static_cast<std::uint8_t>(rng() % 128);
      }
    }
  }
  return p;
}

Bytes encode(const Image& m, const Options* o) {
  BytesWriter w;
  Error err = Encode(w, m, o);
  EXPECT_FALSE(err) << err.Message();
  return w.data();
}
Bytes encodeQ(const Image& m, int q) {
  Options o{q};
  return encode(m, &o);
}

struct segment {
  std::uint8_t marker;
  std::size_t offset;  // of the marker's 0xFF
  ByteView body;       // after the length field
};

// The marker segments up to and including SOS, then the offset where entropy data starts.
std::vector<segment> segments(const Bytes& b, std::size_t* scan_start = nullptr) {
  std::vector<segment> out;
  EXPECT_GE(b.size(), 4u);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xD8);
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    EXPECT_EQ(b[i], 0xFF);
    std::uint8_t m = b[i + 1];
    std::size_t len = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    out.push_back({m, i, ByteView(b).subspan(i + 4, len - 2)});
    i += 2 + len;
    if (m == 0xDA) break;
  }
  if (scan_start) *scan_start = i;
  return out;
}

struct decoded {
  int w = 0, h = 0, subsamp = -1;
  std::vector<std::uint8_t> rgb;
};

decoded decodeTurbo(const Bytes& jpeg, int pixel_format = TJPF_RGB) {
  decoded d;
  tjhandle t = tjInitDecompress();
  int cs = 0;
  if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &d.w, &d.h, &d.subsamp, &cs) != 0) {
    ADD_FAILURE() << "header: " << tjGetErrorStr2(t);
    tjDestroy(t);
    return d;
  }
  int bpp = pixel_format == TJPF_GRAY ? 1 : 3;
  d.rgb.resize(static_cast<std::size_t>(d.w) * d.h * bpp);
  if (tjDecompress2(t, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, pixel_format,
                    TJFLAG_ACCURATEDCT) != 0) {
    ADD_FAILURE() << "decode: " << tjGetErrorStr2(t);
  }
  tjDestroy(t);
  return d;
}

double psnr(const picture& p, const decoded& d) {
  double se = 0;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const std::uint8_t* a = const_cast<picture&>(p).at(x, y);
      const std::uint8_t* b = d.rgb.data() + (static_cast<std::size_t>(y) * d.w + x) * 3;
      for (int c = 0; c < 3; ++c) se += (a[c] - b[c]) * (a[c] - b[c]);
    }
  }
  double mse = se / (3.0 * p.w * p.h);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Encode, DecodesWithFullChromaAndQualityFloors) {
  picture p = screenLike(203, 141);
  struct Case {
    int quality;
    double floor_db;
  } cases[] = {{10, 19.5}, {30, 22}, {50, 25}, {75, 29.5},
               {80, 31.5}, {90, 37}, {95, 42}, {100, 50}};
  double last = 0;
  tjhandle t = tjInitCompress();
  for (const auto& c : cases) {
    Bytes jpeg = encodeQ(p.image(), c.quality);
    decoded d = decodeTurbo(jpeg);
    ASSERT_EQ(d.w, p.w);
    ASSERT_EQ(d.h, p.h);
    EXPECT_EQ(d.subsamp, TJSAMP_444) << c.quality;
    double db = psnr(p, d);
    EXPECT_GE(db, c.floor_db) << "quality " << c.quality;
    // libjpeg-turbo's own 4:4:4 coding with the same tables: the two differ only in the
    // transform's rounding.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(t, p.pix.data(), p.w, p.w * 4, p.h, TJPF_RGBA, &buf, &size, TJSAMP_444,
                          c.quality, TJFLAG_ACCURATEDCT),
              0);
    double theirs = psnr(p, decodeTurbo(Bytes(buf, buf + size)));
    tjFree(buf);
    EXPECT_GT(db, theirs - 0.3) << "quality " << c.quality;
    EXPECT_GT(db, last) << "quality " << c.quality << " should beat the one below it";
    last = db;

    // SOF0: three components, each sampled 1x1, tables 0, 1, 1.
    auto segs = segments(jpeg);
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_EQ(segs[1].marker, 0xC0);
    ByteView sof = segs[1].body;
    ASSERT_EQ(sof.size(), 15u);
    EXPECT_EQ(sof[0], 8);
    EXPECT_EQ((sof[1] << 8) | sof[2], p.h);
    EXPECT_EQ((sof[3] << 8) | sof[4], p.w);
    EXPECT_EQ(sof[5], 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sof[6 + 3 * i], i + 1);
      EXPECT_EQ(sof[7 + 3 * i], 0x11);
      EXPECT_EQ(sof[8 + 3 * i], i == 0 ? 0 : 1);
    }
  }
  tjDestroy(t);
}

TEST(Encode, SegmentOrderAndFixedHeaders) {
  picture p = screenLike(16, 8);
  Bytes jpeg = encodeQ(p.image(), 80);
  std::size_t scan = 0;
  auto segs = segments(jpeg, &scan);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].marker, 0xDB);
  EXPECT_EQ(segs[0].body.size(), 130u);
  EXPECT_EQ(segs[0].body[0], 0);
  EXPECT_EQ(segs[0].body[65], 1);
  EXPECT_EQ(segs[1].marker, 0xC0);
  EXPECT_EQ(segs[2].marker, 0xC4);
  EXPECT_EQ(segs[2].body.size(), 416u);  // length 418
  EXPECT_EQ(segs[3].marker, 0xDA);
  Bytes sos(jpeg.begin() + static_cast<std::ptrdiff_t>(segs[3].offset),
            jpeg.begin() + static_cast<std::ptrdiff_t>(scan));
  EXPECT_EQ(sos, (Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00,
                        0x3F, 0x00}));
  // Entropy data: every 0xFF is stuffed; the stream ends with EOI.
  ASSERT_GE(jpeg.size(), scan + 2);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  for (std::size_t i = scan; i + 2 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF) {
      EXPECT_EQ(jpeg[i + 1], 0x00) << "at " << i;
    }
  }
}

TEST(Encode, TablesMatchTheStandardAsLibjpegWritesThem) {
  // libjpeg-turbo writes the same Annex K Huffman tables and scales quality the same way, so
  // every DQT and DHT table must equal its own.
  picture p = screenLike(32, 24);
  tjhandle t = tjInitCompress();
  for (int q : {1, 25, 49, 50, 75, 80, 95, 100}) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(
        tjCompress2(t, p.pix.data(), p.w, p.w * 4, p.h, TJPF_RGBA, &buf, &size, TJSAMP_444, q, 0),
        0);
    Bytes theirs(buf, buf + size);
    tjFree(buf);
    Bytes ours = encodeQ(p.image(), q);
    auto table = [](const Bytes& b, std::uint8_t marker) {
      // Tables keyed by their class/destination byte.
      std::map<int, Bytes> out;
      for (const auto& s : segments(b)) {
        if (s.marker != marker) continue;
        std::size_t i = 0;
        while (i < s.body.size()) {
          int id = s.body[i];
          std::size_t n = 0;
          if (marker == 0xDB) {
            n = 64;
          } else {
            for (int k = 0; k < 16; ++k) n += s.body[i + 1 + k];
            n += 16;
          }
          out[id] = Bytes(s.body.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          s.body.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
          i += 1 + n;
        }
      }
      return out;
    };
    EXPECT_EQ(table(ours, 0xDB), table(theirs, 0xDB)) << "quality " << q;
    EXPECT_EQ(table(ours, 0xC4), table(theirs, 0xC4)) << "quality " << q;
  }
  tjDestroy(t);
}

std::vector<std::uint8_t> dqt(const Bytes& jpeg, int table) {
  ByteView body = segments(jpeg)[0].body;
  return std::vector<std::uint8_t>(body.begin() + 1 + table * 65, body.begin() + 65 + table * 65);
}

TEST(Encode, QualityClampingAndScaling) {
  picture p = screenLike(8, 8);
  Options q0{0}, qneg{-7}, q101{101}, q49{49}, q50{50}, q95{95};
  std::vector<std::uint8_t> all255(64, 255), all1(64, 1);
  EXPECT_EQ(dqt(encode(p.image(), &q0), 0), all255);
  EXPECT_EQ(dqt(encode(p.image(), &qneg), 1), all255);
  EXPECT_EQ(dqt(encode(p.image(), &q101), 0), all1);
  EXPECT_EQ(dqt(encode(p.image(), &q101), 1), all1);
  EXPECT_EQ(dqt(encode(p.image(), nullptr), 0)[0], 8);  // 75: scale 50
  EXPECT_EQ(dqt(encode(p.image(), &q95), 0)[0], 2);     // 95: scale 10
  auto t49 = dqt(encode(p.image(), &q49), 0), t50 = dqt(encode(p.image(), &q50), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(detail::unscaledQuant[0], detail::unscaledQuant[0] + 64),
            t50);
  EXPECT_EQ(t49[63], 101);  // (99 x 102 + 50) / 100
  EXPECT_EQ(t49[0], 16);    // (16 x 102 + 50) / 100
}

TEST(Encode, EdgesRepeatTheLastRowAndColumn) {
  // A 9x9 image codes exactly like the 16x16 image that repeats its column and row 8.
  picture small = screenLike(9, 9, 3), big(16, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x)
      std::memcpy(big.at(x, y), small.at(std::min(x, 8), std::min(y, 8)), 4);
  }
  std::size_t s1 = 0, s2 = 0;
  Bytes a = encodeQ(small.image(), 90), b = encodeQ(big.image(), 90);
  segments(a, &s1);
  segments(b, &s2);
  EXPECT_EQ(Bytes(a.begin() + static_cast<std::ptrdiff_t>(s1), a.end()),
            Bytes(b.begin() + static_cast<std::ptrdiff_t>(s2), b.end()));

  // A 1x1 image is one MCU of three uniform blocks: it decodes to its colour.
  picture one(1, 1);
  std::uint8_t* px = one.at(0, 0);
  px[0] = 200, px[1] = 30, px[2] = 90;
  decoded d = decodeTurbo(encodeQ(one.image(), 100));
  ASSERT_EQ(d.rgb.size(), 3u);
  EXPECT_NEAR(d.rgb[0], 200, 2);
  EXPECT_NEAR(d.rgb[1], 30, 2);
  EXPECT_NEAR(d.rgb[2], 90, 2);
}

TEST(Encode, SubRectangleCodesLikeACopyAtTheOrigin) {
  picture frame = screenLike(64, 48, 9);
  Rect r{13, 7, 13 + 30, 7 + 21};
  RGBAImage sub{frame.pix.data() + (7 * 64 + 13) * 4, 64 * 4, r};
  picture copy(30, 21);
  for (int y = 0; y < 21; ++y) std::memcpy(copy.at(0, y), frame.at(13, 7 + y), 30 * 4);
  EXPECT_EQ(encodeQ(sub, 85), encodeQ(copy.image(), 85));
}

TEST(Encode, ExtremeBlocksCodeWithoutOverflow) {
  for (std::uint8_t v : {0, 255}) {
    picture p(8, 8);
    for (int i = 0; i < 64; ++i) std::memset(p.pix.data() + 4 * i, v, 3);
    for (int q : {1, 50, 100}) {
      decoded d = decodeTurbo(encodeQ(p.image(), q));
      for (std::uint8_t s : d.rgb) EXPECT_NEAR(s, v, 3) << int(v) << " q" << q;
    }
  }
}

TEST(Encode, GrayImage) {
  std::vector<std::uint8_t> g(37 * 19);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>(i * 13 % 251);
  GrayImage img{g.data(), 37, {0, 0, 37, 19}};
  Bytes jpeg = encodeQ(img, 95);
  auto segs = segments(jpeg);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].body.size(), 130u);  // both quantisation tables
  EXPECT_EQ(segs[1].body.size(), 9u);    // SOF0 with one component
  EXPECT_EQ(segs[1].body[5], 1);
  EXPECT_EQ(segs[1].body[6], 1);
  EXPECT_EQ(segs[1].body[7], 0x11);
  EXPECT_EQ(segs[1].body[8], 0);
  EXPECT_EQ(segs[2].body.size(), 208u);  // DHT length 210
  decoded d = decodeTurbo(jpeg, TJPF_GRAY);
  ASSERT_EQ(d.rgb.size(), g.size());
  double se = 0;
  for (std::size_t i = 0; i < g.size(); ++i) se += (d.rgb[i] - g[i]) * (d.rgb[i] - g[i]);
  EXPECT_GT(10 * std::log10(255.0 * 255.0 * g.size() / std::max(se, 1.0)), 35);
}

// The same samples through the planar and per-pixel kinds give the same stream.
class rgbaPixels : public PixelSource {
 public:
  explicit rgbaPixels(const picture& p) : p_(p) {}
  Rect Bounds() const override { return {0, 0, p_.w, p_.h}; }
  void At(int x, int y, std::uint16_t& r, std::uint16_t& g, std::uint16_t& b) const override {
    const std::uint8_t* px = p_.pix.data() + (static_cast<std::size_t>(y) * p_.w + x) * 4;
    r = static_cast<std::uint16_t>(px[0] * 257 + 3);  // low bits are dropped
    g = static_cast<std::uint16_t>(px[1] * 257);
    b = static_cast<std::uint16_t>(px[2] * 257);
  }

 private:
  const picture& p_;
};

TEST(Encode, ImageKindsAgree) {
  picture p = screenLike(21, 18, 5);
  Bytes want = encodeQ(p.image(), 88);
  rgbaPixels other(p);
  EXPECT_EQ(encodeQ(static_cast<const PixelSource*>(&other), 88), want);

  // The same pixels stored B, G, R, X, in padded rows.
  std::vector<std::uint8_t> bgrx(std::size_t(21 * 4 + 8) * 18);
  for (int j = 0; j < 18; ++j)
    for (int i = 0; i < 21; ++i) {
      std::uint8_t* d = &bgrx[std::size_t(j) * (21 * 4 + 8) + i * 4];
      d[0] = p.at(i, j)[2], d[1] = p.at(i, j)[1], d[2] = p.at(i, j)[0], d[3] = std::uint8_t(i);
    }
  EXPECT_EQ(encodeQ(RGBAImage{bgrx.data(), 21 * 4 + 8, {0, 0, 21, 18}, true}, 88), want);

  // Planar 4:4:4 with the converted samples.
  std::vector<std::uint8_t> y(21 * 18), cb(21 * 18), cr(21 * 18);
  for (int j = 0; j < 18; ++j) {
    detail::baselineKernels().rgbaRow(p.at(0, j), 21, y.data() + j * 21, cb.data() + j * 21,
                                      cr.data() + j * 21);
  }
  YCbCrImage planar{y.data(), cb.data(), cr.data(), 21, 21, ChromaRatio::k444, {0, 0, 21, 18}};
  EXPECT_EQ(encodeQ(planar, 88), want);

  // 4:2:0 chroma repeats each sample over 2x2 pixels; a bounds origin at odd coordinates
  // follows the chroma offset rule.
  std::vector<std::uint8_t> cb2(11 * 10), cr2(11 * 10);
  for (std::size_t i = 0; i < cb2.size(); ++i) {
    cb2[i] = static_cast<std::uint8_t>(i * 7);
    cr2[i] = static_cast<std::uint8_t>(255 - i * 3);
  }
  YCbCrImage sub{y.data(), cb2.data(), cr2.data(), 21, 11, ChromaRatio::k420, {1, 1, 22, 19}};
  std::vector<std::uint8_t> cbf(21 * 18), crf(21 * 18);
  for (int j = 0; j < 18; ++j) {
    for (int i = 0; i < 21; ++i) {
      int off = ((j + 1) / 2 - 0) * 11 + ((i + 1) / 2 - 0);
      cbf[j * 21 + i] = cb2[off];
      crf[j * 21 + i] = cr2[off];
    }
  }
  YCbCrImage full{y.data(), cbf.data(), crf.data(), 21, 21, ChromaRatio::k444, {0, 0, 21, 18}};
  EXPECT_EQ(encodeQ(sub, 70), encodeQ(full, 70));
}

// FNV-1a of the stream: pins the exact bytes the writer produces, so that a faster kernel or
// entropy coder that changes a single byte fails here.
std::uint64_t fnv1a(const Bytes& b) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(Encode, OutputBytesArePinned) {
  picture big = screenLike(1920, 1080, 3);
  picture odd = screenLike(333, 77, 11);
  // Noise over the whole picture: long codes, many 0xFF bytes to stuff, large DC steps.
  picture noise(96, 64);
  std::mt19937 rng(7);
  for (auto& v : noise.pix) v = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> gray(101 * 35);
  for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<std::uint8_t>(i * i % 253);
  RGBAImage sub{big.pix.data() + (101 * 1920 + 37) * 4, 1920 * 4, {37, 101, 37 + 517, 101 + 203}};
  struct pinned {
    const char* name;
    Image image;
    int quality;
    std::size_t size;
    std::uint64_t hash;
  };
  const pinned cases[] = {
      {"screen q80", big.image(), 80, 477425, 0x70e1410a229ee5c8ull},
      {"screen q95", big.image(), 95, 850579, 0x32e1c00c56ea4cabull},
      {"sub-rectangle q75", sub, 75, 31274, 0xb9bba2597e7cfd0eull},
      {"odd size q1", odd.image(), 1, 1764, 0xf21108138579d520ull},
      {"odd size q100", odd.image(), 100, 31514, 0x735ad61866d629f4ull},
      {"noise q90", noise.image(), 90, 12097, 0x7620509af26a3075ull},
      {"gray q60", GrayImage{gray.data(), 101, {0, 0, 101, 35}}, 60, 2259, 0xcdf81fcc491be07eull},
  };
  for (const auto& c : cases) {
    Bytes jpeg = encodeQ(c.image, c.quality);
    EXPECT_EQ(jpeg.size(), c.size) << c.name;
    EXPECT_EQ(fnv1a(jpeg), c.hash) << c.name;
  }
}

TEST(Encode, TooLargeWritesNothing) {
  BytesWriter w;
  RGBAImage wide{nullptr, 0, {0, 0, 65536, 1}};
  EXPECT_TRUE(Is(Encode(w, wide, nullptr), ErrTooLarge));
  GrayImage tall{nullptr, 0, {0, -10, 1, 65526}};
  EXPECT_TRUE(Is(Encode(w, tall, nullptr), ErrTooLarge));
  EXPECT_TRUE(w.data().empty());
  EXPECT_EQ(ErrTooLarge.Message(), "jpeg: image is too large to encode");
}

TEST(Encode, EmptyImage) {
  RGBAImage empty{nullptr, 0, {5, 5, 5, 9}};
  Bytes jpeg = encode(empty, nullptr);
  std::size_t scan = 0;
  auto segs = segments(jpeg, &scan);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ((segs[1].body[3] << 8) | segs[1].body[4], 0);  // width 0
  EXPECT_EQ((segs[1].body[1] << 8) | segs[1].body[2], 4);
  EXPECT_EQ(Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(scan), jpeg.end()),
            (Bytes{0xFF, 0xD9}));
}

// The declared size is the frame header's, found past other segments and fill bytes; headers cut
// short, a size of 0 and a scan before any frame header give none.
TEST(DeclaredSize, ReadsTheFrameHeaderOnly) {
  picture p(300, 17);
  Bytes jpeg = encode(p.image(), nullptr);
  EXPECT_EQ(DeclaredSize(jpeg), (Size{300, 17}));
  std::size_t sof = 2;
  while (jpeg[sof + 1] != 0xC0) sof += 2 + ((jpeg[sof + 2] << 8) | jpeg[sof + 3]);
  // Every cut inside the frame header's segment reads as none.
  std::size_t end = sof + 2 + ((jpeg[sof + 2] << 8) | jpeg[sof + 3]);
  for (std::size_t n = 0; n < end; ++n) {
    EXPECT_EQ(DeclaredSize(ByteView(jpeg).first(n)), std::nullopt) << n;
  }
  EXPECT_EQ(DeclaredSize(ByteView(jpeg).first(end)), (Size{300, 17}));
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Size> want;
  };
  const Case cases[] = {
      {"fill bytes, restart marker, comment",
       {0xFF, 0xD8, 0xFF, 0xFF, 0xD0, 0xFF, 0xFE, 0, 3, 'x', 0xFF, 0xC2, 0, 8, 8, 0, 2, 1, 4, 1},
       Size{260, 2}},
      {"Huffman table is no frame", {0xFF, 0xD8, 0xFF, 0xC4, 0, 7, 8, 0, 2, 0, 3}, std::nullopt},
      {"zero height", {0xFF, 0xD8, 0xFF, 0xC0, 0, 8, 8, 0, 0, 0, 3, 1}, std::nullopt},
      {"scan first",
       {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xC0, 0, 8, 8, 0, 1, 0, 1, 1},
       std::nullopt},
      {"segment past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0}, std::nullopt},
      {"not a JPEG", {0x89, 'P', 'N', 'G'}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DeclaredSize(c.bytes), c.want) << c.name;
}

// Fails every write from the n-th on and counts the calls.
class failingWriter : public Writer {
 public:
  explicit failingWriter(int fail_from) : fail_from_(fail_from) {}
  Result<std::size_t> Write(ByteView buf) override {
    ++calls;
    EXPECT_LE(buf.size(), 4096u);
    if (calls >= fail_from_) return Unexpected(ErrClosedPipe);
    return buf.size();
  }
  int calls = 0;

 private:
  int fail_from_;
};

TEST(Encode, FirstWriteErrorIsKept) {
  picture p = screenLike(300, 200);
  failingWriter w(2);
  EXPECT_TRUE(Is(Encode(w, p.image(), nullptr), ErrClosedPipe));
  EXPECT_EQ(w.calls, 2) << "writes after the first error are skipped";
  failingWriter ok(1000000);
  EXPECT_FALSE(Encode(ok, p.image(), nullptr));
  EXPECT_GT(ok.calls, 2);
}

// The transform written out literally: columns, then rows, 32-bit wrap-around arithmetic.
std::int32_t sra(std::uint32_t v, int s) {
  return static_cast<std::int32_t>(v) >> s;
}

void referenceLine(std::uint32_t* x, int step, bool rows) {
  auto X = [&](int k) -> std::uint32_t& { return x[k * step]; };
  std::uint32_t tmp0 = X(0) + X(7), tmp7 = X(0) - X(7), tmp1 = X(1) + X(6), tmp6 = X(1) - X(6),
                tmp2 = X(2) + X(5), tmp5 = X(2) - X(5), tmp3 = X(3) + X(4), tmp4 = X(3) - X(4);
  std::uint32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  auto box = [](std::uint32_t x0, std::uint32_t x1, std::uint32_t kc, std::uint32_t ks,
                std::uint32_t& y0, std::uint32_t& y1) {
    std::uint32_t k = kc * (x0 + x1);
    y0 = k - (kc - ks) * x1;
    y1 = k - (kc + ks) * x0;
  };
  std::uint32_t a0, a1, b0, b1;
  if (!rows) {
    std::uint32_t z1 = (tmp12 + tmp13) * 141871u;
    box(tmp4, tmp7, 217965, 145639, a0, a1);
    box(tmp5, tmp6, 257107, 51142, b0, b1);
    X(0) = (tmp10 + tmp11 - 1024) << 18;
    X(4) = (tmp10 - tmp11) << 18;
    X(2) = z1 + tmp13 * 200637u;
    X(6) = z1 - tmp12 * 484379u;
    X(1) = (a1 + b0) + (a0 + b1);
    X(7) = (a1 + b0) - (a0 + b1);
    X(3) = static_cast<std::uint32_t>(sra(a1 - b0, 12)) * 5793u;
    X(5) = static_cast<std::uint32_t>(sra(a0 - b1, 12)) * 5793u;
    return;
  }
  auto sh = [](std::uint32_t v) { return static_cast<std::uint32_t>(sra(v, 14)); };
  auto R = [](std::uint32_t v) { return static_cast<std::uint32_t>(sra(v + 131072u, 18)); };
  tmp4 = sh(tmp4), tmp5 = sh(tmp5), tmp6 = sh(tmp6), tmp7 = sh(tmp7), tmp12 = sh(tmp12),
  tmp13 = sh(tmp13);
  std::uint32_t z1 = (tmp12 + tmp13) * 8867u;
  box(tmp4, tmp7, 13623, 9102, a0, a1);
  box(tmp5, tmp6, 16069, 3196, b0, b1);
  X(0) = R(tmp10 + tmp11);
  X(4) = R(tmp10 - tmp11);
  X(2) = R(z1 + tmp13 * 12540u);
  X(6) = R(z1 - tmp12 * 30274u);
  X(1) = R((a1 + b0) + (a0 + b1));
  X(7) = R((a1 + b0) - (a0 + b1));
  X(3) = R(static_cast<std::uint32_t>(sra(a1 - b0, 14)) * 23170u);
  X(5) = R(static_cast<std::uint32_t>(sra(a0 - b1, 14)) * 23170u);
}

void referenceFDCT(const std::uint8_t in[64], std::int32_t out[64]) {
  std::uint32_t b[64];
  for (int i = 0; i < 64; ++i) b[i] = in[i];
  for (int c = 0; c < 8; ++c) referenceLine(b + c, 8, false);
  for (int r = 0; r < 8; ++r) referenceLine(b + r * 8, 1, true);
  for (int i = 0; i < 64; ++i) out[i] = static_cast<std::int32_t>(b[i]);
}

std::int32_t referenceDiv(std::int32_t a, std::int32_t b) {
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

std::vector<std::vector<std::uint8_t>> testBlocks() {
  std::vector<std::vector<std::uint8_t>> blocks;
  blocks.push_back(std::vector<std::uint8_t>(64, 0));
  blocks.push_back(std::vector<std::uint8_t>(64, 255));
  std::vector<std::uint8_t> checker(64), stripes(64), ramp(64);
  for (int i = 0; i < 64; ++i) {
    checker[i] = ((i / 8 + i % 8) % 2) ? 255 : 0;
    stripes[i] = (i % 2) ? 255 : 0;
    ramp[i] = static_cast<std::uint8_t>(i * 4);
  }
  blocks.push_back(checker);
  blocks.push_back(stripes);
  blocks.push_back(ramp);
  std::mt19937 rng(42);
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::uint8_t> b(64);
    int spread = 1 + n % 256;
    int base = static_cast<int>(rng() % 256);
    for (auto& v : b)
      v = static_cast<std::uint8_t>(
          std::clamp(base + static_cast<int>(rng() % spread) - spread / 2, 0, 255));
    blocks.push_back(b);
  }
  return blocks;
}

TEST(Transform, ReferenceIsEightTimesTheDCT) {
  // Guards the reference's transcription: within one unit of 8 x the T.81 DCT.
  for (const auto& blk : testBlocks()) {
    std::int32_t got[64];
    referenceFDCT(blk.data(), got);
    for (int u = 0; u < 8; ++u) {
      for (int v = 0; v < 8; ++v) {
        double s = 0;
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            s += (blk[y * 8 + x] - 128.0) * std::cos((2 * x + 1) * v * std::numbers::pi / 16) *
                 std::cos((2 * y + 1) * u * std::numbers::pi / 16);
          }
        }
        double cu = u == 0 ? (1 / std::numbers::sqrt2) : 1,
               cv = v == 0 ? (1 / std::numbers::sqrt2) : 1;
        double want = 8 * 0.25 * cu * cv * s;
        ASSERT_NEAR(got[u * 8 + v], want, 1.5) << u << "," << v;
      }
    }
  }
}

TEST(Transform, KernelsMatchTheReference) {
  std::vector<const detail::kernelTable*> kernels = detail::supportedKernels();
  auto want = [](const std::vector<std::uint8_t>& blk, const std::uint8_t quant[64],
                 std::int16_t out[64]) {
    std::int32_t coef[64];
    referenceFDCT(blk.data(), coef);
    std::uint64_t mask = 0;
    for (int z = 0; z < 64; ++z) {
      out[z] = static_cast<std::int16_t>(referenceDiv(coef[detail::unzig[z]], 8 * quant[z]));
      if (out[z] != 0) mask |= std::uint64_t{1} << z;
    }
    return mask;
  };
  const auto blocks = testBlocks();
  for (int quality : {1, 30, 50, 75, 95, 100}) {
    std::uint8_t quant[2][64];
    detail::scaleQuant(quality, quant);
    for (int t = 0; t < 2; ++t) {
      detail::blockQuant bq;
      detail::prepareBlockQuant(quant[t], bq);
      // Three blocks side by side: kernels may transform neighbouring blocks together.
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<std::uint8_t>* three[3] = {&blocks[i], &blocks[(i + 1) % blocks.size()],
                                                     &blocks[(i + 7) % blocks.size()]};
        std::uint8_t side[8][24];
        for (int r = 0; r < 8; ++r)
          for (int b = 0; b < 3; ++b) std::memcpy(side[r] + 8 * b, three[b]->data() + r * 8, 8);
        const std::uint8_t* rows[8];
        for (int r = 0; r < 8; ++r) rows[r] = side[r];
        std::int16_t expect[3][64];
        std::uint64_t expect_mask[3];
        for (int b = 0; b < 3; ++b) expect_mask[b] = want(*three[b], quant[t], expect[b]);
        for (const auto* k : kernels) {
          std::int16_t got[3][64];
          std::uint64_t mask[3] = {};
          k->blocks(rows, 3, bq, got[0], mask);
          for (int b = 0; b < 3; ++b) {
            ASSERT_EQ(std::vector<std::int16_t>(got[b], got[b] + 64),
                      std::vector<std::int16_t>(expect[b], expect[b] + 64))
                << "quality " << quality << " table " << t << " block " << b;
            ASSERT_EQ(mask[b], expect_mask[b]);
          }
        }
      }
    }
  }
}

TEST(Transform, QuantisationIsExactForEveryReachableValue) {
  // The kernel divides by multiplying with a float reciprocal; check it against the integer
  // rounding for every table entry and every magnitude the transform can produce.
  for (int entry = 1; entry <= 255; ++entry) {
    std::uint8_t table[64];
    std::memset(table, entry, 64);
    detail::blockQuant bq;
    detail::prepareBlockQuant(table, bq);
    float recip = bq.recip[0];
    std::int32_t half = bq.half[0];
    for (std::int32_t a = 0; a < (1 << 16); ++a) {
      std::int32_t n2 = (a + half) * 2 + 1;
      auto got = static_cast<std::int32_t>(static_cast<float>(n2) * recip);
      if (got != referenceDiv(a, 8 * entry)) {
        FAIL() << "entry " << entry << " value " << a << ": " << got;
      }
    }
  }
}

TEST(Transform, ColourConversionIsExact) {
  std::vector<const detail::kernelTable*> kernels = detail::supportedKernels();
  // Every RGB triple, in rows of 4096 pixels (odd tails exercise the scalar remainder).
  std::vector<std::uint8_t> rgba(4099 * 4), y(4099), cb(4099), cr(4099);
  std::vector<std::uint8_t> bgrx(rgba.size()), yb(4099), cbb(4099), crb(4099);
  for (const auto* k : kernels) {
    for (std::uint32_t start = 0; start < (1u << 24); start += 4096) {
      int n = start == 0 ? 4099 : 4096;
      for (int i = 0; i < n; ++i) {
        std::uint32_t v = (start + static_cast<std::uint32_t>(i)) & 0xFFFFFF;
        rgba[4 * i] = static_cast<std::uint8_t>(v >> 16);
        rgba[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        rgba[4 * i + 2] = static_cast<std::uint8_t>(v);
        rgba[4 * i + 3] = static_cast<std::uint8_t>(v * 31);
      }
      k->rgbaRow(rgba.data(), n, y.data(), cb.data(), cr.data());
      // The same pixels stored B, G, R, X give the same samples.
      for (int i = 0; i < n; ++i) {
        bgrx[4 * i] = rgba[4 * i + 2], bgrx[4 * i + 1] = rgba[4 * i + 1];
        bgrx[4 * i + 2] = rgba[4 * i], bgrx[4 * i + 3] = static_cast<std::uint8_t>(i * 13);
      }
      k->bgrxRow(bgrx.data(), n, yb.data(), cbb.data(), crb.data());
      if (!std::equal(y.begin(), y.begin() + n, yb.begin()) ||
          !std::equal(cb.begin(), cb.begin() + n, cbb.begin()) ||
          !std::equal(cr.begin(), cr.begin() + n, crb.begin())) {
        FAIL() << "bgrx row from " << start;
      }
      for (int i = 0; i < n; ++i) {
        std::int32_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
        std::int32_t wy = (19595 * r + 38470 * g + 7471 * b + (1 << 15)) >> 16;
        std::int32_t wcb =
            std::clamp((-11056 * r - 21712 * g + 32768 * b + 257 * (1 << 15)) >> 16, 0, 255);
        std::int32_t wcr =
            std::clamp((32768 * r - 27440 * g - 5328 * b + 257 * (1 << 15)) >> 16, 0, 255);
        if (y[i] != wy || cb[i] != wcb || cr[i] != wcr) {
          FAIL() << "rgb " << r << "," << g << "," << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::jpeg444
