#include "input.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

#include "app/app_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::app {
namespace {

using screen::GetU16;
using screen::GetU32;

// What the host reads from one viewer message, decoded the way its command reader does.
struct HostInput {
  std::uint8_t type = 0;
  int kind = 0, flags = 0, vk = 0, scan = 0;
  std::int32_t ch = 0;
  int x = 0, y = 0, buttons = 0, action = 0, wheel = 0, hwheel = 0;
  std::size_t size = 0;
  bool operator==(const HostInput&) const = default;
};

HostInput key(int kind, int flags, int vk, std::int32_t ch = 0) {
  return {
      .type = screen::MsgKeyInput, .kind = kind, .flags = flags, .vk = vk, .ch = ch, .size = 10};
}
HostInput vkDown(int vk) {
  return key(1, 1, vk);
}
HostInput vkUp(int vk) {
  return key(1, 0, vk);
}
HostInput mouse(int x, int y, int buttons, int action, int wheel = 0, int hwheel = 0) {
  return {.type = screen::MsgMouse,
          .x = x,
          .y = y,
          .buttons = buttons,
          .action = action,
          .wheel = wheel,
          .hwheel = hwheel,
          .size = hwheel != 0 ? 8u : 7u};
}

// Every framed message the sender got, read back with the protocol's frame reader.
std::vector<HostInput> decode(const std::vector<QByteArray>& frames) {
  std::vector<HostInput> out;
  for (const screen::Msg& m : testutil::readFrames(frames)) {
    ByteView p = m.payload;
    HostInput h;
    h.type = m.type;
    h.size = p.size();
    if (m.type == screen::MsgKeyInput && p.size() >= 10) {
      h.kind = p[0];
      h.flags = p[1];
      h.vk = GetU16(p, 2);
      h.scan = GetU16(p, 4);
      h.ch = static_cast<std::int32_t>(GetU32(p, 6));
    } else if (m.type == screen::MsgMouse && p.size() >= 7) {
      h.x = GetU16(p, 0);
      h.y = GetU16(p, 2);
      h.buttons = p[4];
      h.action = p[5];
      h.wheel = static_cast<std::int8_t>(p[6]);
      if (p.size() >= 8) h.hwheel = static_cast<std::int8_t>(p[7]);
    } else if (m.type == screen::MsgSpecial && !p.empty()) {
      h.kind = p[0];
    }
    out.push_back(h);
  }
  return out;
}

class Input : public ::testing::Test {
 protected:
  Input()
      : input([this](QByteArray f) { frames.push_back(std::move(f)); },
              {.fullscreen = [this] { return fullscreen; },
               .toggleFullscreen = [this] { ++toggles; },
               .leaveFullscreen = [this] { ++leaves; },
               .paste = [this] { ++pastes; },
               .takeFocus = [this] { ++focus; }}) {}
  std::vector<HostInput> sent() {
    auto d = decode(frames);
    frames.clear();
    return d;
  }
  std::vector<QByteArray> frames;
  bool fullscreen = false;
  int toggles = 0, leaves = 0, pastes = 0, focus = 0;
  ScreenInput input;
};

constexpr std::uint16_t kA = 0x04, kC = 0x06, kQ = 0x14, kV = 0x19, kLCtrl = 0xE0, kRAlt = 0xE6;

KeyInfo down(std::uint16_t hid, LogicalKey logical = LogicalKey::Other, char32_t text = 0) {
  return {.phase = KeyPhase::Down, .hid = hid, .logical = logical, .text = text};
}
KeyInfo up(std::uint16_t hid, LogicalKey logical = LogicalKey::Other) {
  return {.phase = KeyPhase::Up, .hid = hid, .logical = logical};
}

TEST(KeyTables, X11KeycodesToVirtualKeys) {
  struct Case {
    std::uint32_t x11;
    int vk;
    bool extended;
  };
  const Case cases[] = {
      {38, 65, false},    // A
      {52, 90, false},    // Z
      {10, 49, false},    // 1
      {19, 48, false},    // 0
      {36, 13, false},    // Enter
      {104, 13, true},    // keypad Enter
      {50, 160, false},   // left Shift
      {62, 161, false},   // right Shift
      {37, 162, false},   // left Control
      {105, 163, false},  // right Control
      {64, 164, false},   // left Alt
      {108, 165, false},  // right Alt (AltGr)
      {133, 91, false},   // left GUI
      {134, 92, false},   // right GUI
      {135, 93, false},   // menu
      {111, 38, false},   // Up
      {113, 37, false},   // Left
      {114, 39, false},   // Right
      {116, 40, false},   // Down
      {110, 36, false},   // Home
      {115, 35, false},   // End
      {112, 33, false},   // Page Up
      {117, 34, false},   // Page Down
      {118, 45, false},   // Insert
      {119, 46, false},   // Delete
      {107, 44, false},   // Print Screen
      {127, 19, false},   // Pause
      {77, 144, false},   // Num Lock
      {90, 96, false},    // keypad 0
      {87, 97, false},    // keypad 1
      {81, 105, false},   // keypad 9
      {63, 106, false},   // keypad *
      {86, 107, false},   // keypad +
      {82, 109, false},   // keypad -
      {91, 110, false},   // keypad .
      {106, 111, false},  // keypad /
      {67, 112, false},   // F1
      {76, 121, false},   // F10
      {95, 122, false},   // F11
      {96, 123, false},   // F12
      {20, 189, false},   // -
      {21, 187, false},   // =
      {34, 219, false},   // [
      {35, 221, false},   // ]
      {51, 220, false},   // backslash
      {47, 186, false},   // ;
      {48, 222, false},   // '
      {49, 192, false},   // `
      {59, 188, false},   // ,
      {60, 190, false},   // .
      {61, 191, false},   // /
      {66, 20, false},    // Caps Lock
      {9, 27, false},     // Escape
      {65, 32, false},    // Space
      {22, 8, false},     // Backspace
      {23, 9, false},     // Tab
      {191, 0, false},    // F13: no virtual key
      {94, 0, false},     // the key beside left Shift on ISO boards
      {0, 0, false},     {255, 0, false}, {100000, 0, false},
  };
  for (const Case& c : cases) {
    const std::uint16_t hid = hidFromX11(c.x11);
    EXPECT_EQ(vkFor(hid), c.vk) << "x11 keycode " << c.x11;
    EXPECT_EQ(keySendsExtended(hid), c.extended) << "x11 keycode " << c.x11;
  }
}

TEST_F(Input, PlainCharactersTravelAsUnicodePairs) {
  EXPECT_TRUE(input.onKey(down(kA, LogicalKey::Character, U'a')));
  EXPECT_EQ(sent(), (std::vector{key(3, 1, 0, 97), key(3, 0, 0, 97)}));
  EXPECT_FALSE(input.onKey(up(kA, LogicalKey::Character)));
  EXPECT_TRUE(sent().empty());
  // A repeat sends another pair; a character outside the BMP keeps its code point.
  EXPECT_TRUE(input.onKey({.phase = KeyPhase::Repeat,
                           .hid = kA,
                           .logical = LogicalKey::Character,
                           .text = U'\U0001F600'}));
  EXPECT_EQ(sent(), (std::vector{key(3, 1, 0, 0x1F600), key(3, 0, 0, 0x1F600)}));
}

TEST_F(Input, CtrlChordTravelsAsVirtualKeys) {
  KeyInfo ctrl = down(kLCtrl);
  KeyInfo c = down(kC, LogicalKey::Character, 3);  // Ctrl+C's text is the control character
  c.ctrl = true;
  KeyInfo cUp = up(kC, LogicalKey::Character);
  cUp.ctrl = true;
  KeyInfo ctrlUp = up(kLCtrl);
  ctrlUp.ctrl = false;
  ctrl.ctrl = true;
  for (const KeyInfo& k : {ctrl, c, cUp, ctrlUp}) EXPECT_TRUE(input.onKey(k));
  EXPECT_EQ(sent(), (std::vector{vkDown(162), vkDown(67), vkUp(67), vkUp(162)}));
}

TEST_F(Input, AltGrCharactersTravelAsCharacters) {
  KeyInfo altgr = down(kRAlt);
  altgr.ctrl = altgr.alt = true;
  KeyInfo q = down(kQ, LogicalKey::Character, U'@');
  q.ctrl = q.alt = true;
  KeyInfo qUp = up(kQ, LogicalKey::Character);
  qUp.ctrl = qUp.alt = true;
  EXPECT_TRUE(input.onKey(altgr));
  EXPECT_TRUE(input.onKey(q));
  EXPECT_FALSE(input.onKey(qUp));
  EXPECT_TRUE(input.onKey(up(kRAlt)));
  EXPECT_EQ(sent(), (std::vector{vkDown(165), key(3, 1, 0, 64), key(3, 0, 0, 64), vkUp(165)}));
}

TEST_F(Input, CtrlVStartsTheLocalPasteAndSendsNothing) {
  for (KeyPhase ph : {KeyPhase::Down, KeyPhase::Repeat, KeyPhase::Up}) {
    EXPECT_TRUE(
        input.onKey({.phase = ph, .hid = kV, .logical = LogicalKey::Character, .ctrl = true}));
  }
  EXPECT_EQ(pastes, 1);
  EXPECT_TRUE(sent().empty());
  // With Alt too it is a chord key like any other.
  EXPECT_TRUE(input.onKey({.phase = KeyPhase::Down, .hid = kV, .ctrl = true, .alt = true}));
  EXPECT_EQ(sent(), std::vector{vkDown(86)});
}

TEST_F(Input, F11AndEscapeInFullScreenStayLocal) {
  const std::uint16_t f11 = hidFromX11(95), esc = hidFromX11(9);
  EXPECT_TRUE(input.onKey(down(f11, LogicalKey::F11)));
  EXPECT_TRUE(input.onKey(up(f11, LogicalKey::F11)));
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(input.onKey(down(esc, LogicalKey::Escape)));
  EXPECT_EQ(sent(), std::vector{vkDown(27)});
  fullscreen = true;
  EXPECT_TRUE(input.onKey(down(esc, LogicalKey::Escape)));
  EXPECT_EQ(leaves, 1);
  EXPECT_TRUE(input.onKey(up(esc, LogicalKey::Escape)));
  EXPECT_EQ(sent(), std::vector{vkUp(27)});
}

TEST_F(Input, ExtendedAndUnmappedKeys) {
  EXPECT_TRUE(input.onKey(down(0x58)));
  EXPECT_TRUE(input.onKey(down(0x28)));
  EXPECT_EQ(sent(), (std::vector{key(1, 3, 13), key(1, 1, 13)}));
  // F13 has no virtual key: ignored, unless it makes a character.
  EXPECT_FALSE(input.onKey(down(0x68)));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(input.onKey(down(0x68, LogicalKey::Character, U'x')));
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_FALSE(input.onKey({.phase = KeyPhase::Other, .hid = kA}));
}

TEST_F(Input, ReleaseModifiersPasteChordAndCad) {
  input.releaseModifiers();
  EXPECT_EQ(sent(), (std::vector{vkUp(162), vkUp(163), vkUp(164), vkUp(165), vkUp(160), vkUp(161),
                                 vkUp(91), vkUp(92)}));
  input.sendPasteChord(false);
  EXPECT_EQ(sent(), (std::vector{vkDown(162), vkDown(86), vkUp(86), vkUp(162)}));
  input.sendPasteChord(true);
  EXPECT_EQ(sent(), (std::vector{vkDown(86), vkUp(86)}));
  input.sendCad();
  EXPECT_EQ(sent(), (std::vector{HostInput{.type = screen::MsgSpecial, .kind = 1, .size = 1}}));
}

// The answer to a Ctrl+Alt+Del is the first position-less ack after those of the keys sent
// before it; pointer acks answer nothing, and a new link forgets what was pending.
TEST_F(Input, CadAnswerFollowsTheKeysSentBeforeIt) {
  CadAnswers& cad = input.cadAnswers();
  input.sendKey(65, true);
  input.sendKey(65, false);
  input.sendCad();
  input.sendKey(66, true);
  EXPECT_EQ(cad.ack(0, 0, true), std::nullopt);  // key 65 down
  EXPECT_EQ(cad.ack(10, 20, true), std::nullopt);
  EXPECT_EQ(cad.ack(0, 0, true), std::nullopt);  // key 65 up
  EXPECT_EQ(cad.ack(0, 0, false), std::optional<bool>(false));
  EXPECT_EQ(cad.ack(0, 0, true), std::nullopt);  // key 66 down
  input.sendCad();
  EXPECT_EQ(cad.ack(0, 0, true), std::optional<bool>(true));
  input.sendKey(67, true);
  input.sendCad();
  cad.reset();
  EXPECT_FALSE(cad.pending());
  EXPECT_EQ(cad.ack(0, 0, true), std::nullopt);
}

TEST(Wheel, Notches) {
  struct Case {
    double delta, ratio;
    int notches;
  };
  const Case cases[] = {{30, 1, 1},        {-30, 1, -1},    {250, 1, 3}, {-250, 1, -3},
                        {-20000, 1, -127}, {20000, 1, 127}, {0, 1, 0},   {100, 2, 2},
                        {100, 0, 1},       {100, -3, 1},    {NAN, 1, 0}, {INFINITY, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(mouseWheelNotches(c.delta, c.ratio), c.notches) << c.delta << " at " << c.ratio;
  }
  EXPECT_EQ(wheelTicks(100, 48), 2);
  EXPECT_EQ(wheelTicks(-100, 48), -2);
  EXPECT_EQ(wheelTicks(1e9, 1), 127);
  EXPECT_EQ(wheelTicks(100, 0), 0);
  EXPECT_EQ(wheelTicks(NAN, 48), 0);
}

TEST(Trackpad, RemaindersCarryOver) {
  TrackpadScroll t;
  WheelTicks a = t.push({0, 20}, 1);
  EXPECT_EQ(a.vertical, 0);
  WheelTicks b = t.push({0, 30}, 1);
  EXPECT_EQ(b.vertical, 1);
  EXPECT_DOUBLE_EQ(t.accY, 2);
  WheelTicks c = t.push({-100, 0}, 2);  // step 24
  EXPECT_EQ(c.horizontal, -4);
  EXPECT_DOUBLE_EQ(t.accX, -4);
  EXPECT_EQ(c.vertical, 0);
}

const QRectF kPicture(100, 50, 400, 300);  // letterboxed in the area
const QSize kSource(1600, 1200);

TEST_F(Input, PointerMapsIntoTheRemotePicture) {
  input.onPointer({.kind = PointerKind::Hover, .pos = {300, 200}}, kPicture, kSource);
  input.onPointer({.kind = PointerKind::Press, .pos = {500, 350}, .buttons = 2}, kPicture, kSource);
  input.onPointer({.kind = PointerKind::Move, .pos = {100, 50}, .buttons = 2 | 8}, kPicture,
                  kSource);
  input.onPointer({.kind = PointerKind::Release, .pos = {100.125, 50.125}}, kPicture, kSource);
  EXPECT_EQ(sent(), (std::vector{mouse(800, 600, 0, 0), mouse(1600, 1200, 2, 1), mouse(0, 0, 2, 0),
                                 mouse(1, 1, 2, 2)}));
  EXPECT_EQ(focus, 1);
  // A press without button bits counts as the primary button.
  input.onPointer({.kind = PointerKind::Press, .pos = {300, 200}}, kPicture, kSource);
  EXPECT_EQ(sent(), std::vector{mouse(800, 600, 1, 1)});
  // No remote picture yet: nothing.
  input.onPointer({.kind = PointerKind::Hover, .pos = {300, 200}}, kPicture, QSize(0, 0));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Input, ReleaseOutsideThePictureIsStillSent) {
  // A press in the letterbox sends nothing; a move outside neither.
  input.onPointer({.kind = PointerKind::Press, .pos = {50, 10}, .buttons = 4}, kPicture, kSource);
  input.onPointer({.kind = PointerKind::Move, .pos = {600, 400}, .buttons = 4}, kPicture, kSource);
  EXPECT_TRUE(sent().empty());
  // The release lands on the nearest edge with the buttons of the last press.
  input.onPointer({.kind = PointerKind::Release, .pos = {600, 400}}, kPicture, kSource);
  input.onPointer({.kind = PointerKind::Press, .pos = {300, 200}, .buttons = 1}, kPicture, kSource);
  input.onPointer({.kind = PointerKind::Release, .pos = {-40, 200}}, kPicture, kSource);
  EXPECT_EQ(sent(),
            (std::vector{mouse(1600, 1200, 4, 2), mouse(800, 600, 1, 1), mouse(0, 600, 1, 2)}));
}

TEST_F(Input, WheelAndTrackpadSendWheelMessages) {
  input.onPointer({.kind = PointerKind::Scroll, .pos = {300, 200}, .delta = {0, 250}}, kPicture,
                  kSource);
  input.onPointer({.kind = PointerKind::Scroll, .pos = {300, 200}, .delta = {-30, 0}}, kPicture,
                  kSource);
  input.onPointer({.kind = PointerKind::Scroll, .pos = {300, 200}, .delta = {0, 0}}, kPicture,
                  kSource);
  EXPECT_EQ(sent(), (std::vector{mouse(800, 600, 0, 3, -3), mouse(800, 600, 0, 3, 0, -1)}));
  input.onPointer({.kind = PointerKind::PanStart, .pos = {300, 200}}, kPicture, kSource);
  EXPECT_EQ(focus, 1);
  input.onPointer({.kind = PointerKind::PanUpdate, .pos = {300, 200}, .delta = {0, 20}}, kPicture,
                  kSource);
  EXPECT_TRUE(sent().empty());
  input.onPointer({.kind = PointerKind::PanUpdate, .pos = {300, 200}, .delta = {50, 30}}, kPicture,
                  kSource);
  EXPECT_EQ(sent(), std::vector{mouse(800, 600, 0, 3, 1, 1)});
}

// The filter on a real widget: Qt's events become the same messages.
TEST_F(Input, FilterTurnsQtEventsIntoMessages) {
  QWidget w;
  w.resize(600, 400);
  InputFilter filter(input, [](QRectF& p, QSize& s) {
    p = kPicture;
    s = kSource;
  });
  filter.install(&w);
  QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a");
  QKeyEvent kpEnter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, 104, 0xff8d, 0, "\r");
  QKeyEvent ctrlC(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, 54, 0x63, 0, "\x03");
  // Delete comes with the text DEL, which is no character to type.
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, 119, 0xffff, 0, "\x7f");
  QKeyEvent delUp(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier, 119, 0xffff, 0, "\x7f");
  for (QKeyEvent* e : {&a, &kpEnter, &ctrlC, &del, &delUp}) QCoreApplication::sendEvent(&w, e);
  EXPECT_EQ(sent(), (std::vector{key(3, 1, 0, 97), key(3, 0, 0, 97), key(1, 3, 13), vkDown(67),
                                 vkDown(46), vkUp(46)}));

  QMouseEvent press(QEvent::MouseButtonPress, QPointF(300, 200), QPointF(300, 200), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(900, 200), QPointF(900, 200),
                      Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &press);
  QCoreApplication::sendEvent(&w, &release);
  EXPECT_EQ(sent(), (std::vector{mouse(800, 600, 2, 1), mouse(1600, 600, 2, 2)}));

  // One wheel notch away from the operator scrolls up by one; pixel deltas are a trackpad.
  QWheelEvent wheel(QPointF(300, 200), QPointF(300, 200), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QWheelEvent pan(QPointF(300, 200), QPointF(300, 200), QPoint(0, 100), QPoint(0, 120),
                  Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
  QCoreApplication::sendEvent(&w, &wheel);
  QCoreApplication::sendEvent(&w, &pan);
  EXPECT_EQ(sent(), (std::vector{mouse(800, 600, 0, 3, 1), mouse(800, 600, 0, 3, 2)}));

  QFocusEvent out(QEvent::FocusOut);
  QCoreApplication::sendEvent(&w, &out);
  EXPECT_EQ(sent().size(), 8u);
}

}  // namespace
}  // namespace qel::app
