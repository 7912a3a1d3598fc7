// The window routines of the single-window view over a scripted GDI and window control.
#include "screen/capture/windowview.h"

#include <gtest/gtest.h>

#include "screen/protocol/bgrx_testing.h"

#include <string>
#include <vector>

#include "platform/fake/fake_gdi.h"

namespace qel::screen {
namespace {

using platform::FakeGdi;

// Records the calls it is given, in order.
class recordingControl final : public platform::WindowControl {
 public:
  bool Restore(platform::WindowHandle w) override { return note("restore", w); }
  bool SetTopmost(platform::WindowHandle w, bool on) override {
    return note(on ? "topmost" : "notopmost", w);
  }
  bool SetForeground(platform::WindowHandle w) override { return note("foreground", w); }
  bool Maximize(platform::WindowHandle w) override { return note("maximize", w); }
  std::vector<std::string> calls;

 private:
  bool note(const char* what, platform::WindowHandle w) {
    calls.push_back(std::string(what) + " " + std::to_string(w));
    return true;
  }
};

FakeGdi::Window window(platform::WindowHandle h, platform::Rect r) {
  FakeGdi::Window w;
  w.handle = h;
  w.class_name = "App";
  w.rect = r;
  return w;
}

TEST(WindowInputRect, VisibleFrameOnTheDisplay) {
  FakeGdi gdi;
  auto shadowed = window(1, {90, 50, 530, 410});
  shadowed.frame_bounds = platform::Rect{100, 60, 520, 400};  // invisible borders left out
  auto offside = window(2, {1900, 100, 2300, 400});           // 20 pixels on the display
  auto thin = window(3, {100, 100, 500, 110});                // 10 pixels high
  auto away = window(4, {3000, 100, 3400, 400});              // not on the display at all
  gdi.windows = {shadowed, offside, thin, away};
  Rect display{0, 0, 1920, 1080};

  struct Case {
    platform::WindowHandle w;
    std::optional<Rect> want;
  } cases[] = {
      {1, Rect{100, 60, 520, 400}},
      {2, Rect{1900, 100, 1920, 400}},
      {3, std::nullopt},
      {4, Rect{3000, 100, 3400, 400}},  // off the display: the whole frame
      {99, std::nullopt},               // no such window
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowInputRect(gdi, c.w, display), c.want) << "window " << c.w;
}

TEST(RootWindow, FollowsTheOwnerChainAndStopsOnACycle) {
  FakeGdi gdi;
  auto top = window(1, {0, 0, 100, 100});
  auto dialog = window(2, {0, 0, 50, 50});
  dialog.owner = 1;
  auto popup = window(3, {0, 0, 20, 20});
  popup.owner = 2;
  auto a = window(4, {0, 0, 20, 20});
  a.owner = 5;
  auto b = window(5, {0, 0, 20, 20});
  b.owner = 4;
  gdi.windows = {top, dialog, popup, a, b};
  EXPECT_EQ(rootWindow(gdi, 3), 1u);
  EXPECT_EQ(rootWindow(gdi, 1), 1u);
  auto r = rootWindow(gdi, 4);  // a cycle ends within the bound, on one of its members
  EXPECT_TRUE(r == 4u || r == 5u);
}

TEST(RevealTaskWindow, RestoresOnlyAMinimisedWindowThenRaisesAndFocuses) {
  FakeGdi gdi;
  auto shown = window(7, {0, 0, 100, 100});
  auto hidden = window(8, {0, 0, 100, 100});
  hidden.iconic = true;
  gdi.windows = {shown, hidden};
  recordingControl ctl;
  revealTaskWindow(gdi, ctl, 7);
  EXPECT_EQ(ctl.calls, (std::vector<std::string>{"topmost 7", "notopmost 7", "foreground 7"}));
  ctl.calls.clear();
  revealTaskWindow(gdi, ctl, 8);
  EXPECT_EQ(ctl.calls,
            (std::vector<std::string>{"restore 8", "topmost 8", "notopmost 8", "foreground 8"}));
  ctl.calls.clear();
  revealTaskWindow(gdi, ctl, 7, [&](platform::WindowHandle w) {
    ctl.calls.push_back("brought " + std::to_string(w));
  });
  EXPECT_EQ(ctl.calls, (std::vector<std::string>{"topmost 7", "notopmost 7", "brought 7"}));
  ctl.calls.clear();
  revealTaskWindow(gdi, ctl, 0);
  EXPECT_TRUE(ctl.calls.empty());
}

RGBAImagePtr coordinates(int w, int h) {
  auto img = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img->Row(y) + x * 4;
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = 7, p[3] = 255;
    }
  return img;
}

TEST(CropRectFromCapture, CutsTheWindowOutOfTheDisplayPicture) {
  // A display at (1000, 0) of 200 × 100 and its picture.
  Rect display{1000, 0, 1200, 100};
  auto full = coordinates(200, 100);
  auto cut = cropRectFromCapture(full, display, Rect{1050, 20, 1100, 60});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Bounds(), (Rect{0, 0, 50, 40}));
  EXPECT_EQ(cut->Row(0)[0], 50);
  EXPECT_EQ(cut->Row(0)[1], 20);
  EXPECT_EQ((cut->Row(39) + 49 * 4)[0], 99);
  EXPECT_EQ((cut->Row(39) + 49 * 4)[1], 59);
  // A window hanging off the display keeps its part on it.
  auto edge = cropRectFromCapture(full, display, Rect{1180, 50, 1300, 150});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->Bounds(), (Rect{0, 0, 20, 50}));
  EXPECT_EQ(edge->Row(0)[0], 180);
}

TEST(CropRectFromCapture, ABGRXPictureGivesTheRGBACutOfItsTwin) {
  Rect display{1000, 0, 1200, 100};
  auto full = testing::VariedPicture({0, 0, 200, 100});
  auto want = cropRectFromCapture(full, display, Rect{1050, 20, 1101, 60});
  auto got = cropRectFromCapture(testing::BGRXTwin(*full), display, Rect{1050, 20, 1101, 60});
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->Layout(), PixelLayout::kRGBA);
  EXPECT_EQ(testing::PixelBytes(*got), testing::PixelBytes(*want));
}

TEST(CropRectFromCapture, NothingWhenTheCutDoesNotFit) {
  Rect display{0, 0, 200, 100};
  // Only 10 pixels of the window lie on the display.
  EXPECT_FALSE(cropRectFromCapture(coordinates(200, 100), display, Rect{190, 0, 400, 100}));
  // The picture is smaller than the display (a backend that reached only part of it).
  EXPECT_FALSE(cropRectFromCapture(coordinates(120, 100), display, Rect{100, 10, 180, 90}));
  EXPECT_FALSE(cropRectFromCapture(nullptr, display, Rect{10, 10, 80, 80}));
}

}  // namespace
}  // namespace qel::screen
