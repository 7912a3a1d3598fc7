// The X11 screen facilities against a private Xvfb server.
#include <X11/cursorfont.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/error.h"
#include "platform/bgrx.h"
#include "platform/duplication.h"
#include "platform/gdi.h"
#include "platform/x11/x11.h"
#include "platform/x11/xconn.h"
#include "platform/x11/xvfb_testutil.h"

namespace qel::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr Rgb kRed{220, 30, 30}, kGreen{20, 200, 40}, kBlue{30, 40, 210}, kGrey{90, 90, 90};

// A picture buffer to copy into.
struct Buf {
  Buf(int w, int h) : pix(std::size_t(w) * h * 4), t{pix.data(), w * 4, w, h} {}
  Rgb At(int x, int y) const {
    const std::uint8_t* p = &pix[(std::size_t(y) * t.width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  std::uint8_t Alpha(int x, int y) const { return pix[(std::size_t(y) * t.width + x) * 4 + 3]; }
  std::vector<std::uint8_t> pix;
  PixelTarget t;
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(width_, height_);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
    auto p = Painter::Connect(xvfb_->display());
    ASSERT_TRUE(p) << p.error().Message();
    paint_ = std::move(*p);
    paint_->FillRoot(kGrey);
  }

  int width_ = 640, height_ = 480;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Painter> paint_;
};

// A screen larger than one grab band of the copier.
class X11WideTest : public X11Test {
 protected:
  X11WideTest() {
    width_ = 1280;
    height_ = 1024;
  }
};

TEST_F(X11Test, ScreenCopyReadsWhatWasPaintedAndBlackBeyondTheScreen) {
  auto gdi = NewGdi(xvfb_->display());
  auto win = paint_->Window(100, 50, 200, 100, kRed);
  paint_->Fill(win, 0, 0, 100, 100, kGreen);
  paint_->Checker(win, 200, 100, 10, kRed, kBlue);

  Buf b(300, 150);
  ASSERT_TRUE(gdi->CopyFromDC(0, 50, 25, kSrcCopy, b.t).ok());
  EXPECT_EQ(b.At(0, 0), kGrey);    // root background at (50, 25)
  EXPECT_EQ(b.At(50, 25), kRed);   // window (0, 0): first checker cell
  EXPECT_EQ(b.At(60, 25), kBlue);  // next cell
  EXPECT_EQ(b.At(55 + 50, 35 + 25 - 10), kBlue);
  EXPECT_EQ(b.At(50 + 15, 25 + 15), kRed);  // cell (1,1)
  EXPECT_EQ(b.Alpha(10, 10), 255);

  // A rectangle reaching past the right edge: the outside part reads black.
  Buf edge(40, 10);
  ASSERT_TRUE(gdi->CopyFromDC(0, 620, 0, kSrcCopy, edge.t).ok());
  EXPECT_EQ(edge.At(5, 5), kGrey);
  EXPECT_EQ(edge.At(30, 5), (Rgb{0, 0, 0}));
  EXPECT_EQ(edge.Alpha(30, 5), 255);

  // The DISPLAY driver and the named output read the same screen.
  auto dev = gdi->EnumDisplayDevice(0);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->state & kDisplayDeviceActive);
  EXPECT_FALSE(gdi->EnumDisplayDevice(16));
  Buf named(10, 10);
  ASSERT_TRUE(gdi->CopyFromDisplayDC(dev->name, 150, 60, kSrcCopy, named.t).ok());
  EXPECT_EQ(named.At(0, 0), kRed);
  EXPECT_FALSE(gdi->CopyFromDisplayDC("\\\\.\\DISPLAY9", 0, 0, kSrcCopy, named.t).ok());
  EXPECT_EQ(gdi->SystemMetric(kSmCxScreen), 640);
  EXPECT_EQ(gdi->SystemMetric(kSmCyScreen), 480);
  EXPECT_EQ(gdi->SystemMetric(kSmRemoteSession), 0);
}

TEST_F(X11Test, LentScreenPixelsAreTheCopysPixelsInBGRXAndStayWhileHeld) {
  auto gdi = NewGdi(xvfb_->display());
  auto win = paint_->Window(100, 50, 200, 100, kRed);
  paint_->Checker(win, 200, 100, 10, kRed, kBlue);

  // The lent area, converted, is byte for byte what the copy of it gives.
  const int w = 301, h = 150;  // an odd width: no row padding is assumed
  auto lent = gdi->LendFromScreen(50, 25, w, h);
  ASSERT_TRUE(lent) << lent.error().Message();
  ASSERT_EQ(lent->width, w);
  ASSERT_EQ(lent->height, h);
  ASSERT_GE(lent->stride, w * 4);
  ASSERT_GE(lent->len, std::size_t(lent->stride) * h);
  Buf copy(w, h);
  ASSERT_TRUE(gdi->CopyFromDC(0, 50, 25, kSrcCopy, copy.t).ok());
  std::vector<std::uint8_t> converted(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    BGRXToRGBA(lent->pix + std::ptrdiff_t(y) * lent->stride, &converted[std::size_t(y) * w * 4], w);
  EXPECT_EQ(converted, copy.pix);
  const std::uint8_t* p = lent->pix + std::ptrdiff_t(25) * lent->stride + 50 * 4;  // (100, 50)
  EXPECT_EQ((Rgb{p[2], p[1], p[0]}), kRed);

  // A held buffer is not written by the next lend of the same area after a paint.
  std::vector<std::uint8_t> before(lent->pix, lent->pix + lent->len);
  paint_->Fill(win, 0, 0, 200, 100, kGreen);
  auto next = gdi->LendFromScreen(50, 25, w, h);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(next->pix, lent->pix);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), lent->pix));
  const std::uint8_t* q = next->pix + std::ptrdiff_t(25) * next->stride + 50 * 4;
  EXPECT_EQ((Rgb{q[2], q[1], q[0]}), kGreen);

  // Given back, a buffer serves again; at most kMaxLent are out at once.
  std::uint8_t* first = lent->pix;
  *lent = LentPixels{};
  auto again = gdi->LendFromScreen(50, 25, w, h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pix, first);
  std::vector<LentPixels> held;
  for (std::size_t i = 2; i < Grabber::kMaxLent; ++i) {
    auto more = gdi->LendFromScreen(0, 0, w, h);
    ASSERT_TRUE(more) << more.error().Message();
    held.push_back(std::move(*more));
  }
  auto over = gdi->LendFromScreen(0, 0, w, h);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrLendUnavailable));
  held.clear();
  EXPECT_TRUE(gdi->LendFromScreen(0, 0, w, h));

  // Areas reaching past the screen are not lent: their outside reads black only in a copy.
  for (auto [x, y, cw, ch] : {std::array{620, 0, 40, 10}, std::array{-1, 0, 10, 10},
                              std::array{0, 470, 10, 11}, std::array{0, 0, 0, 10}}) {
    auto r = gdi->LendFromScreen(x, y, cw, ch);
    ASSERT_FALSE(r) << x << "," << y;
    EXPECT_TRUE(Is(r.error(), ErrLendUnavailable));
  }
}

TEST_F(X11Test, PrintWindowSeesTheCoveredPartOfAWindow) {
  auto gdi = NewGdi(xvfb_->display());
  gdi->EnumWindows();  // opens the connection, which redirects windows from now on
  auto below = paint_->Window(20, 20, 200, 200, kGreen);
  paint_->Fill(below, 100, 100, 100, 100, kBlue);
  auto above = paint_->Window(90, 90, 200, 200, kRed);
  (void)above;

  Buf screen(1, 1);
  ASSERT_TRUE(gdi->CopyFromDC(0, 150, 150, kSrcCopy, screen.t).ok());
  EXPECT_EQ(screen.At(0, 0), kRed);  // on the screen the window above covers it

  Buf pw(200, 200);
  ASSERT_TRUE(gdi->PrintWindow(below, pw.t).ok());
  EXPECT_EQ(pw.At(10, 10), kGreen);
  EXPECT_EQ(pw.At(150, 150), kBlue);  // covered on the screen, present in the window's pixmap

  Buf part(50, 50);
  ASSERT_TRUE(gdi->CopyFromWindowDC(below, 100, 100, kSrcCopy | kCaptureBlt, part.t).ok());
  EXPECT_EQ(part.At(25, 25), kBlue);

  paint_->Destroy(below);
  EXPECT_FALSE(gdi->PrintWindow(below, pw.t).ok());
  EXPECT_FALSE(gdi->WindowRect(below));
  EXPECT_FALSE(gdi->ClassName(below));
}

TEST_F(X11Test, WindowListGeometryAndShellClasses) {
  auto gdi = NewGdi(xvfb_->display());
  auto desk = paint_->Window(0, 0, 640, 480, kGrey);
  paint_->SetType(desk, "_NET_WM_WINDOW_TYPE_DESKTOP");
  auto app = paint_->Window(10, 20, 300, 200, kRed);
  paint_->SetClass(app, "editor", "Editor");
  auto dock = paint_->Window(0, 440, 640, 40, kBlue);
  paint_->SetType(dock, "_NET_WM_WINDOW_TYPE_DOCK");
  auto tip = paint_->Window(50, 50, 40, 20, kGreen);
  paint_->SetType(tip, "_NET_WM_WINDOW_TYPE_TOOLTIP");
  paint_->SetNoInput(tip);
  paint_->SetTransientFor(tip, app);
  auto hidden = paint_->Window(0, 0, 10, 10, kGreen, /*map=*/false);

  // Without a window manager the root's children are the list, topmost first.
  auto list = gdi->EnumWindows();
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(list.front(), hidden);
  EXPECT_EQ(list.back(), desk);
  EXPECT_EQ(gdi->ShellWindow(), desk);
  EXPECT_EQ(gdi->FindWindowClass("progman"), desk);
  EXPECT_EQ(gdi->FindWindowClass("Shell_TrayWnd"), dock);
  EXPECT_EQ(gdi->ClassName(app), "Editor");
  EXPECT_EQ(gdi->WindowRect(app), (Rect{10, 20, 310, 220}));
  EXPECT_TRUE(gdi->IsWindowVisible(app));
  EXPECT_FALSE(gdi->IsWindowVisible(hidden));
  EXPECT_EQ(gdi->ExStyle(tip), kWsExToolWindow | kWsExNoActivate);
  EXPECT_EQ(gdi->ExStyle(app), 0u);
  EXPECT_EQ(gdi->Owner(tip), app);
  EXPECT_EQ(gdi->Owner(app), 0u);

  // With a window manager's stacking list, that list is the order.
  paint_->SetStacking({app, dock});
  paint_->SetActive(app);
  EXPECT_EQ(gdi->EnumWindows(), (std::vector<WindowHandle>{dock, app}));
  EXPECT_EQ(gdi->ForegroundWindow(), app);
}

TEST_F(X11Test, DuplicationReportsNewFramesAndTheirChangedRectangles) {
  auto dup = NewDuplication(xvfb_->display());
  auto dev = dup->CreateDevice();
  ASSERT_TRUE(dev) << dev.error().Message();
  auto out = (*dev)->DuplicateOutput(0);
  ASSERT_TRUE(out) << out.error().Message();
  auto bounds = (*out)->DesktopBounds();
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (Rect{0, 0, 640, 480}));

  Buf b(640, 480);
  auto first = (*out)->CopyFrame(80ms, b.t);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->dirty, (std::vector<Rect>{{0, 0, 640, 480}}));
  EXPECT_EQ(b.At(320, 240), kGrey);

  // Nothing changed: no new frame within the wait.
  auto quiet = (*out)->CopyFrame(30ms, b.t);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(Is(quiet.error(), ErrNoNewFrame));

  // A partial repaint: a new frame whose changed rectangles cover just that part.
  auto win = paint_->Window(100, 120, 50, 40, kRed);
  auto next = (*out)->CopyFrame(1000ms, b.t);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_FALSE(next->dirty.empty());
  Rect all;
  for (const auto& r : next->dirty) {
    all = all.Empty() ? r
                      : Rect{std::min(all.left, r.left), std::min(all.top, r.top),
                             std::max(all.right, r.right), std::max(all.bottom, r.bottom)};
  }
  EXPECT_EQ(all, (Rect{100, 120, 150, 160}));
  EXPECT_EQ(b.At(125, 140), kRed);
  EXPECT_EQ(b.At(99, 140), kGrey);

  paint_->Fill(win, 0, 0, 10, 10, kBlue);
  auto small = (*out)->CopyFrame(1000ms, b.t);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->dirty, (std::vector<Rect>{{100, 120, 110, 130}}));
  EXPECT_EQ(b.At(105, 125), kBlue);

  Buf wrong(10, 10);
  EXPECT_FALSE((*out)->CopyFrame(10ms, wrong.t));
  auto missing = (*dev)->DuplicateOutput(3);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("0x887a0002"), std::string::npos);
}

// A lent duplication frame is the copied frame's pixels in BGRX, with the same changed
// rectangles, whether the lend reads the whole screen or only the changed rows into the segment
// of the frame before (changes in one place, in two, over most of the screen, and after a copy
// of the lending output took a change); while the pointer is drawn, nothing is lent.
TEST_F(X11Test, DuplicationLendsFramesWithTheCopysPixelsAndChanges) {
  auto dup = NewDuplication(xvfb_->display());
  auto dev = dup->CreateDevice();
  ASSERT_TRUE(dev);
  auto lending = (*dev)->DuplicateOutput(0);
  auto copying = (*dev)->DuplicateOutput(0);
  ASSERT_TRUE(lending && copying);
  Buf copy(640, 480);
  auto win = paint_->Window(10, 20, 100, 50, kRed);
  auto other = paint_->Window(400, 300, 200, 150, kBlue);
  for (int round = 0; round < 6; ++round) {
    // This frame's change.
    if (round == 1) paint_->Fill(win, 0, 0, 30, 30, kGreen);
    if (round == 2) {
      paint_->Fill(win, 50, 10, 20, 20, kBlue);
      paint_->Fill(other, 10, 100, 40, 40, kRed);
    }
    if (round == 3) paint_->FillRoot(kRed);
    if (round == 5) paint_->Fill(other, 0, 0, 200, 10, kGreen);
    if (round == 4) {
      // A copy of the lending output takes this change; the next lend must still show it.
      paint_->Fill(win, 0, 40, 100, 10, kGreen);
      Buf elsewhere(640, 480);
      ASSERT_TRUE((*lending)->CopyFrame(2s, elsewhere.t));
      ASSERT_TRUE((*copying)->CopyFrame(2s, copy.t));
      paint_->Fill(other, 100, 100, 20, 20, kGreen);
    }
    auto lent = (*lending)->LendFrame(2s);
    auto copied = (*copying)->CopyFrame(2s, copy.t);
    ASSERT_TRUE(lent) << lent.error().Message();
    ASSERT_TRUE(copied) << copied.error().Message();
    if (round != 4) {
      EXPECT_EQ(lent->info.dirty, copied->dirty) << round;
    }
    ASSERT_EQ(lent->pixels.width, 640);
    std::vector<std::uint8_t> converted(copy.pix.size());
    for (int y = 0; y < 480; ++y)
      BGRXToRGBA(lent->pixels.pix + std::ptrdiff_t(y) * lent->pixels.stride,
                 &converted[std::size_t(y) * 640 * 4], 640);
    EXPECT_EQ(converted, copy.pix) << round;
  }
  EXPECT_FALSE((*lending)->LendFrame(50ms)) << "nothing changed";
  (*lending)->SetPointerDrawing(true);
  paint_->Fill(win, 0, 0, 30, 30, kBlue);
  auto none = (*lending)->LendFrame(2s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrLendUnavailable));
}

// Parts of duplication frames: each frame's changed rectangles, copied over the picture before
// (as the frame mirror does), make it byte for byte the copy of the whole frame, and nothing
// outside them is written; for changes in one place, in two row bands, in two places sharing
// rows, over the whole output (more rows than one grab band holds), and for a lend of the same
// output after its damage went to a part-copy.
TEST_F(X11WideTest, DuplicationCopiesTheChangedRectanglesOfAFrame) {
  auto dup = NewDuplication(xvfb_->display());
  auto dev = dup->CreateDevice();
  ASSERT_TRUE(dev);
  auto parts = (*dev)->DuplicateOutput(0);
  auto copying = (*dev)->DuplicateOutput(0);
  ASSERT_TRUE(parts && copying);
  const int w = width_, h = height_;
  ASSERT_GT(std::size_t(w) * h * 4, 2 * Grabber::kBandBytes);
  auto win = paint_->Window(10, 20, 100, 50, kRed);
  auto side = paint_->Window(250, 20, 100, 50, kGreen);
  auto other = paint_->Window(400, 300, 200, 150, kBlue);
  Buf mirror(w, h), copy(w, h);
  auto inside = [](const std::vector<Rect>& rects, int x, int y) {
    return std::any_of(rects.begin(), rects.end(), [&](const Rect& r) {
      return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    });
  };
  for (int round = 0; round < 5; ++round) {
    if (round == 1) paint_->Fill(win, 0, 0, 30, 30, kGreen);
    if (round == 2) {
      paint_->Fill(win, 50, 10, 20, 20, kBlue);
      paint_->Fill(other, 10, 100, 40, 40, kRed);
    }
    if (round == 3) {
      paint_->Fill(win, 0, 5, 20, 10, kBlue);
      paint_->Fill(side, 60, 0, 20, 20, kRed);
    }
    if (round == 4) paint_->FillRoot(kRed);
    auto f = (*parts)->AcquireFrame(2s);
    auto copied = (*copying)->CopyFrame(2s, copy.t);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(copied) << copied.error().Message();
    EXPECT_EQ(f->dirty, copied->dirty) << round;
    Buf only(w, h);
    std::fill(only.pix.begin(), only.pix.end(), 0x5A);
    ASSERT_TRUE((*parts)->CopyRects(f->dirty, only.t).ok()) << round;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* o = &only.pix[(std::size_t(y) * w + x) * 4];
        const std::uint8_t* c = &copy.pix[(std::size_t(y) * w + x) * 4];
        std::array<int, 4> want{0x5A, 0x5A, 0x5A, 0x5A};
        if (inside(f->dirty, x, y)) want = {c[0], c[1], c[2], c[3]};
        ASSERT_EQ((std::array<int, 4>{o[0], o[1], o[2], o[3]}), want)
            << round << ": " << x << "," << y;
      }
    ASSERT_TRUE((*parts)->CopyRects(f->dirty, mirror.t).ok());
    EXPECT_EQ(mirror.pix, copy.pix) << round;
  }
  EXPECT_FALSE((*parts)->AcquireFrame(50ms)) << "nothing changed";

  // A lend, a change taken by AcquireFrame, another change: the next lend shows both.
  paint_->Fill(win, 0, 0, 100, 50, kGreen);
  ASSERT_TRUE((*parts)->LendFrame(2s));
  paint_->Fill(side, 0, 0, 10, 10, kBlue);
  ASSERT_TRUE((*parts)->AcquireFrame(2s));
  paint_->Fill(other, 0, 0, 10, 10, kGreen);
  auto lent = (*parts)->LendFrame(2s);
  ASSERT_TRUE(lent) << lent.error().Message();
  ASSERT_TRUE((*copying)->CopyFrame(2s, copy.t));
  std::vector<std::uint8_t> converted(copy.pix.size());
  for (int y = 0; y < h; ++y)
    BGRXToRGBA(lent->pixels.pix + std::ptrdiff_t(y) * lent->pixels.stride,
               &converted[std::size_t(y) * w * 4], w);
  EXPECT_EQ(converted, copy.pix);

  Buf wrong(10, 10);
  EXPECT_FALSE((*parts)->CopyRects({{0, 0, 5, 5}}, wrong.t).ok());
}

TEST_F(X11Test, DuplicationLosesAccessWhenTheServerGoes) {
  auto dup = NewDuplication(xvfb_->display());
  auto dev = dup->CreateDevice();
  ASSERT_TRUE(dev);
  auto out = (*dev)->DuplicateOutput(0);
  ASSERT_TRUE(out);
  Buf b(640, 480);
  ASSERT_TRUE((*out)->CopyFrame(10ms, b.t));
  paint_.reset();
  xvfb_.reset();
  auto lost = (*out)->CopyFrame(50ms, b.t);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Message().find("0x887a0026 DXGI_ERROR_ACCESS_LOST"), std::string::npos)
      << lost.error().Message();
  auto again = dup->CreateDevice();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("0x887a0022"), std::string::npos);
}

TEST_F(X11Test, DisplaysAndModes) {
  auto d = NewDisplays(xvfb_->display());
  EXPECT_EQ(d->Monitors(), (std::vector<Rect>{{0, 0, 640, 480}}));
  auto cur = d->EnumMode(kEnumCurrentSettings);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->width, 640u);
  EXPECT_EQ(cur->height, 480u);
  EXPECT_EQ(cur->bits_per_pixel, 32u);
  EXPECT_EQ(cur->fields, kDmBitsPerPel | kDmPelsWidth | kDmPelsHeight | kDmDisplayFrequency);
  auto first = d->EnumMode(0);
  ASSERT_TRUE(first);
  int n = 0;
  while (d->EnumMode(n) && n < 1000) ++n;
  EXPECT_GE(n, 1);
  EXPECT_FALSE(d->EnumMode(n));
  EXPECT_TRUE(d->SetPerMonitorDpiAware().ok());
  // Setting the mode in force goes through; a size the output lacks is refused.
  auto [rc, err] = d->ChangeMode(*cur, kCdsFullscreen);
  EXPECT_EQ(rc, kDispChangeSuccessful) << err.Message();
  DisplayMode big = *cur;
  big.width = 4000;
  big.platform_id = 0;
  EXPECT_EQ(d->ChangeMode(big, kCdsFullscreen).first, kDispChangeBadMode);
}

TEST_F(X11Test, CursorShapesByNameVisibilityAndPicture) {
  auto cursors = NewCursors(xvfb_->display());
  auto win = paint_->Window(0, 0, 300, 300, kGrey);
  paint_->Warp(150, 150);

  paint_->DefineFontCursor(win, XC_xterm, "xterm");
  auto c = cursors->Current();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->showing);
  EXPECT_EQ(c->handle, cursors->LoadSystem(kOemIdcIbeam));
  EXPECT_EQ(c->x, 150);

  paint_->DefineFontCursor(win, XC_hand2, "hand2");
  c = cursors->Current();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->handle, cursors->LoadSystem(kOemIdcHand));

  paint_->DefineBlankCursor(win);
  c = cursors->Current();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->showing);

  paint_->DefineSquareCursor(win, 10, 10, 3, 4, kRed);
  c = cursors->Current();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->showing);
  for (std::uint32_t id : {kOemIdcArrow, kOemIdcIbeam, kOemIdcHand}) {
    EXPECT_NE(c->handle, cursors->LoadSystem(id));
  }
  auto info = cursors->GetIconInfo(c->handle);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hot_x, 3u);
  EXPECT_EQ(info->hot_y, 4u);
  ASSERT_TRUE(info->color);
  EXPECT_EQ(info->color->width, 10);
  auto white = cursors->Draw(c->handle, 10, 10, 255);
  ASSERT_TRUE(white);
  ASSERT_EQ(white->size(), 400u);
  EXPECT_EQ((*white)[2], kRed.r);  // blue, green, red, alpha
  EXPECT_EQ((*white)[1], kRed.g);
  EXPECT_EQ(cursors->LoadSystem(12345), 0u);

  // Asked again without a change, the answer stays; the pointer leaving for a window of another
  // cursor changes it, and coming back shows the square again.
  auto again = cursors->Current();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle, c->handle);
  auto other = paint_->Window(400, 0, 100, 100, kGrey);
  paint_->DefineFontCursor(other, XC_hand2, "hand2");
  paint_->Warp(450, 50);
  auto hand = cursors->Current();
  ASSERT_TRUE(hand);
  EXPECT_EQ(hand->handle, cursors->LoadSystem(kOemIdcHand));
  paint_->Warp(150, 150);
  auto back = cursors->Current();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->handle, c->handle);
}

}  // namespace
}  // namespace qel::platform::x11
