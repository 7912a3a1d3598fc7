// The capture thread's single-window view and its frame-mirror wiring, over scripted backends,
// a scripted window system and the window capture over a scripted runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/pipe.h"
#include "base/textwriter.h"
#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_wgc.h"
#include "platform/shm.h"
#include "product/product.h"
#include "screen/capture/framebus.h"
#include "screen/capture/wgc.h"
#include "screen/capture/windowview.h"
#include "screen/host/host.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;
using RGB = std::array<std::uint8_t, 3>;

constexpr auto kWait = 5s;
constexpr platform::WindowHandle kWin = 0x4a0001;

// Paints the wanted bounds in one colour; optionally lends its pictures and counts them back
// (a lent picture goes back when its last copy is dropped).
class paintCapturer final : public Capturer {
 public:
  paintCapturer(std::string name, RGB colour) : name_(std::move(name)), colour_(colour) {}
  std::vector<std::string> Capabilities() override { return {name_}; }
  CaptureResult Capture(const Context&, const Rect& bounds) override {
    std::lock_guard lk(mu);
    ++captures;
    CaptureResult r;
    r.meta.Backend = name_;
    r.meta.Mode = name_;
    if (fail) {
      r.err = Error("boom");
      return r;
    }
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, bounds.Width(), bounds.Height()});
    for (int y = 0; y < bounds.Height(); ++y)
      for (int x = 0; x < bounds.Width(); ++x) {
        // The display's own coordinates go into the picture, so that a cut shows where it came
        // from: red carries x / 4, green y / 4.
        auto* p = img->Row(y) + x * 4;
        p[0] = gradient ? std::uint8_t((bounds.x0 + x) / 4) : colour_[0];
        p[1] = gradient ? std::uint8_t((bounds.y0 + y) / 4) : colour_[1];
        p[2] = colour_[2];
        p[3] = 255;
      }
    r.image = img;
    if (lend) {
      r.meta.Lent = true;
      out->fetch_add(1);
      std::shared_ptr<void> keep(nullptr, [img, out = out](void*) { out->fetch_sub(1); });
      r.image = std::make_shared<RGBAImage>(img->Bounds(), img->Stride(), img->Pix(), img->PixLen(),
                                            std::move(keep));
    }
    return r;
  }
  std::string Name() override { return name_; }
  void Reset() override {}
  int Captures() {
    std::lock_guard lk(mu);
    return captures;
  }
  std::size_t Outstanding() { return static_cast<std::size_t>(out->load()); }

  std::mutex mu;
  bool fail = false, lend = false, gradient = false;
  int captures = 0;
  std::shared_ptr<std::atomic<int>> out = std::make_shared<std::atomic<int>>(0);

 private:
  std::string name_;
  RGB colour_;
};

// A window system of one window: its rectangle, whether it is minimised, and who is in front.
class scriptedWindows final : public WindowRoutines {
 public:
  bool Minimised(platform::WindowHandle w) override {
    std::lock_guard lk(mu);
    return w == kWin && minimised;
  }
  platform::WindowHandle Foreground() override {
    std::lock_guard lk(mu);
    return foreground;
  }
  platform::WindowHandle Root(platform::WindowHandle w) override { return w; }
  std::optional<Rect> InputRect(platform::WindowHandle w, const Rect& bounds) override {
    std::lock_guard lk(mu);
    if (w != kWin || gone) return std::nullopt;
    Rect on = rect.Intersect(bounds);
    if (on.Width() > 15 && on.Height() > 15) return on;
    return std::nullopt;
  }
  void Reveal(platform::WindowHandle w) override {
    std::lock_guard lk(mu);
    ++reveals;
    if (w != kWin || gone) return;
    minimised = false;
    if (revealWorks) foreground = w;
  }
  int Reveals() {
    std::lock_guard lk(mu);
    return reveals;
  }

  std::mutex mu;
  Rect rect{100, 60, 420, 300};
  bool minimised = false, gone = false, revealWorks = true;
  platform::WindowHandle foreground = 0;
  int reveals = 0;
};

bool near(const std::uint8_t* p, RGB c, int tol = 24) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(p[i]) - int(c[i])) > tol) return false;
  return true;
}

// Polls pred every 10 ms for at most 5 s.
template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class HostCapture : public ::testing::Test {
 protected:
  void SetUp() override { displays.monitors = {{0, 0, 640, 480}}; }
  void Start(std::shared_ptr<Capturer> capturer = nullptr) {
    EngineOptions o;
    o.Log = Logger(logOut);
    o.Desktops = &desktops;
    o.Capturer = capturer ? capturer : screen;
    o.SecureFallback = compose;
    o.Remembered = remembered ? remembered : &memory;
    o.Displays = &displays;
    o.Windows = &windows;
    o.WindowCapturer = &wgc;
    o.FrameMirror = mirror;
    o.Clock = encodeClock;
    engine = NewScreenEngine(std::move(o));
    auto [a, b] = Pipe();
    viewer = std::make_unique<testViewer>(b);
    served = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(viewer->Next(kWait)) << "start-up message " << i;
  }
  RGBAImagePtr NextFrame() {
    auto f = viewer->WaitFor(MsgFrame, kWait);
    if (!f || f->payload.size() < 4) return nullptr;
    return decodeJPEG(ByteView(f->payload).subspan(4));
  }
  void Select(platform::WindowHandle w) {
    ASSERT_FALSE(viewer->Send(MsgSelectWindow, text(std::to_string(w))));
  }
  // A window that delivers frames of one colour for the rest of the test.
  void WindowFrames(int w, int h, RGB c) {
    std::lock_guard lk(runtime.mu);
    auto& win = runtime.windows[kWin];
    win.width = w;
    win.height = h;
    win.frames.clear();
    for (int i = 0; i < 2000; ++i) win.frames.push_back({{}, false, 0, 0, c[0], c[1], c[2]});
  }
  void Stop() {
    if (served.valid()) {
      (void)viewer->conn().Close();
      EXPECT_EQ(served.wait_for(kWait), std::future_status::ready);
      served = {};
    }
  }
  // Ends the stream when it goes out of scope: tests whose hooks use their own locals declare it
  // after those, so that the stream ends before they do.
  struct stopAtExit {
    HostCapture* t;
    ~stopAtExit() { t->Stop(); }
  };
  void TearDown() override { Stop(); }

  Context ctx;
  std::shared_ptr<TextWriter> logOut = std::make_shared<TextWriter>();
  platform::FakeDesktops fakeDesktops;
  InputDesktops desktops{fakeDesktops};
  platform::FakeDisplays displays;
  std::shared_ptr<paintCapturer> screen = std::make_shared<paintCapturer>("dxgi", RGB{40, 80, 200});
  std::shared_ptr<paintCapturer> compose =
      std::make_shared<paintCapturer>("windows_compose", RGB{200, 200, 40});
  scriptedWindows windows;
  platform::FakeGraphicsCapture runtime;
  FakeClock clock;
  WindowCapture wgc{runtime, clock};
  std::optional<FrameMirrorWatch> mirror;
  CodecMemory memory;
  CodecMemory* remembered = nullptr;  // another stream's codec memory instead of memory
  qel::Clock* encodeClock = nullptr;  // the encode loop's clock instead of the real one
  // Waits for the viewer's next statistics note; whether it says the stream holds.
  bool nextNoteHeld() {
    auto m = viewer->WaitFor(MsgStreamStats, kWait);
    return m && DecodeStreamStats(m->payload).Held;
  }
  std::unique_ptr<ScreenEngine> engine;
  std::unique_ptr<testViewer> viewer;
  std::future<void> served;
};

TEST_F(HostCapture, ChosenWindowIsCapturedAloneThenTheDesktopAgain) {
  WindowFrames(320, 240, {220, 30, 30});
  Start();
  auto desk = NextFrame();
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->Bounds(), (Rect{0, 0, 640, 480}));
  Select(kWin);
  RGBAImagePtr win;
  for (int i = 0; i < 10 && (!win || win->Bounds().Width() != 320); ++i) win = NextFrame();
  ASSERT_TRUE(win);
  ASSERT_EQ(win->Bounds(), (Rect{0, 0, 320, 240}));
  EXPECT_TRUE(near(win->Row(120) + 160 * 4, {220, 30, 30}));
  EXPECT_TRUE(logOut->Has("window capture path"));
  int whole = screen->Captures();
  // While the window is shown, the whole display is not captured.
  int taken;
  {
    std::lock_guard lk(runtime.mu);
    taken = runtime.frames_taken;
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(runtime.mu);
    return runtime.frames_taken >= taken + 3;
  }));
  EXPECT_EQ(screen->Captures(), whole);
  // "0" returns to the whole display, and the window's session is closed.
  Select(0);
  RGBAImagePtr back;
  for (int i = 0; i < 10 && (!back || back->Bounds().Width() != 640); ++i) back = NextFrame();
  ASSERT_TRUE(back);
  EXPECT_TRUE(near(back->Row(240) + 320 * 4, {40, 80, 200}));
  std::lock_guard lk(runtime.mu);
  EXPECT_EQ(runtime.sessions_closed, runtime.sessions_started);
}

// Two viewer streams of one host: one shows the window alone while the other shows the display.
TEST_F(HostCapture, WindowViewGoesOnWhileAnotherStreamShowsTheDisplay) {
  WindowFrames(320, 240, {220, 30, 30});
  Start();
  auto [a, b] = Pipe();
  testViewer other(b);
  auto second = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(other.Next(kWait));
  ASSERT_TRUE(other.WaitFor(MsgFrame, kWait));
  Select(kWin);
  RGBAImagePtr win;
  for (int i = 0; i < 10 && (!win || win->Bounds().Width() != 320); ++i) win = NextFrame();
  ASSERT_TRUE(win) << "the window view got no picture";
  EXPECT_TRUE(near(win->Row(120) + 160 * 4, {220, 30, 30}));
  // The window's session stays open across the other stream's passes.
  int started;
  {
    std::lock_guard lk(runtime.mu);
    started = runtime.sessions_started;
  }
  int n = screen->Captures();
  ASSERT_TRUE(eventually([&] { return screen->Captures() >= n + 5; }));
  {
    std::lock_guard lk(runtime.mu);
    EXPECT_EQ(runtime.sessions_started, started);
  }
  (void)other.conn().Close();
  EXPECT_EQ(second.wait_for(kWait), std::future_status::ready);
}

TEST_F(HostCapture, WindowThatCannotBeCapturedIsBroughtForwardAndCutFromTheDisplay) {
  {
    std::lock_guard lk(runtime.mu);
    runtime.supported = false;  // no window capture on this host
    runtime.windows[kWin] = {320, 240, {}};
  }
  screen->lend = true;
  screen->gradient = true;
  Start();
  ASSERT_TRUE(NextFrame());
  Select(kWin);
  RGBAImagePtr cut;
  for (int i = 0; i < 10 && (!cut || cut->Bounds().Width() != 320); ++i) cut = NextFrame();
  ASSERT_TRUE(cut);
  // The cut is the window's rectangle (100,60)-(420,300) of the display.
  ASSERT_EQ(cut->Bounds(), (Rect{0, 0, 320, 240}));
  EXPECT_TRUE(near(cut->Row(0), {100 / 4, 60 / 4, 200}, 8));
  EXPECT_TRUE(near(cut->Row(239) + 319 * 4, {419 / 4, 299 / 4, 200}, 8));
  // It was not in front: brought forward once, then given a tick before the cut.
  EXPECT_EQ(windows.Reveals(), 1);
  // Every lent whole-display picture goes back in its own pass.
  int n = screen->Captures();
  ASSERT_TRUE(eventually([&] { return screen->Captures() >= n + 3; }));
  EXPECT_LE(screen->Outstanding(), 1u);  // at most the one of a pass under way
  Stop();
  EXPECT_EQ(screen->Outstanding(), 0u);
  EXPECT_FALSE(logOut->Has("screen capture failed"));
}

TEST_F(HostCapture, SmallWindowMovesAreHeldAndLargerOnesResetTheView) {
  {
    std::lock_guard lk(runtime.mu);
    runtime.supported = false;
    runtime.windows[kWin] = {320, 240, {}};
  }
  windows.foreground = kWin;
  screen->gradient = true;
  Start();
  Select(kWin);
  RGBAImagePtr cut;
  for (int i = 0; i < 10 && (!cut || cut->Bounds().Width() != 320); ++i) cut = NextFrame();
  ASSERT_TRUE(cut);
  EXPECT_EQ(windows.Reveals(), 0);  // in front already
  {
    std::lock_guard lk(windows.mu);
    windows.rect = {103, 62, 424, 302};  // jitter of a few pixels: the old rectangle stays
  }
  // The held rectangle cuts the same picture: nothing new is sent.
  int n = screen->Captures();
  ASSERT_TRUE(eventually([&] { return screen->Captures() >= n + 3; }));
  EXPECT_FALSE(viewer->WaitFor(MsgFrame, 100ms));
  {
    std::lock_guard lk(windows.mu);
    windows.rect = {200, 100, 600, 400};
  }
  RGBAImagePtr moved;
  for (int i = 0; i < 10 && (!moved || moved->Bounds().Width() != 400); ++i) moved = NextFrame();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Bounds(), (Rect{0, 0, 400, 300}));
  EXPECT_TRUE(near(moved->Row(0), {200 / 4, 100 / 4, 200}, 8));
}

TEST_F(HostCapture, MinimisedWindowIsRestoredBeforeItIsCaptured) {
  WindowFrames(300, 200, {30, 200, 30});
  windows.minimised = true;
  Start();
  ASSERT_TRUE(NextFrame());
  Select(kWin);
  RGBAImagePtr win;
  for (int i = 0; i < 10 && (!win || win->Bounds().Width() != 300); ++i) win = NextFrame();
  ASSERT_TRUE(win);
  EXPECT_TRUE(near(win->Row(100) + 150 * 4, {30, 200, 30}));
  EXPECT_GE(windows.Reveals(), 1);
  std::lock_guard lk(windows.mu);
  EXPECT_FALSE(windows.minimised);
}

TEST_F(HostCapture, ResizedWindowArrivesInItsNewSize) {
  WindowFrames(320, 240, {220, 30, 30});
  Start();
  Select(kWin);
  RGBAImagePtr win;
  for (int i = 0; i < 10 && (!win || win->Bounds().Width() != 320); ++i) win = NextFrame();
  ASSERT_TRUE(win);
  WindowFrames(400, 300, {30, 30, 220});
  RGBAImagePtr big;
  for (int i = 0; i < 10 && (!big || big->Bounds().Width() != 400); ++i) big = NextFrame();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Bounds(), (Rect{0, 0, 400, 300}));
  EXPECT_TRUE(near(big->Row(150) + 200 * 4, {30, 30, 220}));
}

TEST_F(HostCapture, GoneWindowSendsNothingAndCountsNoFailure) {
  WindowFrames(320, 240, {220, 30, 30});
  Start();
  Select(kWin);
  RGBAImagePtr win;
  for (int i = 0; i < 10 && (!win || win->Bounds().Width() != 320); ++i) win = NextFrame();
  ASSERT_TRUE(win);
  {
    std::lock_guard lk(runtime.mu);
    runtime.windows.erase(kWin);
  }
  {
    std::lock_guard lk(windows.mu);
    windows.gone = true;
  }
  // At most a frame already on its way arrives, then none follows.
  int late = 0;
  while (late < 5 && viewer->WaitFor(MsgFrame, 500ms)) ++late;
  EXPECT_LE(late, 2);
  EXPECT_FALSE(logOut->Has("screen capture failed"));
  // The stream lives on: the whole display comes back on "0".
  Select(0);
  auto back = NextFrame();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Bounds(), (Rect{0, 0, 640, 480}));
}

TEST_F(HostCapture, WindowListWithNoWindowChosenHoldsTheDesktop) {
  Start();
  ASSERT_TRUE(NextFrame());
  ASSERT_FALSE(viewer->Send(MsgWindows, {}));
  ASSERT_TRUE(viewer->WaitFor(MsgWindows, kWait));
  // A capture may be under way while the request is read; after that none follows.
  std::this_thread::sleep_for(150ms);
  int held = screen->Captures();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(screen->Captures(), held);
  Select(0);
  ASSERT_TRUE(NextFrame());
  EXPECT_GT(screen->Captures(), held);
}

TEST_F(HostCapture, SecureDesktopWithoutMirrorIsComposedUntilTheMirrorRuns) {
  std::atomic<bool> running{false};
  std::atomic<int> ensured{0};
  mirror = FrameMirrorWatch{[&](const Context&, const Logger*) { ++ensured; }, [] { return false; },
                            [&] { return running.load(); }};
  {
    std::lock_guard lk(fakeDesktops.mu);
    fakeDesktops.openable = {"Default", "Winlogon"};
    fakeDesktops.input_name = "Winlogon";
  }
  stopAtExit stop{this};
  Start();
  auto composed = NextFrame();
  ASSERT_TRUE(composed);
  EXPECT_TRUE(near(composed->Row(240) + 320 * 4, {200, 200, 40}));
  EXPECT_EQ(screen->Captures(), 0);
  // Asked at start and on every tick of a stale bus.
  EXPECT_GE(ensured.load(), 2);
  running = true;
  RGBAImagePtr own;
  for (int i = 0; i < 10 && (!own || !near(own->Row(240) + 320 * 4, {40, 80, 200})); ++i)
    own = NextFrame();
  ASSERT_TRUE(own);
  EXPECT_GT(screen->Captures(), 0);
}

TEST_F(HostCapture, FreshBusNeedsNoNewMirrorAndIsNotComposed) {
  std::atomic<int> ensured{0};
  mirror = FrameMirrorWatch{[&](const Context&, const Logger*) { ++ensured; }, [] { return true; },
                            [] { return true; }};
  {
    std::lock_guard lk(fakeDesktops.mu);
    fakeDesktops.openable = {"Default", "Winlogon"};
    fakeDesktops.input_name = "Winlogon";
  }
  stopAtExit stop{this};
  Start();
  ASSERT_TRUE(NextFrame());
  ASSERT_TRUE(eventually([&] { return screen->Captures() >= 3; }));
  EXPECT_EQ(ensured.load(), 1);  // only the start's
  EXPECT_EQ(compose->Captures(), 0);
}

// The frame bus preferred while it is fresh, the inner chain once it is stale and no mirror runs.
TEST_F(HostCapture, FrameBusIsPreferredWhileFreshThenTheChainTakesOver) {
  std::string prefix = "Local\\QEL.Test.HostBus." + std::to_string(::getpid());
  FrameBusNames names{prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  FakeClock busClock;
  auto pub = FramePublisher::Open(names, busClock);
  ASSERT_TRUE(pub) << pub.error().Message();
  auto slot = (*pub)->begin(640, 480);
  ASSERT_TRUE(slot);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      auto* p = slot->dst->Row(y) + x * 4;
      p[0] = 10, p[1] = 210, p[2] = 200, p[3] = 255;
    }
  slot->commit({}, true, false);
  std::atomic<bool> running{true};
  auto bus = std::make_shared<PreferMirror>(
      screen, std::make_shared<MirrorCapturer>(names, busClock), [&] { return running.load(); });
  mirror = FrameMirrorWatch{[](const Context&, const Logger*) {},
                            [&] { return frameBusFresh(names, busClock); },
                            [&] { return running.load(); }};
  stopAtExit stop{this};
  Start(bus);
  auto fromBus = NextFrame();
  ASSERT_TRUE(fromBus);
  EXPECT_TRUE(near(fromBus->Row(240) + 320 * 4, {10, 210, 200}));
  EXPECT_EQ(screen->Captures(), 0);
  // The heartbeat stops and the mirror is gone: the chain's own pictures follow.
  busClock.Advance(3s);
  running = false;
  RGBAImagePtr own;
  for (int i = 0; i < 10 && (!own || !near(own->Row(240) + 320 * 4, {40, 80, 200})); ++i)
    own = NextFrame();
  ASSERT_TRUE(own);
  Stop();
  (*pub)->close();
}

// The bus's lent picture is encoded as it is, without a private copy: the frame is the same, byte
// for byte, as that of a private picture with the same pixels; the stream keeps the picture's
// slot counted while it may still send it, gives it back once a newer picture replaced it, and
// gives every slot back when it ends.
TEST_F(HostCapture, BusPictureIsEncodedAsItIsAndItsSlotGoesBackWhenReplaced) {
  screen->gradient = true;
  CodecMemory ownMemory;
  remembered = &ownMemory;
  Start();
  auto own = viewer->WaitFor(MsgFrame, kWait);
  ASSERT_TRUE(own);
  Stop();
  engine.reset();
  remembered = nullptr;

  std::string prefix = "Local\\QEL.Test.HostKept." + std::to_string(::getpid());
  FrameBusNames names{prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  FakeClock busClock;
  auto pub = FramePublisher::Open(names, busClock);
  ASSERT_TRUE(pub) << pub.error().Message();
  auto paint = [&](const std::function<void(const Rect&, RGBAImage&)>& fill) {
    auto slot = (*pub)->begin(640, 480);
    ASSERT_TRUE(slot);
    fill(Rect{0, 0, 640, 480}, *slot->dst);
    slot->commit({}, true, false);
  };
  // The same pixels as the private picture above.
  paint([&](const Rect& b, RGBAImage& dst) {
    auto c = screen->Capture(Context(), b);
    ASSERT_TRUE(c.image);
    std::memcpy(dst.Pix(), c.image->Pix(), dst.PixLen());
  });
  auto info = platform::SharedMemory::Open(names.info, false);
  ASSERT_TRUE(info);
  auto refs = [&](int slot) {
    return std::atomic_ref<std::int32_t>(
               *reinterpret_cast<std::int32_t*>((*info)->Data() + offRefs + 4 * slot))
        .load();
  };
  auto published = [&] {
    return std::atomic_ref<std::int32_t>(
               *reinterpret_cast<std::int32_t*>((*info)->Data() + offPublished))
        .load();
  };
  const int first = published();
  auto mc = std::make_shared<MirrorCapturer>(names, busClock);
  Start(std::make_shared<PreferMirror>(screen, mc, [] { return true; }));
  auto fromBus = viewer->WaitFor(MsgFrame, kWait);
  ASSERT_TRUE(fromBus);
  EXPECT_EQ(fromBus->payload, own->payload);
  // Still: the stream keeps the picture it sent, and with it the slot.
  ASSERT_TRUE(viewer->WaitFor(MsgStreamStats, kWait));
  EXPECT_GE(refs(first), 1);

  // A new picture replaces it: the old slot goes back, the new one is kept.
  paint([](const Rect&, RGBAImage& dst) {
    for (std::size_t i = 0; i < dst.PixLen(); i += 4) {
      dst.Pix()[i] = 220, dst.Pix()[i + 1] = 30, dst.Pix()[i + 2] = 90, dst.Pix()[i + 3] = 255;
    }
  });
  const int second = published();
  ASSERT_NE(second, first);
  RGBAImagePtr next;
  for (int i = 0; i < 10 && (!next || !near(next->Row(240) + 320 * 4, {220, 30, 90})); ++i)
    next = NextFrame();
  ASSERT_TRUE(next);
  EXPECT_TRUE(near(next->Row(240) + 320 * 4, {220, 30, 90}));
  EXPECT_TRUE(eventually([&] { return refs(first) == 0; }));
  EXPECT_GE(refs(second), 1);

  Stop();
  engine.reset();
  for (int i = 0; i < frameBusSlots; ++i) EXPECT_EQ(refs(i), 0) << "slot " << i;
  (*pub)->close();
}

// A screen that tells when it changes, as the frame bus does: each change is a new picture
// number, and a picture whose number the stream already had is unchanged. Keeps the capture
// times of changed pictures and whether each was read on an early wake (a wait for a new picture
// that ended on one) rather than at a tick.
class changingScreen final : public Capturer, public FrameWaiter {
 public:
  std::vector<std::string> Capabilities() override { return {"mirror"}; }
  CaptureResult Capture(const Context&, const Rect& b) override {
    std::lock_guard lk(mu);
    CaptureResult r;
    r.meta.Backend = r.meta.Mode = "mirror";
    r.image = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()});
    r.meta.Unchanged = given && *given == gen;
    given = gen;
    ++captures;
    if (!r.meta.Unchanged) {
      changedAt.push_back(std::chrono::steady_clock::now());
      changedEarly.push_back(woke);
    }
    woke = false;
    if (always) ++gen;
    return r;
  }
  std::string Name() override { return "mirror"; }
  void Reset() override {}
  bool WaitNewFrame(const Context&, Duration max) override {
    std::unique_lock lk(mu);
    if (!given || !canWait) return false;
    woke = cv.wait_for(lk, max, [&] { return gen != *given; });
    return woke;
  }
  void Change(bool forever = false) {
    std::lock_guard lk(mu);
    ++gen;
    always = forever;
    cv.notify_all();
  }
  int Captures() {
    std::lock_guard lk(mu);
    return captures;
  }
  std::vector<std::chrono::steady_clock::time_point> Changed() {
    std::lock_guard lk(mu);
    return changedAt;
  }
  std::vector<bool> ChangedEarly() {
    std::lock_guard lk(mu);
    return changedEarly;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t gen = 1;
  std::optional<std::uint64_t> given;
  bool always = false, woke = false;
  int captures = 0;

 public:
  // false: answers every wait at once, as a frame bus that is not in use does.
  bool canWait = true;

 private:
  std::vector<std::chrono::steady_clock::time_point> changedAt;
  std::vector<bool> changedEarly;
};

// Asks for pictures width pixels wide at a quality and frame rate.
Error sendQuality(testViewer& v, std::uint16_t width, std::uint8_t quality, std::uint8_t fps) {
  Bytes q;
  PutU16(q, width);
  PutU8(q, quality);
  PutU8(q, fps);
  return v.Send(MsgQuality, q);
}

TEST_F(HostCapture, AChangeIsTakenWhenItComesAndChangesComeAtMostOnceAnInterval) {
  auto scr = std::make_shared<changingScreen>();
  stopAtExit stop{this};
  Start(scr);
  // 5 frames a second: a tick every 200 ms
  ASSERT_FALSE(sendQuality(*viewer, 640, 60, 5));
  ASSERT_TRUE(eventually([&] { return scr->Captures() >= 4; }));
  // A still screen is read at the tick only.
  int before = scr->Captures();
  std::this_thread::sleep_for(600ms);
  EXPECT_LE(scr->Captures() - before, 4);

  // Each change comes just after a tick's read: it is taken when it comes (the wait for a new
  // picture ends on it), not at the next tick.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int n = scr->Captures();
    ASSERT_TRUE(eventually([&] { return scr->Captures() > n; }));
    auto changes = scr->Changed().size();
    scr->Change();
    ASSERT_TRUE(eventually([&] { return scr->Changed().size() > changes; }));
    EXPECT_TRUE(scr->ChangedEarly().back()) << "read at a tick, not on the change";
  }

  // A screen that never stops changing is still read at most once an interval.
  auto from = scr->Changed().size();
  scr->Change(true);
  ASSERT_TRUE(eventually([&] { return scr->Changed().size() >= from + 5; }));
  auto at = scr->Changed();
  for (auto i = from + 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 180ms) << i;
}

TEST_F(HostCapture, AStillScreenThatTellsOfChangesIsReadOnlyWhenTheStreamActsOnIt) {
  auto scr = std::make_shared<changingScreen>();
  stopAtExit stop{this};
  Start(scr);
  // 20 frames a second: a tick every 50 ms; quality below the sharp version's
  ASSERT_FALSE(sendQuality(*viewer, 640, 60, 20));
  // Held: the stream only skips unchanged pictures until its next note.
  ASSERT_TRUE(nextNoteHeld());
  int before = scr->Captures();
  auto t0 = std::chrono::steady_clock::now();
  // The notes still come about once a second.
  ASSERT_TRUE(nextNoteHeld());
  ASSERT_TRUE(nextNoteHeld());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(seconds, 1.5);
  EXPECT_LE(scr->Captures() - before, 6 * seconds) << "read at the tick (20 a second)";

  // A change while held is read when it comes, not at the end of the wait.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(nextNoteHeld());
    auto changes = scr->Changed().size();
    scr->Change();
    ASSERT_TRUE(eventually([&] { return scr->Changed().size() > changes; }));
    EXPECT_TRUE(scr->ChangedEarly().back()) << "read at the end of the wait, not on the change";
  }
}

// The real clock, counting how often the time is read: the encode loop reads it once for each
// picture it takes.
class countingClock final : public qel::Clock {
 public:
  TimePoint Now() const override {
    reads.fetch_add(1);
    return RealClock().Now();
  }
  WallTime WallNow() const override { return RealClock().WallNow(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock().AfterFunc(d, std::move(fn));
  }
  mutable std::atomic<int> reads{0};
};

TEST_F(HostCapture, AStillScreenIsNotHandedToTheEncoderWhileItWouldOnlyBeSkipped) {
  auto scr = std::make_shared<changingScreen>();
  countingClock counted;
  encodeClock = &counted;
  stopAtExit stop{this};
  Start(scr);
  // 20 frames a second, quality below the sharp version's: after a change, the held note is
  // the only thing a still screen asks of the encoder, once a second.
  ASSERT_FALSE(sendQuality(*viewer, 640, 60, 20));
  ASSERT_TRUE(nextNoteHeld());
  int captures = scr->Captures(), reads = counted.reads.load();
  ASSERT_TRUE(nextNoteHeld());
  ASSERT_TRUE(nextNoteHeld());
  // The capture thread still looks every 250 ms, but hands on only what the still gate acts on.
  EXPECT_GE(scr->Captures() - captures, 6);
  EXPECT_LE(counted.reads.load() - reads, 2 * 3) << "the encoder took every unchanged picture";

  // A view reset while held is answered at the next look, not at the next note.
  ASSERT_TRUE(nextNoteHeld());
  Capabilities caps;
  caps.Role = "viewer";
  caps.Codecs = {"jpeg"};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(viewer->Send(MsgCapabilities, EncodeCapabilities(caps)));
  ASSERT_TRUE(viewer->WaitFor(MsgFrame, kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms) << "the reset waited for the note";
}

TEST_F(HostCapture, AStillScreenWhoseSourceCannotWaitIsStillReadAtTheTick) {
  auto scr = std::make_shared<changingScreen>();
  scr->canWait = false;
  stopAtExit stop{this};
  Start(scr);
  // 20 frames a second: a tick every 50 ms
  ASSERT_FALSE(sendQuality(*viewer, 640, 60, 20));
  auto m = viewer->WaitFor(MsgStreamStats, kWait);
  ASSERT_TRUE(m && DecodeStreamStats(m->payload).Held);
  // Nothing would wake a longer wait: a change is seen at the next tick.
  int before = scr->Captures();
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(scr->Captures() - before, 6) << "waited past the tick";
}

TEST(DefaultHostCapturer, LineTwoPrefersTheFrameBusOverItsOwnChain) {
  product::UseV2();
  auto two = defaultHostCapturer();
  product::UseClassic();
  auto one = defaultHostCapturer();
  EXPECT_NE(dynamic_cast<PreferMirror*>(two.get()), nullptr);
  EXPECT_EQ(two->Capabilities(),
            (std::vector<std::string>{"mirror", "mirror-driver", "full_frame", "dxgi", "full_frame",
                                      "multi_monitor", "windows_compose", "jpeg", "full_frame",
                                      "multi_monitor", "rdp_safe_fallback"}));
  EXPECT_EQ(one->Capabilities(),
            (std::vector<std::string>{"dxgi_screenshot", "jpeg", "full_frame", "multi_monitor",
                                      "windows_compose", "jpeg", "full_frame", "multi_monitor",
                                      "rdp_safe_fallback"}));
}

}  // namespace
}  // namespace qel::screen
