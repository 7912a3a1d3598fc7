#include "screen/capture/capturer.h"

#include <gtest/gtest.h>

#include "screen/protocol/bgrx_testing.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_gdi.h"
#include "screen/capture/gdicapture.h"

namespace qel::screen {
namespace {

// A member whose captures succeed or fail as the test says.
class Member : public Capturer {
 public:
  Member(std::string name, std::vector<std::string> caps) : name_(std::move(name)), caps_(caps) {}
  std::vector<std::string> Capabilities() override { return caps_; }
  CaptureResult Capture(const Context&, const Rect&) override {
    ++calls;
    if (!works) return {nullptr, {name_, "x"}, err, permanent};
    return {std::make_shared<RGBAImage>(Rect{0, 0, 2, 2}), {name_, name_ + "_mode"}, {}};
  }
  std::string Name() override { return name_; }
  void Reset() override { ++resets; }

  std::atomic<bool> works{true}, permanent{false};
  Error err{"broken"};
  std::atomic<int> calls{0}, resets{0};

 private:
  std::string name_;
  std::vector<std::string> caps_;
};

const Rect kScreen{0, 0, 100, 100};

TEST(CaptureChain, FallsBackInOrderAndKeepsTheMemberThatWorks) {
  auto a = std::make_shared<Member>("a", std::vector<std::string>{"x"});
  auto b = std::make_shared<Member>("b", std::vector<std::string>{"y"});
  CaptureChain chain({a, b});
  EXPECT_EQ(chain.Name(), "capture_chain");

  a->works = false;
  auto r = chain.Capture(Context(), kScreen);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.meta.Backend, "b");
  EXPECT_EQ(chain.Name(), "b");
  EXPECT_EQ(a->calls, 1);

  // B keeps working: A is not asked again.
  r = chain.Capture(Context(), kScreen);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 2);

  // B fails and A works again: A takes over.
  b->works = false;
  a->works = true;
  r = chain.Capture(Context(), kScreen);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.meta.Backend, "a");
  EXPECT_EQ(chain.Name(), "a");
}

TEST(CaptureChain, TheFailedMemberGetsASecondCallAtItsPlace) {
  // A member that fails its next call once when told to.
  struct Flaky : Capturer {
    int calls = 0;
    bool fail_next = false;
    std::vector<std::string> Capabilities() override { return {}; }
    CaptureResult Capture(const Context&, const Rect&) override {
      ++calls;
      if (std::exchange(fail_next, false)) return {nullptr, {}, Error("once")};
      return {std::make_shared<RGBAImage>(Rect{0, 0, 1, 1}), {"flaky", "m"}, {}};
    }
    std::string Name() override { return "flaky"; }
    void Reset() override {}
  };
  auto a = std::make_shared<Member>("a", std::vector<std::string>{});
  auto flaky = std::make_shared<Flaky>();
  CaptureChain chain({a, flaky});
  a->works = false;
  ASSERT_TRUE(chain.Capture(Context(), kScreen).err.ok());
  EXPECT_EQ(chain.Name(), "flaky");

  // The active member fails; the earlier member still fails; the failed one works at its place
  // and stays active, and nothing of its first failure reaches the caller.
  flaky->fail_next = true;
  flaky->calls = 0;
  a->calls = 0;
  auto r = chain.Capture(Context(), kScreen);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(flaky->calls, 2);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(chain.Name(), "flaky");
}

TEST(CaptureChain, AllFailingReturnsTheLastMembersErrorWrapped) {
  auto a = std::make_shared<Member>("a", std::vector<std::string>{});
  auto b = std::make_shared<Member>("windows_compose", std::vector<std::string>{});
  a->works = false;
  b->works = false;
  b->err = Error("all capture paths failed: [x]");
  CaptureChain chain({a, b});
  auto r = chain.Capture(Context(), kScreen);
  EXPECT_EQ(r.err.Message(), "windows_compose: all capture paths failed: [x]");
  EXPECT_TRUE(Is(r.err, b->err));
  EXPECT_EQ(r.meta, CaptureMeta{});
  EXPECT_FALSE(r.image);
  EXPECT_EQ(r.Kind(), CaptureKind::kTemporaryFailure);
  EXPECT_EQ(chain.Name(), "capture_chain");

  CaptureChain empty({});
  r = empty.Capture(Context(), kScreen);
  EXPECT_EQ(r.err.Message(), "no capture backends");
  EXPECT_EQ(empty.Name(), "capture_chain");
}

TEST(CaptureChain, CapabilitiesAndReset) {
  auto dxgi = std::make_shared<Member>(
      "dxgi", std::vector<std::string>{"dxgi", "full_frame", "multi_monitor"});
  auto compose = std::make_shared<ComposeCapturer>(DefaultGdiCapture());
  CaptureChain chain({dxgi, compose});
  EXPECT_EQ(chain.Capabilities(),
            (std::vector<std::string>{"dxgi", "full_frame", "multi_monitor", "windows_compose",
                                      "jpeg", "full_frame", "multi_monitor", "rdp_safe_fallback"}));

  auto a = std::make_shared<Member>("a", std::vector<std::string>{});
  auto b = std::make_shared<Member>("b", std::vector<std::string>{});
  auto c = std::make_shared<Member>("c", std::vector<std::string>{});
  CaptureChain ch({a, b, c});
  a->works = false;
  b->works = false;
  ASSERT_TRUE(ch.Capture(Context(), kScreen).err.ok());  // c active
  EXPECT_EQ(ch.Name(), "c");
  ch.Reset();
  EXPECT_EQ(ch.Name(), "capture_chain");
  EXPECT_EQ(a->resets + b->resets + c->resets, 3);
}

// A temporary failure is tried again at the next capture; a permanent one passes the member over
// until Reset, and a chain whose every member failed permanently says so itself.
TEST(CaptureChain, PermanentFailurePassesTheMemberOverUntilReset) {
  auto a = std::make_shared<Member>("a", std::vector<std::string>{});
  auto b = std::make_shared<Member>("b", std::vector<std::string>{});
  CaptureChain chain({a, b});
  a->works = false;
  auto r = chain.Capture(Context(), kScreen);
  ASSERT_EQ(r.Kind(), CaptureKind::kPicture);
  b->works = false;
  r = chain.Capture(Context(), kScreen);
  EXPECT_EQ(r.Kind(), CaptureKind::kTemporaryFailure);
  EXPECT_EQ(a->calls, 2) << "a temporary failure is tried again";

  a->permanent = true;
  b->works = true;
  r = chain.Capture(Context(), kScreen);
  ASSERT_EQ(r.Kind(), CaptureKind::kPicture);
  EXPECT_EQ(a->calls, 3);
  a->works = true;  // would work now, but is passed over until Reset
  b->works = false;
  r = chain.Capture(Context(), kScreen);
  EXPECT_EQ(r.Kind(), CaptureKind::kTemporaryFailure);
  EXPECT_EQ(r.err.Message(), "b: broken");
  EXPECT_EQ(a->calls, 3);

  b->permanent = true;
  r = chain.Capture(Context(), kScreen);
  EXPECT_EQ(r.Kind(), CaptureKind::kPermanentFailure);
  r = chain.Capture(Context(), kScreen);
  EXPECT_EQ(r.Kind(), CaptureKind::kPermanentFailure);
  EXPECT_EQ(a->calls, 3);

  chain.Reset();
  r = chain.Capture(Context(), kScreen);
  EXPECT_EQ(r.Kind(), CaptureKind::kPicture);
  EXPECT_EQ(r.meta.Backend, "a");
  EXPECT_EQ(a->calls, 4);
}

TEST(CaptureChain, ConcurrentCapturesKeepOneActiveMember) {
  auto a = std::make_shared<Member>("a", std::vector<std::string>{});
  auto b = std::make_shared<Member>("b", std::vector<std::string>{});
  CaptureChain chain({a, b});
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; i < 2000; ++i) a->works = (i % 3) != 0;
    stop = true;
  });
  std::vector<std::thread> streams;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    streams.emplace_back([&] {
      while (!stop) {
        auto r = chain.Capture(Context(), kScreen);
        if (!r.err.ok()) ++failures;
        auto name = chain.Name();
        if (name != "a" && name != "b" && name != "capture_chain") ++failures;
      }
    });
  }
  flipper.join();
  for (auto& s : streams) s.join();
  EXPECT_EQ(failures, 0);  // b always works, so no capture fails
}

TEST(ScreenshotCapturer, RejectsEmptyBoundsAndBlackScreens) {
  platform::FakeGdi gdi;
  ScreenshotCapturer shot(gdi);
  auto r = shot.Capture(Context(), Rect{0, 0, 0, 10});
  EXPECT_EQ(r.err.Message(), "empty capture bounds");
  EXPECT_EQ(r.meta.Mode, "dxgi_screenshot");

  r = shot.Capture(Context(), Rect{0, 0, 64, 64});  // the fake screen is black
  EXPECT_EQ(r.err.Message(), "DXGI produced an empty or black frame");
  EXPECT_EQ(r.meta.Mode, "dxgi_unavailable");
  EXPECT_EQ(r.meta.Backend, "dxgi_screenshot");

  gdi.screen = platform::FakeGdi::Solid(10, 200, 30);
  gdi.TakeCalls();
  r = shot.Capture(Context(), Rect{5, 6, 69, 70});
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.meta.Mode, "dxgi_screenshot");
  EXPECT_EQ(r.image->Bounds(), (Rect{0, 0, 64, 64}));
  EXPECT_EQ(gdi.TakeCalls(), (std::vector<std::string>{"dc:65552 5,6 64x64"}));

  gdi.failing.insert("dc:65552");
  r = shot.Capture(Context(), Rect{0, 0, 8, 8});
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.meta.Mode, "dxgi_unavailable");
}

TEST(ScreenshotCapturer, UnusableAtNinetyEightPercentBlackSamples) {
  // 80 × 80 samples every 10 pixels: 64 samples; 63 black is 98 %, 62 black is 96 %.
  auto make = [](int lit) {
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, 80, 80});
    for (int i = 0; i < lit; ++i) {
      std::uint8_t* p = img->Row((i / 8) * 10) + (i % 8) * 10 * 4;
      p[0] = p[1] = p[2] = 6;
    }
    return img;
  };
  EXPECT_TRUE(screenshotFrameUnusable(nullptr));
  EXPECT_TRUE(screenshotFrameUnusable(make(0).get()));
  EXPECT_TRUE(screenshotFrameUnusable(make(1).get()));
  EXPECT_FALSE(screenshotFrameUnusable(make(2).get()));
}

// Told it may, the compose capturer gives the screen's lent BGRX pixels (the same colours as the
// copy); never otherwise, and the copy when the platform lends nothing.
TEST(ComposeCapturer, LendsTheScreenInBGRXOnlyWhenToldAndCopiesWhenNothingIsLent) {
  platform::FakeGdi gdi;
  platform::FakeDesktops desktops;
  GdiCapture ctx(gdi, desktops);
  gdi.screen = [](int x0, int y0, const platform::PixelTarget& out) {
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        std::uint8_t* p = out.Row(y) + x * 4;
        p[0] = std::uint8_t(x0 + x), p[1] = std::uint8_t(y0 + y), p[2] = std::uint8_t(x * y);
        p[3] = 255;
      }
    return Error();
  };
  gdi.lend = true;
  ComposeCapturer plain(ctx), lending(ctx, true);
  const Rect b{5, 6, 5 + 33, 6 + 20};
  auto copy = plain.Capture(Context(), b);
  ASSERT_TRUE(copy.err.ok());
  EXPECT_EQ(copy.image->Layout(), PixelLayout::kRGBA);
  EXPECT_EQ(gdi.TakeCalls(), (std::vector<std::string>{"dc:0 5,6 33x20"}));

  auto lent = lending.Capture(Context(), b);
  ASSERT_TRUE(lent.err.ok());
  EXPECT_EQ(lent.image->Layout(), PixelLayout::kBGRX);
  EXPECT_EQ(lent.meta, (CaptureMeta{"windows_compose", "GetDC/BitBlt"}));
  EXPECT_EQ(gdi.TakeCalls(), (std::vector<std::string>{"lend:0 5,6 33x20"}));
  EXPECT_EQ(testing::PixelBytes(*InRGBA(lent.image)), testing::PixelBytes(*copy.image));

  gdi.lend = false;
  auto fallback = lending.Capture(Context(), b);
  ASSERT_TRUE(fallback.err.ok());
  EXPECT_EQ(fallback.image->Layout(), PixelLayout::kRGBA);
  EXPECT_EQ(gdi.TakeCalls(), (std::vector<std::string>{"dc:0 5,6 33x20"}));
  EXPECT_EQ(testing::PixelBytes(*fallback.image), testing::PixelBytes(*copy.image));
}

TEST(ComposeCapturer, RecordNamesTheLastSuccessfulPath) {
  platform::FakeGdi gdi;
  platform::FakeDesktops desktops;
  GdiCapture ctx(gdi, desktops);
  ComposeCapturer compose(ctx);
  gdi.screen = platform::FakeGdi::Solid(1, 2, 3);
  auto r = compose.Capture(Context(), Rect{0, 0, 10, 10});
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.meta, (CaptureMeta{"windows_compose", "GetDC/BitBlt"}));

  // Every path fails: the record still names the last success.
  gdi.screen = platform::FakeGdi::Failing("dead");
  gdi.desktop = 0;
  gdi.metrics.clear();
  r = compose.Capture(Context(), Rect{0, 0, 10, 10});
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.meta.Mode, "GetDC/BitBlt");
  compose.Reset();
  r = compose.Capture(Context(), Rect{0, 0, 10, 10});
  EXPECT_EQ(r.meta.Mode, "windows_compose");
}

}  // namespace
}  // namespace qel::screen
