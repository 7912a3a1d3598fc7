#include "screen/capture/cursor.h"

#include <gtest/gtest.h>
#include <png.h>

#include "base/encoding.h"
#include "platform/fake/fake_cursor.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

using platform::FakeCursors;

struct Decoded {
  int w = 0, h = 0;
  Bytes rgba;
  std::array<std::uint8_t, 4> At(int x, int y) const {
    const std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

Decoded DecodePNG(const std::string& b64) {
  auto bytes = Base64Decode(b64);
  EXPECT_TRUE(bytes);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) return d;
  img.format = PNG_FORMAT_RGBA;
  d.w = static_cast<int>(img.width);
  d.h = static_cast<int>(img.height);
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr));
  return d;
}

// A solid square cursor of one colour (premultiplied, opaque).
FakeCursors::Picture Square(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  FakeCursors::Picture p{w, h, Bytes(std::size_t(w) * h * 4)};
  for (std::size_t i = 0; i < p.bgra.size(); i += 4) {
    p.bgra[i] = b;
    p.bgra[i + 1] = g;
    p.bgra[i + 2] = r;
    p.bgra[i + 3] = 255;
  }
  return p;
}

class CursorTest : public ::testing::Test {
 protected:
  CursorTest() : sampler(fake) { fake.LoadAllSystem(); }

  void Show(platform::CursorHandle h) { fake.current = platform::CursorInfo{true, h, 5, 5}; }
  void AddCustom(platform::CursorHandle h, int w, int hgt, std::uint32_t hx, std::uint32_t hy) {
    fake.pictures[h] = Square(w, hgt, 200, 10, 10);
    fake.icons[h] =
        platform::IconInfo{hx, hy, platform::BitmapSize{w, hgt}, platform::BitmapSize{w, hgt}};
  }
  // Messages sent through writeCursorIfChanged.
  MsgWriteFunc Writer() {
    return [this](std::uint8_t type, ByteView payload) {
      EXPECT_EQ(type, MsgCursor);
      sent.push_back(DecodeCursorMessage(payload));
      return Error();
    };
  }

  FakeCursors fake;
  CursorSampler sampler;
  std::vector<CursorMessage> sent;
};

TEST_F(CursorTest, SystemCursorsGoAsKindAndName) {
  struct Case {
    std::uint32_t id;
    std::uint8_t kind;
    std::string css;
  } cases[] = {{platform::kOemIdcArrow, CursorArrow, "default"},
               {platform::kOemIdcIbeam, CursorIBeam, "text"},
               {platform::kOemIdcHand, CursorHand, "pointer"},
               {platform::kOemIdcUpArrow, CursorUpArrow, "default"},
               {platform::kOemIdcSizeNESW, CursorSizeNESW, "nesw-resize"},
               {platform::kOemIdcAppStarting, CursorAppStarting, "progress"},
               {platform::kOemIdcNo, CursorNo, "not-allowed"}};
  for (const auto& c : cases) {
    Show(0x1000 + c.id);
    CursorSample s = sampler.sampleHostCursor();
    EXPECT_EQ(s.msg, (CursorMessage{c.kind, c.css, "", 0, 0})) << c.id;
    EXPECT_EQ(s.handle, 0x1000 + c.id);
    EXPECT_FALSE(s.hidden);
  }
  EXPECT_EQ(fake.loads, 14);  // the table was loaded once
}

TEST_F(CursorTest, HiddenFailedAndChangesOnly) {
  lastHostCursor last;
  fake.current.reset();  // the query fails: the arrow, which equals the empty last cursor
  sampler.writeCursorIfChanged(Writer(), &last);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sampler.sampleHostCursor().msg, (CursorMessage{CursorArrow, "default", "", 0, 0}));

  Show(0x1000 + platform::kOemIdcIbeam);
  sampler.writeCursorIfChanged(Writer(), &last);
  fake.current->showing = false;
  sampler.writeCursorIfChanged(Writer(), &last);
  sampler.writeCursorIfChanged(Writer(), &last);
  fake.current->showing = true;
  sampler.writeCursorIfChanged(Writer(), &last);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Kind, CursorIBeam);
  EXPECT_EQ(sent[1], (CursorMessage{CursorNone, "none", "", 0, 0}));
  EXPECT_EQ(sent[2].Kind, CursorIBeam);

  // Without a last cursor every sample is sent.
  sampler.writeCursorIfChanged(Writer(), nullptr);
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(CursorTest, CustomCursorIsAnOutlinedPictureSentOnce) {
  AddCustom(0x77, 10, 10, 0, 0);
  Show(0x77);
  lastHostCursor last;
  sampler.writeCursorIfChanged(Writer(), &last);
  sampler.writeCursorIfChanged(Writer(), &last);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fake.copies, 1);  // the picture is made for the change only, not for every sample
  const CursorMessage& m = sent[0];
  EXPECT_EQ(m.Kind, CursorCustom);
  EXPECT_EQ(m.CSS, "default");
  EXPECT_EQ(m.HotX, 1);
  EXPECT_EQ(m.HotY, 1);
  Decoded d = DecodePNG(m.PNG);
  ASSERT_EQ(d.w, 12);
  ASSERT_EQ(d.h, 12);
  const std::array<std::uint8_t, 4> frame{17, 17, 17, 255}, body{200, 10, 10, 255};
  EXPECT_EQ(d.At(0, 0), frame);
  EXPECT_EQ(d.At(11, 5), frame);
  EXPECT_EQ(d.At(5, 11), frame);
  EXPECT_EQ(d.At(1, 1), body);
  EXPECT_EQ(d.At(10, 10), body);
  EXPECT_EQ(fake.copies, fake.destroyed);  // the private copy was given back
}

TEST_F(CursorTest, MetricsOfMonochromeAndLargeCursors) {
  fake.icons[0x90] = platform::IconInfo{3, 4, platform::BitmapSize{32, 64}, std::nullopt};
  EXPECT_EQ(sampler.cursorMetrics(0x90), (CursorMetrics{32, 32, 3, 4}));
  fake.icons[0x91] =
      platform::IconInfo{0, 0, platform::BitmapSize{256, 256}, platform::BitmapSize{256, 256}};
  EXPECT_EQ(sampler.cursorMetrics(0x91), (CursorMetrics{128, 128, 0, 0}));
  fake.icons[0x92] = platform::IconInfo{1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(sampler.cursorMetrics(0x92), (CursorMetrics{32, 32, 1, 2}));
  EXPECT_EQ(sampler.cursorMetrics(0x93), (CursorMetrics{32, 32, 0, 0}));

  // The large cursor is drawn at 128 × 128.
  std::vector<int> sizes;
  fake.draw = [&](platform::CursorHandle, int w, int h, std::uint8_t bg) {
    sizes.push_back(w);
    sizes.push_back(h);
    return std::optional<Bytes>(Bytes(std::size_t(w) * h * 4, bg));
  };
  Show(0x91);
  auto s = sampler.sampleHostCursor();
  EXPECT_EQ(sizes, (std::vector<int>{128, 128, 128, 128}));
  Decoded d = DecodePNG(s.msg.PNG);
  EXPECT_EQ(d.w, 130);
}

TEST_F(CursorTest, InvertingCursorIsWhollyTransparentAndHotSpotsAreClamped) {
  fake.icons[0x95] = platform::IconInfo{40, 2, platform::BitmapSize{16, 16}, std::nullopt};
  fake.icons[0x95].mask->height = 32;
  fake.draw = [](platform::CursorHandle, int w, int h, std::uint8_t bg) {
    return std::optional<Bytes>(Bytes(std::size_t(w) * h * 4, std::uint8_t(255 - bg)));
  };
  Show(0x95);
  auto s = sampler.sampleHostCursor();
  ASSERT_FALSE(s.msg.PNG.empty());
  Decoded d = DecodePNG(s.msg.PNG);
  ASSERT_EQ(d.w, 18);
  ASSERT_EQ(d.h, 18);
  for (int y = 0; y < d.h; ++y) {
    for (int x = 0; x < d.w; ++x) EXPECT_EQ(d.At(x, y)[3], 0);
  }
  EXPECT_EQ(s.msg.HotX, 17);  // 40 + 1, clamped to the last column
  EXPECT_EQ(s.msg.HotY, 3);

  // A drawing that fails leaves a custom cursor without a picture.
  fake.draw = [](platform::CursorHandle, int, int, std::uint8_t) { return std::optional<Bytes>(); };
  s = sampler.sampleHostCursor();
  EXPECT_EQ(s.msg, (CursorMessage{CursorCustom, "default", "", 0, 0}));
}

TEST(Outline, Edges) {
  auto [one, sx, sy] = outlineCursor(nullptr);
  EXPECT_EQ(one->Bounds(), (Rect{0, 0, 1, 1}));
  EXPECT_EQ(one->Pix()[3], 0);
  EXPECT_EQ(sx, 0);
  RGBAImage half(Rect{0, 0, 3, 1});
  half.Row(0)[3] = 127;  // below the body threshold: neither copied nor outlined around
  half.Row(0)[4 + 3] = 128;
  auto [out, ox, oy] = outlineCursor(&half);
  EXPECT_EQ(out->Bounds(), (Rect{0, 0, 5, 3}));
  EXPECT_EQ(out->Row(1)[2 * 4 + 3], 128);
  EXPECT_EQ(out->Row(1)[1 * 4 + 3], 255);  // outline left of the body
  EXPECT_EQ(out->Row(1)[1 * 4], 17);
  EXPECT_EQ(out->Row(1)[4 * 4 + 3], 0);  // two away: untouched
  EXPECT_EQ(ox, 1);
  EXPECT_EQ(oy, 1);
}

}  // namespace
}  // namespace qel::screen
