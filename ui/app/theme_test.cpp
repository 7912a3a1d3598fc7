#include "app/theme.h"

#include <gtest/gtest.h>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using testutil::s;

TEST(Theme, StyleSheetsGetOpaqueColoursAsHexAndOthersAsRgba) {
  struct Case {
    QColor colour;
    const char* css;
  };
  const Case cases[] = {
      {QColor(0x6b, 0x72, 0x80), "#6b7280"},
      {QColor(Qt::white), "#ffffff"},
      {themeShade(90), "rgba(0, 0, 0, 90)"},
      {QColor(0x33, 0x3a, 0x44, 200), "rgba(51, 58, 68, 200)"},
  };
  for (const Case& c : cases) EXPECT_EQ(s(themeCss(c.colour)), c.css) << c.css;
}

}  // namespace
}  // namespace qel::app
