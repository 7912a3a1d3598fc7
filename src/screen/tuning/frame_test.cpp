#include "screen/tuning/frame.h"

#include "screen/tuning/encodejob.h"

#include <gtest/gtest.h>

#include "screen/protocol/bgrx_testing.h"

#include <cstring>
#include <thread>

namespace qel::screen {
namespace {

RGBAImagePtr solid(Rect r, std::uint8_t v) {
  auto m = std::make_shared<RGBAImage>(r);
  std::memset(m->Pix(), v, m->PixLen());
  return m;
}

// A picture that is not RGBA: a fixed colour per pixel from its coordinates.
class gradient : public Image {
 public:
  explicit gradient(Rect r) : r_(r) {}
  Rect Bounds() const override { return r_; }
  Color64 At(int x, int y) const override {
    return {static_cast<std::uint16_t>(x * 257), static_cast<std::uint16_t>(y * 257), 0x8000,
            0xFFFF};
  }

 private:
  Rect r_;
};

TEST(Resize, UnchangedCases) {
  ImagePtr img = solid({0, 0, 100, 10}, 7);
  EXPECT_EQ(resizeToWidth(img, 100), img);
  EXPECT_EQ(resizeToWidth(img, 0), img);
  EXPECT_EQ(resizeToWidth(img, -5), img);
  EXPECT_EQ(resizeToWidth(img, 150), img);
  EXPECT_EQ(resizeToWidth(nullptr, 10), nullptr);
}

TEST(Resize, SizesAndPaths) {
  struct Case {
    int w, h, to, want_w, want_h;
  } cases[] = {
      {3000, 3, 3, 3, 1},  // height at least 1
      {2560, 1440, 1280, 1280, 720},
      {1920, 1080, 1280, 1280, 720},
      {1000, 1, 500, 500, 1},  // one row high: the box repeats the row
      {7, 5, 2, 2, 1},         // factor 3, already the target size
  };
  for (const auto& c : cases) {
    ImagePtr out = resizeToWidth(solid({0, 0, c.w, c.h}, 99), c.to);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Bounds(), (Rect{0, 0, c.want_w, c.want_h})) << c.w << "x" << c.h;
    // A uniform picture stays uniform through every filter.
    const RGBAImage* rgba = AsRGBAImage(out.get());
    ASSERT_NE(rgba, nullptr);
    for (int y = 0; y < c.want_h; ++y) {
      for (int x = 0; x < c.want_w * 4; ++x) ASSERT_EQ(rgba->Row(y)[x], 99);
    }
  }
}

TEST(Resize, TwoByTwoAverage) {
  // 2560 to 1280 is the plain 2 x 2 average: (sum + 2) / 4 per channel.
  auto src = std::make_shared<RGBAImage>(Rect{0, 0, 2560, 4});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 2560 * 4; ++x) src->Row(y)[x] = static_cast<std::uint8_t>((x + 3 * y) % 7);
  }
  ImagePtr out = resizeToWidth(src, 1280);
  const RGBAImage* o = AsRGBAImage(out.get());
  ASSERT_EQ(o->Bounds(), (Rect{0, 0, 1280, 2}));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 1280; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        int s = src->Row(2 * y)[(2 * x) * 4 + ch] + src->Row(2 * y)[(2 * x + 1) * 4 + ch] +
                src->Row(2 * y + 1)[(2 * x) * 4 + ch] + src->Row(2 * y + 1)[(2 * x + 1) * 4 + ch];
        ASSERT_EQ(o->Row(y)[x * 4 + ch], (s + 2) / 4) << x << "," << y;
      }
    }
  }
}

TEST(Resize, BoxOfThree) {
  auto src = std::make_shared<RGBAImage>(Rect{10, 20, 17, 26});  // 7 x 6, origin not at 0,0
  for (int y = 20; y < 26; ++y) {
    for (int x = 0; x < 7 * 4; ++x) src->Row(y)[x] = static_cast<std::uint8_t>(x * 9 + y);
  }
  RGBAImagePtr out = boxDownscale(*src, 3);
  ASSERT_EQ(out->Bounds(), (Rect{0, 0, 2, 2}));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        int s = 0;
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < 3; ++i) s += src->Row(20 + y * 3 + j)[(x * 3 + i) * 4 + ch];
        }
        EXPECT_EQ(out->Row(y)[x * 4 + ch], (s + 4) / 9);
      }
    }
  }
}

TEST(Resize, OtherImageKinds) {
  auto g = std::make_shared<gradient>(Rect{0, 0, 40, 20});
  ImagePtr out = resizeToWidth(g, 20);
  const RGBAImage* o = AsRGBAImage(out.get());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Bounds(), (Rect{0, 0, 20, 10}));
  EXPECT_EQ(o->Row(0)[2], 0x80);
  EXPECT_EQ(o->Row(0)[3], 0xFF);
}

TEST(Frames, CloneAndAsRGBA) {
  auto src = std::make_shared<RGBAImage>(Rect{5, 6, 9, 8});
  for (std::size_t i = 0; i < src->PixLen(); ++i) src->Pix()[i] = static_cast<std::uint8_t>(i);
  RGBAImagePtr c = cloneRGBA(src.get());
  EXPECT_EQ(c->Bounds(), src->Bounds());
  EXPECT_NE(c->Pix(), src->Pix());
  EXPECT_EQ(std::memcmp(c->Pix(), src->Pix(), src->PixLen()), 0);

  // Rows with padding are copied row by row into a tight image.
  std::vector<std::uint8_t> mem(3 * 40, 0xAA);
  for (int y = 0; y < 3; ++y) std::memset(mem.data() + y * 40, y + 1, 16);
  RGBAImage padded({0, 0, 4, 3}, 40, mem.data(), mem.size(), nullptr);
  RGBAImagePtr tight = cloneRGBA(&padded);
  EXPECT_EQ(tight->Stride(), 16);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(tight->Row(y)[15], y + 1);
  EXPECT_EQ(cloneRGBA(nullptr), nullptr);

  ImagePtr as_image = src;
  EXPECT_EQ(asRGBA(as_image).get(), src.get());
  auto conv = asRGBA(std::make_shared<gradient>(Rect{3, 4, 6, 6}));
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->Bounds(), (Rect{0, 0, 3, 2}));
  EXPECT_EQ(conv->Row(1)[0], 3);  // x of the source pixel (3, 5)
  EXPECT_EQ(conv->Row(1)[1], 5);
  EXPECT_EQ(asRGBA(nullptr), nullptr);
}

TEST(Frames, OwnEncodeImage) {
  RGBAImagePtr captured = solid({0, 0, 8, 8}, 1);
  RGBAImagePtr resized = solid({0, 0, 4, 4}, 2);
  auto other = std::make_shared<gradient>(Rect{0, 0, 4, 4});
  struct Case {
    const char* name;
    ImagePtr img;
    bool copied;
  } cases[] = {
      {"the captured buffer itself", captured, true},
      {"resized: already private", resized, false},
      {"not RGBA", other, false},
  };
  for (const auto& c : cases) {
    ImagePtr got = ownEncodeImage(c.img, captured.get());
    EXPECT_EQ(got != c.img, c.copied) << c.name;
    EXPECT_EQ(got->Bounds(), c.img->Bounds()) << c.name;
  }
  EXPECT_EQ(ownEncodeImage(nullptr, nullptr), nullptr);
}

// A BGRX capture gives the encoder exactly the pixels of its RGBA twin, owned and in RGBA:
// copied (converted once), resized (by halves and otherwise) and converted as it is.
TEST(Frames, BGRXCapturesBecomeTheirRGBATwinsPixels) {
  auto rgba = testing::VariedPicture({0, 0, 97, 31});
  ImagePtr bgrx = testing::BGRXTwin(*rgba);
  auto bytes = [](const ImagePtr& m) {
    const RGBAImage* p = AsRGBAImage(m.get());
    EXPECT_TRUE(p && p->Layout() == PixelLayout::kRGBA);
    return p ? testing::PixelBytes(*p) : std::vector<std::uint8_t>{};
  };
  ImagePtr owned = ownEncodeImage(bgrx, bgrx.get());
  EXPECT_NE(owned, bgrx);
  EXPECT_EQ(bytes(owned), bytes(rgba));
  EXPECT_EQ(bytes(asRGBA(bgrx)), bytes(rgba));
  for (int width : {48, 32, 70, 1}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(bytes(resizeToWidth(bgrx, width)), bytes(resizeToWidth(rgba, width)));
  }
}

TEST(Frames, FrameCovers) {
  auto img = solid({0, 0, 1920, 1080}, 0);
  struct Case {
    const char* name;
    const Image* image;
    Rect wanted, dup;
    bool want;
  } cases[] = {
      {"whole display", img.get(), {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true},
      {"second display", img.get(), {1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, true},
      {"wanted larger than the display",
       img.get(),
       {0, 0, 3840, 1080},
       {1920, 0, 3840, 1080},
       true},
      {"wanted only part of it", img.get(), {0, 0, 800, 600}, {0, 0, 1920, 1080}, false},
      {"no duplication bounds: own size at 0,0", img.get(), {0, 0, 1920, 1080}, {}, true},
      {"bounds of another size", img.get(), {0, 0, 4000, 4000}, {0, 0, 1280, 720}, false},
      {"no image", nullptr, {0, 0, 10, 10}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(frameCovers(c.image, c.wanted, c.dup), c.want) << c.name;
  auto empty = std::make_shared<RGBAImage>(Rect{0, 0, 0, 0});
  EXPECT_FALSE(frameCovers(empty.get(), {}, {}));
}

// A job over a lent picture: returned counts the picture's give-backs (its keep-alive going).
std::shared_ptr<hostEncodeJob> lentJob(std::atomic<int>& returned) {
  auto mem = std::make_shared<std::vector<std::uint8_t>>(16);
  std::shared_ptr<void> keep(nullptr, [mem, &returned](void*) { returned.fetch_add(1); });
  auto j = std::make_shared<hostEncodeJob>();
  j->img = std::make_shared<RGBAImage>(Rect{0, 0, 2, 2}, 8, mem->data(), mem->size(), keep);
  return j;
}

TEST(Frames, OnlyTheNewestJobWaits) {
  encodeQueue q(1);
  std::atomic<std::int64_t> skipped{0};
  std::atomic<int> r1 = 0, r2 = 0, r3 = 0;
  auto j3 = lentJob(r3);
  sendLatestEncodeJob(Context::Background(), q, lentJob(r1), skipped);
  sendLatestEncodeJob(Context::Background(), q, lentJob(r2), skipped);
  sendLatestEncodeJob(Context::Background(), q, j3, skipped);
  EXPECT_EQ(skipped.load(), 2);
  EXPECT_EQ(r1.load(), 1);
  EXPECT_EQ(r2.load(), 1);
  EXPECT_EQ(r3.load(), 0);
  auto got = q.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), j3.get());
  j3.reset();
  EXPECT_EQ(r3.load(), 0) << "the encode loop holds it";
  got.reset();
  EXPECT_EQ(r3.load(), 1);
  sendLatestEncodeJob(Context::Background(), q, nullptr, skipped);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(Frames, EndedContextDropsTheNewJob) {
  encodeQueue q(1);
  std::atomic<std::int64_t> skipped{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::atomic<int> r = 0;
  sendLatestEncodeJob(ctx, q, lentJob(r), skipped);
  EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(q.Size(), 0u);

  encodeQueue closed(1);
  closed.Close();
  std::atomic<int> rc = 0;
  sendLatestEncodeJob(Context::Background(), closed, lentJob(rc), skipped);
  EXPECT_EQ(rc.load(), 1);
  EXPECT_EQ(skipped.load(), 0);
}

TEST(Frames, HandOffWhileTheEncoderTakes) {
  // A producer and a consumer at full speed: every lent picture goes back once, encoded or
  // skipped.
  encodeQueue q(1);
  std::atomic<std::int64_t> skipped{0};
  std::atomic<int> returned{0};
  constexpr int kJobs = 2000;
  std::thread consumer([&] {
    int seen = 0;
    while (seen + skipped.load() < kJobs) {
      if (auto j = q.RecvFor(std::chrono::milliseconds(5))) ++seen;
    }
  });
  for (int i = 0; i < kJobs; ++i)
    sendLatestEncodeJob(Context::Background(), q, lentJob(returned), skipped);
  consumer.join();
  EXPECT_EQ(returned.load(), kJobs);
}

}  // namespace
}  // namespace qel::screen
