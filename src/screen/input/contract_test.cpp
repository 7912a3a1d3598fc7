#include "screen/input/contract.h"

#include <gtest/gtest.h>

namespace qel::screen {
namespace {

TEST(MapToScreen, DerivesHeightAndFallsBack) {
  Rect second{1920, 0, 3840, 1080};
  EXPECT_EQ(mapToScreen(100, 50, 200, 0, 0, second), std::make_pair(2880, 482));
  EXPECT_EQ(mapToScreen(100, 50, 0, 0, 0, second), std::make_pair(1920, 0));
  // A derived height under one pixel counts as one: the point is still scaled.
  EXPECT_EQ(mapToScreen(0, 1, 1, 0, 0, second), std::make_pair(1920, 1080));
  // The stream width stands in for an unknown frame width.
  EXPECT_EQ(mapToScreen(960, 540, 0, 1080, 1920, second), std::make_pair(2880, 540));
}

}  // namespace
}  // namespace qel::screen
