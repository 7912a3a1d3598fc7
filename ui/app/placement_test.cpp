#include "placement.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(Placement, ViewScaleByMode) {
  struct Case {
    QSizeF area;
    QSize source;
    const char* mode;
    double custom, ratio, want;
  };
  const Case cases[] = {
      {{1000, 500}, {2000, 2000}, "fit", 1, 1, 0.25},
      {{1000, 500}, {2000, 2000}, "unknown", 1, 1, 0.25},
      {{1000, 500}, {2000, 2000}, "fill", 1, 1, 0.5},
      {{1000, 500}, {2000, 2000}, "one", 1, 1.5, 1 / 1.5},
      {{1000, 500}, {2000, 2000}, "one", 1, 0.5, 1},  // never above one logical pixel
      {{1000, 500}, {2000, 2000}, "custom", 1.7, 1, 1.7},
      {{1000, 900}, {1000, 1000}, "auto", 1, 1, 1},    // 0.9 of one-to-one snaps to it
      {{1000, 800}, {1000, 1000}, "auto", 1, 1, 0.8},  // 0.8 keeps the height fit
      {{1000, 1500}, {1000, 1000}, "auto", 1, 1, 1.5},
      {{1000, 500}, {0, 0}, "fit", 1, 1, 1},  // no source yet
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(viewScale(c.area, c.source, c.mode, c.custom, c.ratio), c.want)
        << c.mode << " " << c.area.width() << "x" << c.area.height();
  }
}

TEST(Placement, FrameRectIsCentredAndEmptyWithoutASource) {
  EXPECT_TRUE(frameRect({800, 600}, {0, 0}, "fit", 1, 1).isEmpty());
  EXPECT_EQ(frameRect({800, 600}, {1600, 900}, "fit", 1, 1), QRectF(0, 75, 800, 450));
  // Overflow spreads evenly on both sides.
  EXPECT_EQ(frameRect({800, 600}, {1600, 900}, "one", 1, 1), QRectF(-400, -150, 1600, 900));
}

TEST(Placement, ZoomSteps) {
  EXPECT_NEAR(nudgedZoom(0.5, 1.1), 0.55, 1e-12);
  EXPECT_DOUBLE_EQ(nudgedZoom(3.8, 1.1), 4.0);
  EXPECT_DOUBLE_EQ(nudgedZoom(0.52, 1 / 1.1), 0.5);
}

TEST(Placement, PanFollowsThePointerInEveryOverflowingView) {
  const QSizeF area(800, 600);
  const QSize source(1600, 900);  // one-to-one overflows by 400 and 150 on each side
  for (const char* mode : {"one", "auto", "custom", "fill"}) {
    const double zoom = 1.0;
    auto left = followPan({0, 300}, area, source, mode, zoom, 1, {});
    ASSERT_TRUE(left) << mode;
    EXPECT_GT(left->x(), 0) << mode;  // the picture's left edge comes into view
    auto right = followPan({800, 300}, area, source, mode, zoom, 1, {});
    ASSERT_TRUE(right) << mode;
    EXPECT_DOUBLE_EQ(right->x(), -left->x()) << mode;
  }
  auto corner = followPan({0, 0}, area, source, "one", 1, 1, {});
  EXPECT_EQ(*corner, QPointF(400, 150));
  // Within half a pixel of the wanted pan nothing changes.
  EXPECT_FALSE(followPan({0, 0}, area, source, "one", 1, 1, {399.7, 149.8}));
  // A fitted picture never pans; a pan left over goes back to the centre.
  EXPECT_FALSE(followPan({0, 0}, area, source, "fit", 1, 1, {}));
  EXPECT_EQ(*followPan({0, 0}, area, source, "fit", 1, 1, {12, 0}), QPointF(0, 0));
  EXPECT_FALSE(followPan({0, 0}, area, {0, 0}, "one", 1, 1, {}));
}

TEST(Placement, Labels) {
  EXPECT_EQ(qualityLabel("med"), "Среднее");
  EXPECT_EQ(qualityLabel("odd"), "Авто");
  EXPECT_EQ(viewLabel("one"), "100%");
  EXPECT_EQ(viewLabel("custom"), "Масштаб");
  EXPECT_EQ(viewLabel("odd"), "Вписать");
}

}  // namespace
}  // namespace qel::app
