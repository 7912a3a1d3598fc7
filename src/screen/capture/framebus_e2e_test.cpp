// The frame mirror as a child process publishing a private Xvfb display, read by this process
// through the frame bus.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "platform/temproot_testutil.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/framebus.h"

namespace qel::screen {
namespace {

using platform::x11::Painter;
using platform::x11::Rgb;
using platform::x11::Xvfb;

constexpr Rgb kGrey{90, 90, 90}, kRed{220, 30, 30}, kBlue{30, 40, 210};

Rgb At(const RGBAImage& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + x * 4;
  return {p[0], p[1], p[2]};
}

// Waits (at most 10 s) for a picture whose pixel (x, y) is want.
Result<LatestFrame> WaitForPixel(MirrorCapturer& m, int x, int y, Rgb want) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  Error last;
  while (std::chrono::steady_clock::now() < deadline) {
    CaptureResult r = m.Capture(Context::Background(), {});
    if (r.image) {
      if (At(*r.image, x, y) == want) return LatestFrame{r.image, r.meta};
    } else {
      last = r.err;
      m.Reset();  // no 1 s wait between attempts
    }
    std::this_thread::sleep_for(20ms);
  }
  return Unexpected(last ? last : Error("pixel never seen"));
}

TEST(FrameMirrorE2E, ChildPublishesTheDisplay) {
  platform::testing::TempRoot root;
  auto x = Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  auto p = Painter::Connect((*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  Painter& paint = **p;
  paint.FillRoot(kGrey);
  paint.Warp(319, 239);
  auto win = paint.Window(40, 30, 100, 80, kRed);

  std::string prefix = "Local\\QEL.Test.Mirror." + std::to_string(platform::CurrentProcessId());
  FrameBusNames names{prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  FrameMirror mirror((exe->parent_path() / "qel_frame_mirror_child").string(),
                     {{"DISPLAY", (*x)->display()}, {"QEL_TEST_FRAMEBUS", prefix}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  mirror.ensure(ctx, nullptr);
  ASSERT_TRUE(mirror.running());
  mirror.ensure(ctx, nullptr);  // a running child is not started twice
  auto pid = mirror.pid();

  MirrorCapturer m(names);
  auto first = WaitForPixel(m, 50, 40, kRed);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->image->Bounds(), (Rect{0, 0, 320, 240}));
  EXPECT_EQ(At(*first->image, 10, 10), kGrey);
  EXPECT_EQ(first->meta.Backend, "mirror");
  EXPECT_TRUE(first->meta.Lent);
  EXPECT_EQ(mirror.pid(), pid);
  EXPECT_TRUE(frameBusFresh(names));

  // A change is published as a new picture with its damage; the lent one stays as it was.
  paint.Fill(win, 0, 0, 20, 20, kBlue);
  auto second = WaitForPixel(m, 45, 35, kBlue);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(At(*first->image, 45, 35), kRed);
  EXPECT_FALSE(second->meta.DamageFull);
  ASSERT_FALSE(second->meta.Damage.empty());
  bool covered = false;
  for (const Rect& d : second->meta.Damage) covered |= (Rect{40, 30, 60, 50}).In(d);
  EXPECT_TRUE(covered);
  // The bus lives while any handle holds it, as on Windows: the reader lets go first.
  first->image.reset();
  second->image.reset();
  m.Reset();

  // Ending the context ends the child.
  cancel();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (mirror.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(mirror.running());
  // The killed child's bus goes with it, once the mirror has seen the exit.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::SharedMemory::Open(names.info, true) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::SharedMemory::Open(names.info, true));
  // A start right after the exit is blocked for 2 s.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  mirror.ensure(ctx2, nullptr);
  EXPECT_FALSE(mirror.running());
  cancel2();
}

}  // namespace
}  // namespace qel::screen
