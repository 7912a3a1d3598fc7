#include "screen/capture/gdicapture.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_gdi.h"

namespace qel::screen {
namespace {

using platform::FakeGdi;
using platform::kWsExNoActivate;
using platform::kWsExToolWindow;

struct Rgb {
  std::uint8_t r, g, b;
};

// A paint whose colour is a function of the source pixel.
FakeGdi::Paint Pattern(std::function<Rgb(int x, int y)> f) {
  return [f](int x0, int y0, const platform::PixelTarget& out) {
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        Rgb c = f(x0 + x, y0 + y);
        std::uint8_t* p = out.Row(y) + x * 4;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
      }
    }
    return Error();
  };
}

// Fails the first n calls, then paints as inner.
FakeGdi::Paint FailFirst(int n, FakeGdi::Paint inner) {
  auto left = std::make_shared<int>(n);
  return [left, inner](int x, int y, const platform::PixelTarget& out) {
    if ((*left)-- > 0) return Error("not yet");
    return inner(x, y, out);
  };
}

// Black title band (32 rows for heights of 192 and more), grey body.
FakeGdi::Paint BlackTitle() {
  return Pattern([](int, int y) { return y < 32 ? Rgb{0, 0, 0} : Rgb{128, 128, 128}; });
}

std::array<std::uint8_t, 4> At(const RGBAImage& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<std::string> Keys(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.substr(0, c.find(' ')));
  return out;
}

int Count(const std::vector<std::string>& calls, const std::string& key) {
  int n = 0;
  for (const auto& k : Keys(calls)) n += k == key;
  return n;
}

class GdiCaptureTest : public ::testing::Test {
 protected:
  GdiCaptureTest() : ctx(gdi, desktops) {}

  FakeGdi::Window& AddWindow(platform::WindowHandle h, platform::Rect r, FakeGdi::Paint dc,
                             FakeGdi::Paint print = {}) {
    FakeGdi::Window w;
    w.handle = h;
    w.class_name = "App";
    w.rect = r;
    w.window_dc = std::move(dc);
    w.print = std::move(print);
    gdi.windows.insert(gdi.windows.begin(), w);  // new windows go on top
    return gdi.windows.front();
  }

  FakeGdi gdi;
  platform::FakeDesktops desktops;
  GdiCapture ctx;
  const std::string desk = std::to_string(0x10010);
};

TEST_F(GdiCaptureTest, InvalidBounds) {
  auto r = ctx.CaptureFrame(0, 0, 0, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid capture bounds 0x100");
  EXPECT_TRUE(gdi.TakeCalls().empty());
}

TEST_F(GdiCaptureTest, ConsoleTriesOnePathWhileItWorksAndPrefersTheOneThatWorked) {
  gdi.screen = FakeGdi::Solid(9, 8, 7);
  auto r = ctx.CaptureFrame(10, 20, 30, 40);
  ASSERT_TRUE(r);
  EXPECT_EQ(Keys(gdi.TakeCalls()), (std::vector<std::string>{"dc:0"}));
  EXPECT_EQ(ctx.LastCaptureMode(), "GetDC/BitBlt");
  EXPECT_EQ((*r)->Bounds(), (Rect{0, 0, 30, 40}));
  EXPECT_EQ(At(**r, 0, 0), (std::array<std::uint8_t, 4>{9, 8, 7, 255}));

  // Everything before CreateDC/DISPLAY fails: that one is tried first next time.
  gdi.failing = {"dc:0", "dc:0+cb", "windowdc:" + desk + "+cb", "displaydc:\\\\.\\DISPLAY1",
                 "displaydc:\\\\.\\DISPLAY1+cb"};
  ASSERT_TRUE(ctx.CaptureFrame(0, 0, 30, 40));
  EXPECT_EQ(Keys(gdi.TakeCalls()),
            (std::vector<std::string>{"dc:0", "dc:0+cb", "windowdc:" + desk + "+cb",
                                      "displaydc:\\\\.\\DISPLAY1", "displaydc:\\\\.\\DISPLAY1+cb",
                                      "displaydc:"}));
  EXPECT_EQ(ctx.LastCaptureMode(), "CreateDC/DISPLAY");
  ASSERT_TRUE(ctx.CaptureFrame(0, 0, 30, 40));
  EXPECT_EQ(Keys(gdi.TakeCalls()), (std::vector<std::string>{"displaydc:"}));

  ctx.ResetCaptureContext();
  EXPECT_EQ(ctx.LastCaptureMode(), "");
  ASSERT_TRUE(ctx.CaptureFrame(0, 0, 30, 40));
  EXPECT_EQ(Keys(gdi.TakeCalls()).front(), "dc:0");
}

TEST_F(GdiCaptureTest, RemoteSessionStartsWithComposeAndDoesNotPreferPlainCopies) {
  gdi.metrics[platform::kSmRemoteSession] = 1;
  gdi.screen = FakeGdi::Solid(50, 50, 50);
  gdi.failing = {"displaydc:\\\\.\\DISPLAY1", "displaydc:\\\\.\\DISPLAY1+cb",
                 "displaydc:", "displaydc:+cb"};
  // No shell and no windows: the compose fails without copying anything.
  ASSERT_TRUE(ctx.CaptureFrame(0, 0, 8, 8));
  EXPECT_EQ(ctx.LastCaptureMode(), "GetDC/BitBlt");
  auto first = Keys(gdi.TakeCalls());
  ASSERT_TRUE(ctx.CaptureFrame(0, 0, 8, 8));
  EXPECT_EQ(Keys(gdi.TakeCalls()), first);  // the same order again: not preferred
  EXPECT_EQ(first.front(), "displaydc:\\\\.\\DISPLAY1");
}

TEST_F(GdiCaptureTest, ShellComposeIsNeverPreferredAndNamesTheTray) {
  gdi.screen = FakeGdi::Failing("no screen");
  gdi.shell = 0x500;
  FakeGdi::Window shell;
  shell.handle = 0x500;
  shell.class_name = "Progman";
  shell.rect = {0, 0, 1920, 1080};
  shell.client = FailFirst(1, FakeGdi::Solid(0, 0, 200));  // fails inside the compose only
  gdi.windows.push_back(shell);
  auto r = ctx.CaptureFrame(0, 0, 100, 100);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ctx.LastCaptureMode(), "ShellCompose/no-tray");
  auto calls = Keys(gdi.TakeCalls());
  (void)ctx.CaptureFrame(0, 0, 100, 100);
  EXPECT_EQ(Keys(gdi.TakeCalls()).front(), "dc:0");  // no preference was stored

  // A taskbar that copies only on the second try is laid over the shell layer.
  ctx.ResetCaptureContext();
  gdi.windows[0].client = FailFirst(1, FakeGdi::Solid(0, 0, 200));
  FakeGdi::Window tray;
  tray.handle = 0x600;
  tray.class_name = "Shell_TrayWnd";
  tray.rect = {0, 1040, 1920, 1080};
  tray.window_dc = FailFirst(1, FakeGdi::Solid(200, 0, 0));
  gdi.windows.insert(gdi.windows.begin(), tray);
  r = ctx.CaptureFrame(0, 1000, 100, 80);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ctx.LastCaptureMode(), "ShellCompose+Tray");
  EXPECT_EQ(At(**r, 5, 10), (std::array<std::uint8_t, 4>{0, 0, 200, 255}));  // shell
  EXPECT_EQ(At(**r, 5, 50), (std::array<std::uint8_t, 4>{200, 0, 0, 255}));  // taskbar
}

TEST_F(GdiCaptureTest, FullScreenRetryCutsThePrimaryScreenAtTheRectangle) {
  gdi.screen = FakeGdi::Failing("no screen");
  gdi.shell = 0x500;
  FakeGdi::Window shell;
  shell.handle = 0x500;
  shell.class_name = "Progman";
  shell.rect = {0, 0, 1920, 1080};
  // The shell copies only as the whole screen.
  auto green = FakeGdi::Solid(0, 255, 0);
  shell.client = [green](int x, int y, const platform::PixelTarget& out) {
    if (out.width != 1920) return Error("too small");
    return green(x, y, out);
  };
  gdi.windows.push_back(shell);
  auto r = ctx.CaptureFrame(1900, 0, 40, 20);  // reaches past the primary screen
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ctx.LastCaptureMode(), "WindowsCompose/fullscreen");
  EXPECT_EQ((*r)->Bounds(), (Rect{0, 0, 40, 20}));
  EXPECT_EQ(At(**r, 19, 5), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(At(**r, 20, 5), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));  // beyond the screen
  gdi.TakeCalls();
  (void)ctx.CaptureFrame(1900, 0, 40, 20);
  EXPECT_EQ(Keys(gdi.TakeCalls()).front(), "dc:1280");  // WindowsCompose first: its shell copy
}

TEST_F(GdiCaptureTest, EverythingFailedNamesEveryPathAndTheSession) {
  gdi.metrics[platform::kSmRemoteSession] = 1;
  gdi.screen = FakeGdi::Failing("no screen");
  auto r = ctx.CaptureFrame(0, 0, 10, 10);
  ASSERT_FALSE(r);
  const std::string m = r.error().Message();
  EXPECT_EQ(m.rfind("all capture paths failed remote_session=1 wts_session=1 desktop=Default: "
                    "[WindowsCompose: WindowsCompose: no windows painted (no shell window) | "
                    "CreateDC/\\\\.\\DISPLAY1: no screen | ",
                    0),
            0u)
      << m;
  for (const char* part :
       {"GetWindowDC/BitBlt: no screen", "ShellCompose: no shell window", "PrintWindow: no screen",
        "WindowsCompose/fullscreen: ", "CreateDC/\\\\.\\DISPLAY1/fullscreen: no screen]"}) {
    EXPECT_NE(m.find(part), std::string::npos) << part;
  }
}

TEST_F(GdiCaptureTest, BlackWindowsComeFromTheirCachedPrintWindowPicture) {
  gdi.screen = FakeGdi::Failing("no screen");
  AddWindow(0x700, {100, 100, 400, 300}, FakeGdi::Solid(0, 0, 0), FakeGdi::Solid(0, 180, 0));
  auto r = ctx.CaptureWindowsCompose(0, 0, 500, 400);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(At(**r, 150, 150), (std::array<std::uint8_t, 4>{0, 180, 0, 255}));
  EXPECT_EQ(At(**r, 50, 50), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));  // no shell: zero
  EXPECT_EQ(Count(gdi.TakeCalls(), "print:1792"), 1);

  // Next compositions paste the cached picture; after 46 compositions it is taken anew.
  int prints = 0;
  for (int i = 2; i <= 47; ++i) {
    r = ctx.CaptureWindowsCompose(0, 0, 500, 400);
    ASSERT_TRUE(r);
    EXPECT_EQ(At(**r, 150, 150), (std::array<std::uint8_t, 4>{0, 180, 0, 255})) << i;
    prints += Count(gdi.TakeCalls(), "print:1792");
    if (i == 46) {
      EXPECT_EQ(prints, 0);
    }
  }
  EXPECT_EQ(prints, 1);

  // A resized window finds no entry of its size and is printed again at once.
  gdi.windows.front().rect = {100, 100, 420, 300};
  ASSERT_TRUE(ctx.CaptureWindowsCompose(0, 0, 500, 400));
  EXPECT_EQ(Count(gdi.TakeCalls(), "print:1792"), 1);

  // A closed window's entry goes with it.
  EXPECT_EQ(ctx.ComposeCacheSize(), 1u);
  gdi.windows.clear();
  (void)ctx.CaptureWindowsCompose(0, 0, 500, 400);
  EXPECT_EQ(ctx.ComposeCacheSize(), 0u);
}

TEST_F(GdiCaptureTest, BlackTitleBarsAreRepaintedTwoAtATimeInRotation) {
  gdi.screen = FakeGdi::Failing("no screen");
  for (int i = 0; i < 5; ++i) {
    AddWindow(0x800 + i, {i * 10, 0, i * 10 + 300, 200}, BlackTitle(), FakeGdi::Solid(1, 1, 1));
  }
  auto printed = [&] {
    std::vector<std::string> out;
    for (const auto& k : Keys(gdi.TakeCalls())) {
      if (k.rfind("print:", 0) == 0) out.push_back(k);
    }
    return out;
  };
  auto name = [](int i) { return "print:" + std::to_string(0x800 + i); };
  ASSERT_TRUE(ctx.CaptureWindowsCompose(0, 0, 400, 300));
  EXPECT_EQ(printed(), (std::vector<std::string>{name(0), name(1)}));
  ASSERT_TRUE(ctx.CaptureWindowsCompose(0, 0, 400, 300));
  EXPECT_EQ(printed(), (std::vector<std::string>{name(1), name(2)}));
  ASSERT_TRUE(ctx.CaptureWindowsCompose(0, 0, 400, 300));
  EXPECT_EQ(printed(), (std::vector<std::string>{name(2), name(3)}));

  // The foreground window goes first.
  gdi.foreground = 0x804;
  ASSERT_TRUE(ctx.CaptureWindowsCompose(0, 0, 400, 300));
  EXPECT_EQ(printed(), (std::vector<std::string>{name(4), name(3)}));
}

TEST_F(GdiCaptureTest, WhichWindowsAreComposed) {
  gdi.screen = FakeGdi::Failing("no screen");
  auto& owned = AddWindow(0x901, {0, 0, 50, 50}, FakeGdi::Solid(5, 5, 5));
  owned.ex_style = kWsExToolWindow | kWsExNoActivate;
  owned.owner = 0x999;
  auto& unowned = AddWindow(0x902, {0, 0, 50, 50}, FakeGdi::Solid(5, 5, 5));
  unowned.ex_style = kWsExToolWindow | kWsExNoActivate;
  AddWindow(0x903, {0, 0, 50, 50}, FakeGdi::Solid(5, 5, 5)).iconic = true;
  AddWindow(0x904, {0, 0, 50, 50}, FakeGdi::Solid(5, 5, 5)).cloaked = 1;
  AddWindow(0x905, {0, 0, 50, 50}, FakeGdi::Solid(5, 5, 5)).class_name = "WorkerW";
  AddWindow(0x906, {0, 0, 1, 50}, FakeGdi::Solid(5, 5, 5));  // too narrow
  auto& framed = AddWindow(0x907, {10, 10, 110, 110}, FakeGdi::Solid(5, 5, 5));
  framed.frame_bounds = platform::Rect{20, 20, 100, 100};
  (void)ctx.CaptureWindowsCompose(0, 0, 500, 400);
  auto calls = gdi.TakeCalls();
  std::vector<std::string> copied;
  for (const auto& c : calls) {
    if (c.rfind("windowdc:", 0) == 0) copied.push_back(c);
  }
  EXPECT_EQ(copied, (std::vector<std::string>{"windowdc:2305+cb 0,0 50x50",
                                              "windowdc:2311+cb 10,10 80x80"}));
}

TEST_F(GdiCaptureTest, TaskbarsAreRepairedOnlyWhenTheirCopyFails) {
  gdi.screen = FakeGdi::Failing("no screen");
  auto& good = AddWindow(0xA01, {0, 0, 400, 200}, BlackTitle(), FakeGdi::Solid(1, 1, 1));
  good.class_name = "Shell_TrayWnd";
  (void)ctx.CaptureWindowsCompose(0, 0, 500, 400);
  EXPECT_EQ(Count(gdi.TakeCalls(), "print:2561"), 0);
  gdi.windows.front().window_dc = FakeGdi::Failing("gone");
  (void)ctx.CaptureWindowsCompose(0, 0, 500, 400);
  EXPECT_EQ(Count(gdi.TakeCalls(), "print:2561"), 1);
}

TEST(PictureTests, ClientAreaAndPieceAndTitle) {
  auto fill = [](int w, int h, std::uint8_t v) {
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
    std::fill(img->Pix(), img->Pix() + img->PixLen(), v);
    return img;
  };
  auto white = fill(100, 100, 255);
  EXPECT_TRUE(clientAreaMostlyBlank(white.get()));
  // 108 samples (rows 32, 40, ... 96; columns 0, 8, ... 91): blacken 6 of them (5 percent).
  int k = 0;
  for (int y = 32; y < 100 && k < 6; y += 8) {
    std::uint8_t* p = white->Row(y);
    p[0] = p[1] = p[2] = 0;
    ++k;
  }
  EXPECT_FALSE(clientAreaMostlyBlank(white.get()));
  EXPECT_FALSE(clientAreaMostlyBlank(fill(79, 100, 255).get()));
  EXPECT_TRUE(clientAreaMostlyBlank(nullptr));

  EXPECT_TRUE(pieceMostlyBlack(fill(10, 10, 0).get()));
  EXPECT_FALSE(pieceMostlyBlack(fill(10, 10, 8).get()));
  EXPECT_TRUE(pieceMostlyBlack(nullptr));

  auto titled = fill(300, 200, 128);
  for (int y = 0; y < 32; ++y) std::fill(titled->Row(y), titled->Row(y) + 1200, 0);
  EXPECT_TRUE(titleBarMostlyBlack(titled.get()));
  EXPECT_FALSE(titleBarMostlyBlack(fill(300, 200, 0).get()));  // the body is dark too
  EXPECT_FALSE(titleBarMostlyBlack(fill(7, 200, 0).get()));
}

TEST(PixelFunctions, CropAndBlitClipToBothPictures) {
  auto src = std::make_shared<RGBAImage>(Rect{0, 0, 4, 4});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) src->Row(y)[x * 4] = static_cast<std::uint8_t>(10 * y + x);
  }
  EXPECT_EQ(cropRGBAToBounds(src, 0, 0, 4, 4), src);
  auto cut = cropRGBAToBounds(src, 2, 1, 4, 4);
  EXPECT_EQ(cut->Row(0)[0], 12);
  EXPECT_EQ(cut->Row(2)[4], 33);
  EXPECT_EQ(cut->Row(0)[2 * 4], 0);  // outside the source: zero
  EXPECT_EQ(cut->Row(3)[0], 0);

  RGBAImage dst(Rect{0, 0, 3, 3});
  blitRGBA(&dst, src.get(), -1, -1);
  EXPECT_EQ(dst.Row(0)[0], 11);
  EXPECT_EQ(dst.Row(2)[2 * 4], 33);
}

}  // namespace
}  // namespace qel::screen
