// The mirror loop over scripted desktops, duplication and composed capture.
#include "screen/capture/mirror.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_duplication.h"
#include "platform/process.h"
#include "platform/shm.h"

namespace qel::screen {
namespace {

std::array<int, 4> PixelAt(const RGBAImage& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

class FakeCompose final : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {}; }
  CaptureResult Capture(const Context&, const Rect& b) override {
    ++calls;
    if (err) return {nullptr, {}, err};
    if (bgrx) {  // lent pixels B = y, G = x, R = value and a meaningless fourth byte
      int stride = b.Width() * 4 + 12;
      auto mem = std::make_shared<std::vector<std::uint8_t>>(std::size_t(stride) * b.Height());
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
          std::uint8_t* p = mem->data() + std::ptrdiff_t(y) * stride + x * 4;
          p[0] = std::uint8_t(y), p[1] = std::uint8_t(x), p[2] = value, p[3] = std::uint8_t(x * 7);
        }
      auto img = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()}, stride, mem->data(),
                                             mem->size(), mem, PixelLayout::kBGRX);
      return {img, {"windows_compose", "compose"}, {}};
    }
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()});
    for (std::size_t i = 0; i < img->PixLen(); i += 4) img->Pix()[i] = value;
    return {img, {"windows_compose", "compose"}, {}};
  }
  std::string Name() override { return "windows_compose"; }
  void Reset() override {}
  std::atomic<int> calls{0};
  std::atomic<std::uint8_t> value{77};
  std::atomic<bool> bgrx{false};
  Error err;
};

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    std::string base = "Local\\QEL.Test.Loop." + std::to_string(platform::CurrentProcessId()) +
                       "." + std::to_string(n++);
    deps.names = {base + ".Info", base + ".Pixels", base + ".Ready"};
    deps.desktops = &inputs;
    deps.dup = &dup;
    deps.compose = &compose;
    deps.displays = &displays;
    deps.tick = 1ms;
    dup.state().outputs = {{0, 0, 16, 8}};
    displays.monitors = {{0, 0, 32, 16}, {32, 4, 64, 20}};
    desks.openable = {"Default", "Winlogon", "default"};
  }
  void TearDown() override { Stop(); }
  // Turns on one of the duplication's roads, then starts the mirror with its first frame.
  Result<LatestFrame> StartOnRoad(bool platform::FakeDuplication::State::*road) {
    {
      std::lock_guard lk(dup.state().mu);
      if (road) dup.state().*road = true;  // none: whole frames copied
    }
    dup.PushFrame(200, 10, 30);
    Start();
    return WaitGeneration(1);
  }
  void Start() {
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner = std::thread([this, c = c] {
      result = RunMirror(c, deps);
      done = true;
    });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (runner.joinable()) runner.join();
  }
  // Waits (at most 5 s) until the bus has published at least gen pictures.
  Result<LatestFrame> WaitGeneration(std::uint64_t gen) {
    for (int i = 0; i < 500; ++i) {
      auto r = FrameReader::Open(deps.names);
      if (r && (*r)->generation() >= gen) {
        auto f = (*r)->latest();
        if (f) return f;
      }
      std::this_thread::sleep_for(10ms);
    }
    return Unexpected(Error("not published"));
  }

  platform::FakeDesktops desks;
  InputDesktops inputs{desks};
  platform::FakeDuplication dup;
  platform::FakeDisplays displays;
  FakeCompose compose;
  MirrorDeps deps;
  std::thread runner;
  CancelFunc cancel_;
  std::atomic<bool> done{false};
  std::uint32_t Flags() {
    auto h = platform::SharedMemory::Open(deps.names.info, true);
    if (!h) return 0xffffffff;
    std::uint32_t f;
    std::memcpy(&f, (*h)->Data() + offFlags, 4);
    return f;
  }
  std::int32_t Published() {
    auto h = platform::SharedMemory::Open(deps.names.info, true);
    if (!h) return -2;
    std::int32_t v;
    std::memcpy(&v, (*h)->Data() + offPublished, 4);
    return v;
  }
  void OnTake(std::function<void()> fn) {
    std::lock_guard lk(dup.state().mu);
    dup.state().on_take = std::move(fn);
  }
  // Waits (at most 5 s) until the duplication has handed out every frame pushed.
  bool Taken() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(dup.state().mu);
        if (dup.state().frames.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Duplications() {
    std::lock_guard lk(dup.state().mu);
    return dup.state().duplications_created;
  }
  Error result;
};

TEST_F(Mirror, SecureDesktopWithoutDuplicationPublishesComposedPicture) {
  {
    std::lock_guard lk(desks.mu);
    desks.input_name = "Winlogon";
  }
  dup.state().create_error = Error("no device");
  Start();
  auto f = WaitGeneration(1);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->meta.DamageFull);
  EXPECT_TRUE(f->meta.Damage.empty());
  EXPECT_EQ(Flags(), kFlagFull | kFlagSecure);
  EXPECT_EQ(f->image->Bounds(), (Rect{0, 0, 64, 20}));  // the union of the displays
  EXPECT_EQ(f->image->Pix()[0], 77);
  Stop();
  EXPECT_FALSE(result);
}

// A composed picture has no damage: the same picture again is not committed, so readers see a
// still secure desktop as unchanged.
TEST_F(Mirror, ComposedPictureIsCommittedOnlyWhenItChanged) {
  {
    std::lock_guard lk(desks.mu);
    desks.input_name = "Winlogon";
  }
  dup.state().create_error = Error("no device");
  Start();
  ASSERT_TRUE(WaitGeneration(1));
  int calls = compose.calls;
  for (int i = 0; i < 500 && compose.calls < calls + 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(compose.calls, calls + 20);
  auto r = FrameReader::Open(deps.names);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->generation(), 1u);
  EXPECT_TRUE((*r)->fresh(1s));  // the heartbeat goes on
  compose.value = 78;
  auto f = WaitGeneration(2);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->image->Pix()[0], 78);
  EXPECT_TRUE(f->meta.DamageFull);
}

TEST_F(Mirror, ThirtyMissesEndTheRunWithTheLastError) {
  dup.state().create_error = Error("no device");
  Start();
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  EXPECT_TRUE(Is(result, errMirrorLost)) << result.Message();
  EXPECT_EQ(compose.calls, 0);  // not a secure desktop
}

TEST_F(Mirror, FollowsTheInputDesktopAndMarksSecurePictures) {
  dup.PushFrame(200, 0, 0);
  Start();
  auto a = WaitGeneration(1);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->image->Pix()[0], 200);
  EXPECT_EQ(Flags(), kFlagFull);
  {
    std::lock_guard lk(desks.mu);
    desks.input_name = "default";  // only the case differs: no re-attach
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Duplications(), 1);
  {
    std::lock_guard lk(desks.mu);
    desks.input_name = "Winlogon";
  }
  for (int i = 0; i < 500 && Duplications() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Duplications(), 2);
  dup.PushFrame(0, 0, 200);
  // The switch may first publish the same picture again under the secure mark.
  auto b = WaitGeneration(2);
  for (std::uint64_t gen = 3; b && b->image->Pix()[2] != 200 && gen < 5; ++gen) {
    b->image.reset();
    b = WaitGeneration(gen);
  }
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->image->Pix()[2], 200);
  EXPECT_TRUE(b->meta.DamageFull);  // the first picture of a new duplication
  EXPECT_EQ(Flags(), kFlagFull | kFlagSecure);
  a->image.reset();
  b->image.reset();
  Stop();
  auto hdr = platform::SharedMemory::Open(deps.names.info, true);
  ASSERT_FALSE(hdr);  // the writer removed its objects when it ended
}

// A switch to the secure desktop and back is marked on the bus even when no pixel changes: the
// same picture goes out again under the new mark, without damage.
TEST_F(Mirror, TheSecureMarkFollowsASwitchThatChangesNoPixel) {
  dup.PushFrame(200, 0, 0);
  Start();
  auto a = WaitGeneration(1);
  ASSERT_TRUE(a) << a.error().Message();
  a->image.reset();
  ASSERT_EQ(Flags(), kFlagFull);
  auto waitFlags = [&](std::uint32_t want) {
    for (int i = 0; i < 500 && Flags() != want; ++i) std::this_thread::sleep_for(10ms);
    return Flags();
  };
  {
    std::lock_guard lk(desks.mu);
    desks.input_name = "Winlogon";
  }
  EXPECT_EQ(waitFlags(kFlagSecure), kFlagSecure);
  auto b = WaitGeneration(2);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->image->Pix()[0], 200);
  EXPECT_TRUE(b->meta.Damage.empty());
  b->image.reset();
  {
    std::lock_guard lk(desks.mu);
    desks.input_name = "Default";
  }
  EXPECT_EQ(waitFlags(0), 0u);
}

// A duplication that lends its frames has them converted straight into the bus: readers get
// the RGBA (opaque) of each frame.
TEST_F(Mirror, LentDuplicationFramesAreConvertedIntoTheBus) {
  auto a = StartOnRoad(&platform::FakeDuplication::State::lend);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->image->Bounds(), (Rect{0, 0, 16, 8}));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(PixelAt(*a->image, x, y), (std::array<int, 4>{200, 10, 30, 255}));
  a->image.reset();
  dup.PushFrame(1, 2, 3);
  auto b = WaitGeneration(2);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(PixelAt(*b->image, 0, 0), (std::array<int, 4>{1, 2, 3, 255}));
  std::lock_guard lk(dup.state().mu);
  EXPECT_EQ(dup.state().lent, 2);
}

// A duplication that copies parts of frames has only what each picture needs read into the bus:
// the first frame whole, then the changed rectangles over the published picture (readers get
// both, with the damage), and a change over most of the output whole again.
// A bus slot that never held a picture is written whole: its pages are made in one call before
// the duplication copies into it, not one fault at a time during the copy. The first picture and
// the first change each go into such a slot; the change after them into a slot that has its
// pages already.
TEST_F(Mirror, AFreshSlotHasItsPagesBeforeTheDuplicationCopiesIntoIt) {
  dup.state().outputs = {{0, 0, 256, 64}};  // 64 KiB a slot: whole pages on any page size to that
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = 256 * 64 * 4 / page;
  std::vector<std::size_t> resident;  // of the target's pages, at each copy
  dup.state().before_copy = [&](const platform::PixelTarget& t) {
    std::vector<unsigned char> in(pages);
    ASSERT_EQ(mincore(t.pix, pages * page, in.data()), 0);
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    resident.push_back(n);
  };
  auto a = StartOnRoad(&platform::FakeDuplication::State::rects);
  ASSERT_TRUE(a) << a.error().Message();
  a->image.reset();
  dup.PushChange(1, 2, 3, {{0, 0, 256, 40}});  // most of the picture: copied whole
  ASSERT_TRUE(WaitGeneration(2));
  {
    std::lock_guard lk(dup.state().mu);
    EXPECT_EQ(resident, (std::vector<std::size_t>{pages, pages}));
  }
  // The first change also had the third slot made, in the background, for the next one.
  auto view = platform::SharedMemory::Open(deps.names.pixels, true);
  ASSERT_TRUE(view) << view.error().Message();
  const std::uint8_t* third = (*view)->Data() + 2 * pages * page;
  auto held = [&] {
    std::vector<unsigned char> in(pages);
    if (mincore(const_cast<std::uint8_t*>(third), pages * page, in.data()) != 0)
      return std::size_t{0};
    return static_cast<std::size_t>(
        std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
  };
  for (int i = 0; i < 500 && held() < pages; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held(), pages);
}

// The slot for a change is taken when the change is known: a picture given back while the
// mirror waited frees a slot that already has its pages, which then wins over the never-used one.
TEST_F(Mirror, AChangeTakesTheSlotAReaderGaveBackWhileTheMirrorWaited) {
  auto a = StartOnRoad(&platform::FakeDuplication::State::rects);
  ASSERT_TRUE(a) << a.error().Message();
  dup.PushChange(1, 2, 3, {{0, 0, 4, 4}});
  auto b = WaitGeneration(2);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(Published(), 1);  // the first picture's slot 0 is still lent
  OnTake([&] { a->image.reset(); });
  dup.PushChange(4, 5, 6, {{4, 0, 8, 4}});
  auto c = WaitGeneration(3);
  ASSERT_TRUE(c) << c.error().Message();
  OnTake(nullptr);
  EXPECT_EQ(Published(), 0);
  EXPECT_EQ(PixelAt(*c->image, 1, 1), (std::array<int, 4>{1, 2, 3, 255}));
  EXPECT_EQ(PixelAt(*c->image, 5, 1), (std::array<int, 4>{4, 5, 6, 255}));
  EXPECT_EQ(PixelAt(*c->image, 9, 1), (std::array<int, 4>{200, 10, 30, 255}));
}

class MirrorRoads : public Mirror,
                    public ::testing::WithParamInterface<bool platform::FakeDuplication::State::*> {
};

// A change that finds every slot lent or published is held, and is published once a reader
// gives a slot back, with no further change of the screen.
TEST_P(MirrorRoads, AChangeWithNoFreeSlotIsPublishedOnceASlotIsFree) {
  auto a = StartOnRoad(GetParam());
  ASSERT_TRUE(a) << a.error().Message();
  dup.PushChange(1, 2, 3, {{0, 0, 4, 4}});
  auto b = WaitGeneration(2);
  ASSERT_TRUE(b) << b.error().Message();
  dup.PushChange(4, 5, 6, {{4, 0, 8, 4}});
  auto c = WaitGeneration(3);
  ASSERT_TRUE(c) << c.error().Message();
  dup.PushChange(7, 8, 9, {{8, 0, 12, 4}});  // all three slots are held
  ASSERT_TRUE(Taken());
  a->image.reset();
  auto d = WaitGeneration(4);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->meta.DamageFull);
  EXPECT_EQ(PixelAt(*d->image, 9, 1), (std::array<int, 4>{7, 8, 9, 255}));
  EXPECT_EQ(PixelAt(*d->image, 5, 1), (std::array<int, 4>{4, 5, 6, 255}));
  EXPECT_EQ(PixelAt(*d->image, 1, 1), (std::array<int, 4>{1, 2, 3, 255}));
  EXPECT_EQ(PixelAt(*d->image, 1, 6), (std::array<int, 4>{200, 10, 30, 255}));
  b.value().image.reset();
  dup.PushChange(10, 11, 12, {{12, 0, 16, 4}});
  auto e = WaitGeneration(5);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(PixelAt(*e->image, 13, 1), (std::array<int, 4>{10, 11, 12, 255}));
  EXPECT_EQ(PixelAt(*e->image, 9, 1), (std::array<int, 4>{7, 8, 9, 255}));
}

INSTANTIATE_TEST_SUITE_P(Roads, MirrorRoads,
                         ::testing::Values(&platform::FakeDuplication::State::rects,
                                           &platform::FakeDuplication::State::lend, nullptr),
                         [](const auto& info) -> std::string {
                           if (info.param == &platform::FakeDuplication::State::rects)
                             return "Rects";
                           return info.param ? "Lend" : "Copy";
                         });

TEST_F(Mirror, DuplicationFramesAreReadIntoTheBusOnlyWhereTheyChanged) {
  auto a = StartOnRoad(&platform::FakeDuplication::State::rects);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->meta.DamageFull);
  a->image.reset();
  const platform::Rect change{2, 1, 6, 3};
  dup.PushChange(1, 2, 3, {change});
  auto b = WaitGeneration(2);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_FALSE(b->meta.DamageFull);
  EXPECT_EQ(b->meta.Damage, (std::vector<Rect>{{2, 1, 6, 3}}));
  ASSERT_EQ(b->image->Bounds(), (Rect{0, 0, 16, 8}));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      bool in = x >= 2 && x < 6 && y >= 1 && y < 3;
      ASSERT_EQ(PixelAt(*b->image, x, y),
                in ? (std::array<int, 4>{1, 2, 3, 255}) : (std::array<int, 4>{200, 10, 30, 255}))
          << x << "," << y;
    }
  b->image.reset();
  dup.PushChange(9, 8, 7, {{0, 0, 16, 6}});
  auto c = WaitGeneration(3);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->meta.Damage, (std::vector<Rect>{{0, 0, 16, 6}}));
  EXPECT_EQ(c->image->Row(5)[15 * 4], 9);
  EXPECT_EQ(c->image->Row(6)[0], 200);
  EXPECT_EQ(c->image->Row(7)[15 * 4], 200);
  std::lock_guard lk(dup.state().mu);
  EXPECT_EQ(dup.state().copied,
            (std::vector<platform::Rect>{{0, 0, 16, 8}, change, {0, 0, 16, 8}}));
  EXPECT_EQ(dup.state().lent, 0);
}

// A BGRX composed picture is converted straight into the bus: readers get its RGBA, opaque, and
// the same picture again is still not committed.
TEST_F(Mirror, ComposedBGRXPictureIsConvertedIntoTheBusOnceAndCommittedOnlyWhenItChanged) {
  {
    std::lock_guard lk(desks.mu);
    desks.input_name = "Winlogon";
  }
  dup.state().create_error = Error("no device");
  compose.bgrx = true;
  Start();
  auto f = WaitGeneration(1);
  ASSERT_TRUE(f) << f.error().Message();
  const RGBAImage& m = *f->image;
  ASSERT_EQ(m.Bounds(), (Rect{0, 0, 64, 20}));
  EXPECT_EQ(m.Layout(), PixelLayout::kRGBA);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(PixelAt(m, x, y), (std::array<int, 4>{77, x, y, 255})) << x << "," << y;
  f->image.reset();  // the slot goes back
  int calls = compose.calls;
  for (int i = 0; i < 500 && compose.calls < calls + 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(compose.calls, calls + 20);
  auto r = FrameReader::Open(deps.names);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->generation(), 1u);
  compose.value = 78;
  f = WaitGeneration(2);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->image->Pix()[0], 78);
  EXPECT_EQ(f->image->Pix()[3], 255);
}

}  // namespace
}  // namespace qel::screen
