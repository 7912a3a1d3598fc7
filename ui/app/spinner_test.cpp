#include "spinner.h"

#include <gtest/gtest.h>

#include <QTest>

#include "app_testutil.h"

namespace qel::app {
namespace {

using testutil::waitFor;

TEST(Spinner, TurnsWhileShownAndDrawsItsArc) {
  QWidget window;
  window.resize(64, 64);
  auto* spinner = new Spinner(24, QColor(0x25, 0x63, 0xeb), &window);
  spinner->move(20, 20);
  window.show();
  const int first = spinner->angle();
  ASSERT_TRUE(waitFor([&] { return spinner->angle() != first; }));
  // The arc is drawn in its colour.
  const QImage shot = spinner->grab().toImage();
  int blue = 0;
  for (int y = 0; y < shot.height(); y++) {
    for (int x = 0; x < shot.width(); x++) {
      const QColor c = shot.pixelColor(x, y);
      blue += c.blue() > 180 && c.red() < 120 && c.alpha() > 200;
    }
  }
  EXPECT_GT(blue, 10);
  // Hidden, it stands still.
  spinner->hide();
  QTest::qWait(30);
  const int resting = spinner->angle();
  QTest::qWait(60);
  EXPECT_EQ(spinner->angle(), resting);
}

}  // namespace
}  // namespace qel::app
