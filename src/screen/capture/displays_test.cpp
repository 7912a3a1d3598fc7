#include "screen/capture/displays.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_gdi.h"

namespace qel::screen {
namespace {

using platform::FakeDisplays;

TEST(Displays, ListAndBounds) {
  FakeDisplays d;
  d.monitors = {{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  auto list = listDisplays(1, d);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DisplayInfo{0, 0, 0, 1920, 1080, 96, true, false}));
  EXPECT_EQ(list[1], (DisplayInfo{1, -1280, 0, 1280, 1024, 96, false, true}));
  EXPECT_EQ(d.dpi_calls, 1);
  EXPECT_EQ(displayBounds(1, d), (Rect{-1280, 0, 0, 1024}));
  EXPECT_EQ(displayBounds(5, d), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(displayBounds(-1, d), (Rect{0, 0, 1920, 1080}));
  d.monitors.clear();
  EXPECT_TRUE(listDisplays(0, d).empty());
  auto none = displayBounds(0, d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no displays");

  platform::FakeGdi gdi;
  EXPECT_FALSE(isRemoteSession(gdi));
  gdi.metrics[platform::kSmRemoteSession] = 1;
  EXPECT_TRUE(isRemoteSession(gdi));
}

TEST(Displays, ClosestMode) {
  FakeDisplays d;
  d.modes = {FakeDisplays::Mode(1280, 720), FakeDisplays::Mode(1920, 1080),
             FakeDisplays::Mode(2560, 1440, 16)};
  auto m = findClosestMode(d, 1366, 768);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 1920u);  // 866 beats 134 + 10134
  d.modes = {FakeDisplays::Mode(1024, 768), FakeDisplays::Mode(800, 600),
             FakeDisplays::Mode(800, 600, 32, 75)};
  m = findClosestMode(d, 640, 480);  // looks for 800 × 600; the first of equal scores stays
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 800u);
  EXPECT_EQ(m->frequency, 60u);
  d.modes = {FakeDisplays::Mode(1920, 1080, 16)};
  EXPECT_EQ(findClosestMode(d, 1920, 1080).error().Message(), "no display modes");
}

TEST(Displays, ApplyAndRestore) {
  FakeDisplays d;
  d.modes = {FakeDisplays::Mode(1280, 720), FakeDisplays::Mode(1920, 1080)};
  d.current = FakeDisplays::Mode(1920, 1080);
  displaySession s(d);

  // The closest mode is the one in force: nothing switches.
  ASSERT_TRUE(s.Apply(1920, 1080).ok());
  EXPECT_TRUE(d.changes.empty());
  EXPECT_FALSE(s.changed);
  s.Restore();
  EXPECT_TRUE(d.changes.empty());

  ASSERT_TRUE(s.Apply(1280, 720).ok());
  ASSERT_EQ(d.changes.size(), 1u);
  EXPECT_EQ(d.changes[0].first.width, 1280u);
  EXPECT_EQ(d.changes[0].second, platform::kCdsFullscreen);
  EXPECT_EQ(d.changes[0].first.fields & 0x5C0000u, 0x5C0000u);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.targetW, 1280);

  // Back to the saved size: the saved mode is put back.
  ASSERT_TRUE(s.Apply(1920, 1080).ok());
  ASSERT_EQ(d.changes.size(), 2u);
  EXPECT_EQ(d.changes[1].first.width, 1920u);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.targetW, 1920);

  ASSERT_TRUE(s.Apply(1280, 720).ok());
  s.Restore();
  ASSERT_EQ(d.changes.size(), 4u);
  EXPECT_EQ(d.changes[3].first.width, 1920u);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.original->width, 1920u);  // saved once
}

TEST(Displays, ApplyFailuresLeaveTheTargetAlone) {
  FakeDisplays d;
  displaySession s(d);
  EXPECT_EQ(s.Apply(800, 600).Message(), "EnumDisplaySettings current failed");
  d.current = FakeDisplays::Mode(1920, 1080);
  EXPECT_EQ(s.Apply(800, 600).Message(), "no display modes");
  d.modes = {FakeDisplays::Mode(1280, 720)};
  d.change_result = platform::kDispChangeBadMode;
  d.change_error = Error("the output has no such mode");
  EXPECT_EQ(s.Apply(1280, 720).Message(),
            "ChangeDisplaySettings: -2 (the output has no such mode)");
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.targetW, 0);
}

}  // namespace
}  // namespace qel::screen
