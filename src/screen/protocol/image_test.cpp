// Pictures for overwriting: their layout, and the reuse of large pictures' memory; pictures in
// the BGRX capture layout read and converted.
#include "screen/protocol/image.h"

#include <gtest/gtest.h>

#include "screen/protocol/bgrx_testing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

namespace qel::screen {
namespace {

TEST(RGBAImageForOverwrite, LayoutAsANewImage) {
  for (Rect r : {Rect{0, 0, 3, 2}, Rect{5, 7, 5 + 1920, 7 + 1080}, Rect{4, 4, 4, 9}}) {
    auto a = RGBAImage::ForOverwrite(r);
    RGBAImage b(r);
    EXPECT_EQ(a->Bounds(), b.Bounds());
    EXPECT_EQ(a->Stride(), b.Stride());
    EXPECT_EQ(a->PixLen(), b.PixLen());
    if (a->PixLen() > 0) std::memset(a->Pix(), 0xab, a->PixLen());  // all of it is writable
  }
}

TEST(RGBAImageForOverwrite, LargePicturesReuseDroppedMemoryNeverLiveMemory) {
  const Rect r{0, 0, 1920, 1080};
  std::set<const std::uint8_t*> live;
  std::vector<RGBAImagePtr> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(RGBAImage::ForOverwrite(r));
    EXPECT_TRUE(live.insert(held.back()->Pix()).second) << "memory of a live picture handed out";
  }
  const std::uint8_t* dropped = held.back()->Pix();
  held.pop_back();
  auto next = RGBAImage::ForOverwrite(r);
  EXPECT_EQ(next->Pix(), dropped);
  // Another size never gets that memory.
  next.reset();
  auto other = RGBAImage::ForOverwrite(Rect{0, 0, 1280, 720});
  EXPECT_NE(other->Pix(), dropped);
}

// A BGRX picture reads as its RGBA twin, opaque whatever its fourth byte, and converts to the
// twin's bytes; an RGBA picture converts to itself.
TEST(PixelLayout, BGRXReadsAndConvertsAsItsRGBATwin) {
  for (Rect r : {Rect{0, 0, 1, 1}, Rect{0, 0, 37, 5}, Rect{3, 9, 3 + 70, 9 + 4}}) {
    auto rgba = testing::VariedPicture(r);
    auto bgrx = testing::BGRXTwin(*rgba);
    ASSERT_EQ(bgrx->Layout(), PixelLayout::kBGRX);
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) {
        Color64 a = rgba->At(x, y), b = bgrx->At(x, y);
        ASSERT_EQ((std::array{a.r, a.g, a.b, a.a}), (std::array{b.r, b.g, b.b, b.a})) << x << y;
      }
    auto converted = InRGBA(bgrx);
    EXPECT_EQ(converted->Layout(), PixelLayout::kRGBA);
    EXPECT_EQ(converted->Bounds(), r);
    EXPECT_EQ(testing::PixelBytes(*converted), testing::PixelBytes(*rgba));
    EXPECT_EQ(InRGBA(rgba), rgba);  // nothing to convert: the same picture
  }
  EXPECT_EQ(InRGBA(nullptr), nullptr);
  std::uint8_t rgba[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
  RowToRGBA(rgba, PixelLayout::kRGBA, out, 2);
  EXPECT_TRUE(std::equal(out, out + 8, rgba));
  RowToRGBA(rgba, PixelLayout::kBGRX, out, 2);
  EXPECT_EQ((std::vector<int>(out, out + 8)), (std::vector<int>{3, 2, 1, 255, 7, 6, 5, 255}));
}

}  // namespace
}  // namespace qel::screen
