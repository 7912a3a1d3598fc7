// Pictures for overwriting: their layout, and the reuse of large pictures' memory.
#include "screen/protocol/image.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel::screen
