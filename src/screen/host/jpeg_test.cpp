// The encode loop's JPEG payloads of pictures in the BGRX capture layout.
#include <gtest/gtest.h>

#include "screen/host/jpeg.h"
#include "screen/protocol/bgrx_testing.h"
#include "screen/tuning/tiles.h"

namespace qel::screen {
namespace {

// A BGRX picture gives byte for byte the JPEGs of its RGBA twin: whole, cut and in rectangles,
// 4:2:0 and full colour.
TEST(JPEGEncoder, BGRXPicturesEncodeAsTheirRGBATwins) {
  auto rgba = testing::VariedPicture({0, 0, 203, 141});
  auto bgrx = testing::BGRXTwin(*rgba);
  tileDiff map = newTileMask(203, 141);
  map.mark(1, 0);
  map.mark(3, 2);
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    jpegEncoder a, b;
    for (Rect r : {Rect{0, 0, 203, 141}, Rect{17, 9, 150, 100}}) {
      auto want = a.Encode(*rgba, r, 72, full);
      auto got = b.Encode(*bgrx, r, 72, full);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*got, *want);
    }
    auto want = encodeRects(a, *rgba, map, 72, full);
    auto got = encodeRects(b, *bgrx, map, 72, full);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
  }
}

}  // namespace
}  // namespace qel::screen
