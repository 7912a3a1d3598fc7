// The injector against the recording platform: the click stabiliser, the mouse delivery chain,
// key records, modifier tracking and the release of what a lost viewer left pressed.
#include "screen/input/inject.h"
#include "base/textwriter.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_input.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

using platform::InputRecord;

InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  InputRecord r;
  r.type = platform::kInputKeyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags;
  return r;
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags, std::uint32_t data = 0) {
  InputRecord r;
  r.dx = dx;
  r.dy = dy;
  r.flags = flags;
  r.mouse_data = data;
  return r;
}

TEST(ClickStabiliser, Table) {
  const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  struct step {
    int x, y;
    std::uint8_t buttons, action;
    int ms;  // since t0
    snapResult want;
  };
  struct tcase {
    const char* name;
    int box;
    std::vector<step> steps;
  };
  const std::vector<tcase> cases = {
      {"double click lands on the first press",
       4,
       {{100, 100, 1, MouseDown, 0, {100, 100, false, false}},
        {101, 100, 1, MouseUp, 50, {100, 100, false, false}},
        {102, 101, 1, MouseDown, 200, {100, 100, true, false}},
        {102, 101, 1, MouseUp, 250, {102, 101, false, false}}}},
      {"third quick press is a single click again",
       4,
       {{10, 10, 1, MouseDown, 0, {10, 10, false, false}},
        {10, 10, 1, MouseUp, 10, {10, 10, false, false}},
        {10, 10, 1, MouseDown, 20, {10, 10, true, false}},
        {10, 10, 1, MouseUp, 30, {10, 10, false, false}},
        {11, 10, 1, MouseDown, 40, {11, 10, false, false}}}},
      {"second press after the double-click time",
       4,
       {{10, 10, 1, MouseDown, 0, {10, 10, false, false}},
        {10, 10, 1, MouseUp, 10, {10, 10, false, false}},
        {10, 10, 1, MouseDown, 501, {10, 10, false, false}}}},
      {"second press of another button",
       4,
       {{10, 10, 1, MouseDown, 0, {10, 10, false, false}},
        {10, 10, 1, MouseUp, 10, {10, 10, false, false}},
        {10, 10, 2, MouseDown, 20, {10, 10, false, false}}}},
      {"box 4: up 2 px away snaps, 3 px does not",
       4,
       {{50, 50, 1, MouseDown, 0, {50, 50, false, false}},
        {52, 50, 1, MouseUp, 5, {50, 50, false, false}},
        {50, 50, 1, MouseDown, 1000, {50, 50, false, false}},
        {53, 50, 1, MouseUp, 1005, {53, 50, false, false}}}},
      {"box 2 counts as 4",
       2,
       {{50, 50, 1, MouseDown, 0, {50, 50, false, false}},
        {50, 52, 1, MouseUp, 5, {50, 50, false, false}}}},
      {"box 8: 4 px snaps, 5 px does not",
       8,
       {{50, 50, 1, MouseDown, 0, {50, 50, false, false}},
        {54, 54, 1, MouseUp, 5, {50, 50, false, false}},
        {50, 50, 1, MouseDown, 1000, {50, 50, false, false}},
        {55, 50, 1, MouseUp, 1005, {55, 50, false, false}}}},
      {"repeated press and stray release are skipped",
       4,
       {{5, 5, 1, MouseUp, 0, {5, 5, false, true}},
        {5, 5, 1, MouseDown, 1, {5, 5, false, false}},
        {9, 9, 1, MouseDown, 2, {9, 9, false, true}},
        {5, 5, 2, MouseUp, 3, {5, 5, false, true}},
        {5, 5, 0, MouseDown, 4, {5, 5, false, true}}}},
      {"jitter while held stays on the press until the double-click time",
       4,
       {{200, 200, 1, MouseDown, 0, {200, 200, false, false}},
        {201, 202, 0, MouseMove, 100, {200, 200, false, false}},
        {201, 202, 0, MouseMove, 600, {201, 202, false, false}},
        {210, 200, 0, MouseMove, 100, {210, 200, false, false}}}},
      {"moves without a held button and wheels go where they are",
       4,
       {{200, 200, 1, MouseDown, 0, {200, 200, false, false}},
        {200, 200, 1, MouseUp, 10, {200, 200, false, false}},
        {201, 201, 0, MouseMove, 20, {201, 201, false, false}},
        {201, 201, 0, MouseWheel, 30, {201, 201, false, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mouseClickState st;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      SCOPED_TRACE(i);
      auto got =
          snapAndNote(st, s.x, s.y, s.buttons, s.action, t0 + std::chrono::milliseconds(s.ms),
                      defaultDoubleClick, c.box, c.box);
      EXPECT_EQ(got, s.want);
    }
  }
}

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input.window_at = [](platform::Point) -> platform::WindowHandle { return 0x50; };
    input.client_origin[0x50] = {100, 200};
    input.foreground = 0x50;
  }
  std::vector<platform::FakeInput::Posted> Posted() {
    std::lock_guard lk(input.mu);
    return input.posted;
  }
  std::vector<std::vector<InputRecord>> Sends() {
    std::lock_guard lk(input.mu);
    return input.sends;
  }

  platform::FakeInput input;
  platform::FakeDesktops desktops;
  InputDesktops inputDesk{desktops};
  FakeClock clock;
  std::shared_ptr<TextWriter> logs = std::make_shared<TextWriter>();
  Injector inj{input, desktops, inputDesk, clock, Logger(logs)};
};

TEST_F(InjectorTest, PlacedCursorSendsButtonsAtTheCursorAndMovesAbsolute) {
  inj.InjectMouse(960, 540, 0, MouseMove, 0, 0);
  inj.InjectMouse(960, 540, 1, MouseDown, 0, 0);
  inj.InjectMouse(960, 540, 1, MouseUp, 0, 0);
  auto s = Sends();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], std::vector{mouse(32767, 32767, 0xC001)});
  EXPECT_EQ(s[1], std::vector{mouse(0, 0, platform::kMouseLeftDown)});
  EXPECT_EQ(s[2], std::vector{mouse(0, 0, platform::kMouseLeftUp)});
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(logs->Count("screen input: inject ok"), 1);
  std::lock_guard lk(input.mu);
  EXPECT_EQ(input.blocks, std::vector<bool>{false});
}

TEST_F(InjectorTest, UnplacedCursorDoubleClickReachesTheWindowAsOne) {
  {
    std::lock_guard lk(input.mu);
    input.pinned = platform::Point{0, 0};  // the cursor will not move
  }
  inj.InjectMouse(300, 400, 1, MouseDown, 0, 0);
  clock.Advance(std::chrono::milliseconds(40));
  inj.InjectMouse(301, 401, 1, MouseUp, 0, 0);
  clock.Advance(std::chrono::milliseconds(100));
  inj.InjectMouse(302, 399, 1, MouseDown, 0, 0);
  clock.Advance(std::chrono::milliseconds(40));
  inj.InjectMouse(302, 399, 1, MouseUp, 0, 0);

  std::int64_t first = (200 << 16) | 200;  // client point of (300, 400)
  std::int64_t later = (199 << 16) | 202;
  auto p = Posted();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (platform::FakeInput::Posted{0x50, platform::kWmLButtonDown, 1, first}));
  EXPECT_EQ(p[1], (platform::FakeInput::Posted{0x50, platform::kWmLButtonUp, 0, first}));
  EXPECT_EQ(p[2], (platform::FakeInput::Posted{0x50, platform::kWmLButtonDblClk, 1, first}));
  EXPECT_EQ(p[3], (platform::FakeInput::Posted{0x50, platform::kWmLButtonUp, 0, later}));
  // The presses carry their absolute position in the record itself.
  auto s = Sends();
  ASSERT_EQ(s.size(), 4u);
  auto ax = std::int32_t(300 * 65535 / 1920), ay = std::int32_t(400 * 65535 / 1080);
  EXPECT_EQ(s[0], std::vector{mouse(ax, ay, 0xC000 | platform::kMouseMove | 0x2)});
  EXPECT_EQ(s[2], std::vector{mouse(ax, ay, 0xC000 | platform::kMouseMove | 0x2)});
}

TEST_F(InjectorTest, VirtualDesktopRefusedFallsBackToPrimaryCoordinates) {
  {
    std::lock_guard lk(input.mu);
    input.refuse_coords = 0xC000;
    input.metrics[78] = 3840;
  }
  inj.InjectMouse(1920, 0, 0, MouseMove, 0, 0);
  auto s = Sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], std::vector{mouse(32767, 0, 0xC001)});
  EXPECT_EQ(s[1], std::vector{mouse(65535, 0, 0x8001)});  // clamped on the primary screen
  EXPECT_TRUE(Posted().empty());
}

TEST_F(InjectorTest, EveryQueueSendFailingUsesTheOlderCallWhenPlaced) {
  {
    std::lock_guard lk(input.mu);
    input.accept = {0, 0, 0, 0};
  }
  inj.InjectMouse(10, 10, 2, MouseDown, 0, 0);
  inj.InjectMouse(10, 10, 0, MouseWheel, -1, 2);
  std::lock_guard lk(input.mu);
  EXPECT_EQ(input.legacy, (std::vector<platform::FakeInput::Legacy>{
                              {platform::kMouseRightDown, 0, 0, 0},
                              {platform::kMouseWheel, 0, 0, static_cast<std::uint32_t>(-120)},
                              {platform::kMouseHWheel, 0, 0, 240}}));
  // Placed cursor but nothing sent: the window path runs too.
  ASSERT_EQ(input.posted.size(), 3u);
  EXPECT_EQ(input.posted[0].msg, platform::kWmRButtonDown);
  EXPECT_EQ(input.posted[1].msg, platform::kWmMouseWheel);
  EXPECT_EQ(input.posted[1].wparam, std::uint64_t(0xFF88) << 16);
  EXPECT_EQ(input.posted[1].lparam, (10 << 16) | 10);  // the screen point
  EXPECT_EQ(input.posted[2].msg, platform::kWmMouseHWheel);
}

TEST_F(InjectorTest, WheelWithUnplacedCursorSkipsTheQueue) {
  {
    std::lock_guard lk(input.mu);
    input.pinned = platform::Point{900, 900};
  }
  inj.InjectMouse(10, 20, 0, MouseWheel, 1, 0);
  EXPECT_TRUE(Sends().empty());
  auto p = Posted();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (platform::FakeInput::Posted{0x50, platform::kWmMouseWheel, 120u << 16,
                                               (20 << 16) | 10}));
}

TEST_F(InjectorTest, WindowPathRefusedOnSecureOrForeignDesktop) {
  struct tcase {
    std::string input_name;
    std::string thread_name;
    std::uint32_t set_thread_result;  // 170: the thread cannot leave its desktop
    bool posted;
  };
  for (const auto& c : std::vector<tcase>{{"Default", "default", 0, true},
                                          {"Default", "Other", 0, true},
                                          {"Winlogon", "Winlogon", 0, false},
                                          {"Default", "Other", 170, false}}) {
    SCOPED_TRACE(c.input_name + " from " + c.thread_name);
    {
      std::lock_guard lk(desktops.mu);
      desktops.input_name = c.input_name;
      desktops.thread_name = c.thread_name;
      desktops.set_thread_result = c.set_thread_result;
    }
    {
      std::lock_guard lk(input.mu);
      input.pinned = platform::Point{-50, -50};
      input.posted.clear();
    }
    inj.InjectMouse(10, 20, 0, MouseMove, 0, 0);
    EXPECT_EQ(!Posted().empty(), c.posted);
  }
}

TEST_F(InjectorTest, WheelRecords) {
  inj.InjectMouse(1, 1, 0, MouseWheel, 0, 0);
  inj.InjectMouse(1, 1, 0, MouseWheel, -2, 3);
  auto s = Sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], std::vector{mouse(0, 0, platform::kMouseWheel, 0)});
  EXPECT_EQ(s[1], (std::vector{mouse(0, 0, platform::kMouseWheel, static_cast<std::uint32_t>(-240)),
                               mouse(0, 0, platform::kMouseHWheel, 360)}));
}

TEST_F(InjectorTest, SkippedButtonEventsInjectNothing) {
  inj.InjectMouse(5, 5, 1, MouseUp, 0, 0);
  inj.InjectMouse(5, 5, 1, MouseDown, 0, 0);
  input.Clear();
  inj.InjectMouse(5, 5, 1, MouseDown, 0, 0);
  std::lock_guard lk(input.mu);
  EXPECT_TRUE(input.sends.empty());
  EXPECT_TRUE(input.set_cursor.empty());
  EXPECT_TRUE(input.posted.empty());
}

TEST_F(InjectorTest, KeyRecords) {
  {
    std::lock_guard lk(input.mu);
    input.scan_of = {{37, 0x4B}, {65, 0x1E}, {19, 0x45}, {13, 0x1C}};
  }
  struct tcase {
    std::uint8_t kind, flags;
    std::uint16_t vk, scan;
    InputRecord want;
  };
  const std::vector<tcase> cases = {
      {KeyKindVK, KeyFlagDown, 65, 0, key(65, 0x1E, 0x8)},
      {KeyKindVK, 0, 65, 0, key(65, 0x1E, 0x8 | 0x2)},
      {KeyKindVK, KeyFlagDown, 37, 0, key(37, 0x4B, 0x8 | 0x1)},  // arrows are extended
      {KeyKindVK, KeyFlagDown, 19, 0, key(19, 0, 0)},             // pause has no scan code
      {KeyKindVK, KeyFlagDown | KeyFlagExtended, 13, 0, key(13, 0x1C, 0x8 | 0x1)},
      {KeyKindScan, KeyFlagDown, 0, 0x1E, key(0, 0x1E, 0x8)},
      {KeyKindScan, KeyFlagExtended, 0, 0x48, key(0, 0x48, 0x8 | 0x1 | 0x2)},
  };
  for (const auto& c : cases) {
    input.Clear();
    inj.InjectKeyInput(c.kind, c.flags, c.vk, c.scan, 0);
    auto s = Sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], std::vector{c.want}) << int(c.kind) << " vk " << c.vk << " scan " << c.scan;
  }
  // Every key of 33 to 40 is extended.
  for (std::uint16_t vk = 33; vk <= 40; ++vk) {
    input.Clear();
    inj.InjectKey(vk, true);
    ASSERT_EQ(Sends().size(), 1u);
    EXPECT_TRUE(Sends()[0][0].flags & platform::kKeyExtended) << vk;
  }
}

TEST_F(InjectorTest, KeysWithoutCodeFailAndAreLoggedAtMostTwelveTimes) {
  inj.InjectKeyInput(KeyKindVK, KeyFlagDown, 0, 0, 0);
  inj.InjectKeyInput(KeyKindScan, KeyFlagDown, 0, 0, 0);
  EXPECT_TRUE(Sends().empty());
  EXPECT_EQ(logs->Count("screen input: key: SendInput failed"), 2);
  for (int i = 0; i < 20; ++i) inj.InjectKeyInput(KeyKindVK, KeyFlagDown, 0, 0, 0);
  EXPECT_EQ(logs->Count("screen input: key: SendInput failed"), 12);
  EXPECT_EQ(logs->Count("screen key probe"), 12);
}

TEST_F(InjectorTest, ShortSendCountsAsFailure) {
  {
    std::lock_guard lk(input.mu);
    input.accept = {0};
  }
  inj.InjectKeyInput(KeyKindScan, KeyFlagDown, 0, 0x10, 0);
  EXPECT_EQ(logs->Count("SendInput key"), 1);
  EXPECT_EQ(logs->Count("key: SendInput failed"), 1);
}

TEST_F(InjectorTest, UnicodeReleasesInjectedShiftAroundTheCharacter) {
  inj.InjectKeyInput(KeyKindVK, KeyFlagDown, 160, 0, 0);                       // left shift
  inj.InjectKeyInput(KeyKindScan, KeyFlagDown | KeyFlagExtended, 0, 0x38, 0);  // right alt
  input.Clear();
  inj.InjectKeyInput(KeyKindUnicode, KeyFlagDown, 0, 0, 0x44F);  // я
  inj.InjectKeyInput(KeyKindUnicode, 0, 0, 0, 0x44F);
  auto s = Sends();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (std::vector{key(0, 0x2A, 0x8 | 0x2), key(0, 0x38, 0x8 | 0x1 | 0x2)}));
  EXPECT_EQ(s[1], (std::vector{key(0, 0x44F, 0x4), key(0, 0x44F, 0x6)}));
  EXPECT_EQ(s[2], (std::vector{key(0, 0x2A, 0x8), key(0, 0x38, 0x8 | 0x1)}));
  keyModSet want;
  want.shiftL = true;
  want.altR = true;
  EXPECT_EQ(inj.keyMods(), want);

  input.Clear();
  inj.InjectKeyInput(KeyKindUnicode, KeyFlagDown, 0, 0, 0x1F600);  // outside the BMP
  s = Sends();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1], (std::vector{key(0, 0xD83D, 0x4), key(0, 0xD83D, 0x6), key(0, 0xDE00, 0x4),
                               key(0, 0xDE00, 0x6)}));
}

TEST_F(InjectorTest, ModifierTracking) {
  struct tcase {
    std::uint8_t kind, flags;
    std::uint16_t vk, scan;
    keyModSet want;
  };
  auto mods = [](std::initializer_list<bool keyModSet::*> on) {
    keyModSet m;
    for (auto f : on) m.*f = true;
    return m;
  };
  const std::vector<tcase> cases = {
      {KeyKindVK, KeyFlagDown, 16, 0, mods({&keyModSet::shiftL})},
      {KeyKindVK, KeyFlagDown, 161, 0, mods({&keyModSet::shiftR})},
      {KeyKindVK, KeyFlagDown, 17, 0, mods({&keyModSet::ctrlL})},
      {KeyKindVK, KeyFlagDown, 163, 0, mods({&keyModSet::ctrlR})},
      {KeyKindVK, KeyFlagDown, 18, 0, mods({&keyModSet::altL})},
      {KeyKindVK, KeyFlagDown, 165, 0, mods({&keyModSet::altR})},
      {KeyKindScan, KeyFlagDown, 0, 0x36, mods({&keyModSet::shiftR})},
      {KeyKindScan, KeyFlagDown | KeyFlagExtended, 0, 0x1D, mods({&keyModSet::ctrlR})},
      {KeyKindScan, KeyFlagDown, 0, 0x1D, mods({&keyModSet::ctrlL})},
      {KeyKindScan, KeyFlagDown, 0, 0x38, mods({&keyModSet::altL})},
      {KeyKindVK, KeyFlagDown, 65, 0, mods({})},
      // A scan code's vk field is not read, a vk's scan field neither.
      {KeyKindScan, KeyFlagDown, 16, 0x1E, mods({})},
  };
  for (const auto& c : cases) {
    platform::FakeInput in;
    platform::FakeDesktops d;
    InputDesktops id{d};
    Injector fresh(in, d, id, clock, Logger(logs));
    fresh.InjectKeyInput(c.kind, c.flags, c.vk, c.scan, 0);
    EXPECT_EQ(fresh.keyMods(), c.want) << c.vk << " " << c.scan;
    fresh.InjectKeyInput(c.kind, c.flags & ~KeyFlagDown, c.vk, c.scan, 0);
    EXPECT_EQ(fresh.keyMods(), keyModSet{}) << "released " << c.vk << " " << c.scan;
  }
}

TEST_F(InjectorTest, LastStreamEndingReleasesHeldButtonsAndModifiers) {
  inj.StreamStarted();
  inj.StreamStarted();
  inj.InjectMouse(40, 40, 1 | 4, MouseDown, 0, 0);
  inj.InjectKeyInput(KeyKindVK, KeyFlagDown, 162, 0, 0);
  inj.InjectKeyInput(KeyKindScan, KeyFlagDown, 0, 0x2A, 0);
  input.Clear();
  inj.StreamEnded();
  EXPECT_TRUE(Sends().empty()) << "another stream still drives the input";
  inj.StreamEnded();
  auto s = Sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], std::vector{mouse(0, 0, platform::kMouseLeftUp | platform::kMouseMiddleUp)});
  EXPECT_EQ(s[1], (std::vector{key(0, 0x2A, 0x8 | 0x2), key(0, 0x1D, 0x8 | 0x2)}));
  EXPECT_EQ(inj.heldButtons(), 0);
  EXPECT_EQ(inj.keyMods(), keyModSet{});
  // The next stream starts clean: a new press is injected, not skipped as a repeat.
  input.Clear();
  inj.StreamStarted();
  inj.InjectMouse(40, 40, 1, MouseDown, 0, 0);
  EXPECT_EQ(Sends().size(), 1u);
  // Nothing held: ending sends nothing more than the release of that press.
  inj.InjectMouse(40, 40, 1, MouseUp, 0, 0);
  input.Clear();
  inj.StreamEnded();
  EXPECT_TRUE(Sends().empty());
}

TEST_F(InjectorTest, BringWindowForwardLinksThreadsAroundTheSwitch) {
  {
    std::lock_guard lk(input.mu);
    input.foreground = 0x70;
    input.thread_of = {{0x70, 30}, {0x90, 40}};
    input.root_of = {{0x91, 0x90}};
  }
  inj.bringWindowForward(0x91);
  {
    std::lock_guard lk(input.mu);
    EXPECT_EQ(input.foregrounds, std::vector<platform::WindowHandle>{0x90});
    using A = std::tuple<std::uint32_t, std::uint32_t, bool>;
    EXPECT_EQ(input.attaches,
              (std::vector<A>{{7, 30, true}, {7, 40, true}, {7, 40, false}, {7, 30, false}}));
  }
  input.Clear();
  inj.bringWindowForward(0x91);  // its ancestor is in front now
  inj.bringWindowForward(0);
  std::lock_guard lk(input.mu);
  EXPECT_TRUE(input.foregrounds.empty());
  EXPECT_TRUE(input.attaches.empty());
}

}  // namespace
}  // namespace qel::screen
