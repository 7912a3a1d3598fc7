// The picture's input filter on the X server: keys and clicks injected with XTest reach a real Qt
// widget, and the messages it sends carry the same virtual keys and the mapped positions.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <vector>

#include "app/app_testutil.h"
#include "app/input.h"
#include "platform/input.h"
#include "platform/x11/x11.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::app {
namespace {

using testutil::waitFor;

struct Seen {
  std::uint8_t type = 0;
  int a = 0, b = 0, c = 0, d = 0;  // key: kind, flags, vk, char; mouse: x, y, buttons, action
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> decode(const std::vector<QByteArray>& frames) {
  std::vector<Seen> out;
  for (const screen::Msg& m : testutil::readFrames(frames)) {
    ByteView p = m.payload;
    if (m.type == screen::MsgKeyInput && p.size() == 10) {
      out.push_back(
          {m.type, p[0], p[1], screen::GetU16(p, 2), static_cast<int>(screen::GetU32(p, 6))});
    } else if (m.type == screen::MsgMouse && p.size() >= 7) {
      out.push_back({m.type, screen::GetU16(p, 0), screen::GetU16(p, 2), p[4], p[5]});
    } else {
      ADD_FAILURE() << "unexpected message " << int(m.type) << " of " << p.size() << " bytes";
    }
  }
  return out;
}

Seen vk(int key, bool down, bool extended = false) {
  return {screen::MsgKeyInput, 1, (down ? 1 : 0) | (extended ? 2 : 0), key, 0};
}

class InputOnX : public ::testing::Test {
 protected:
  InputOnX()
      : input([this](QByteArray f) { frames.push_back(std::move(f)); }, {}),
        filter(input, [](QRectF& p, QSize& s) {
          p = QRectF(0, 0, 400, 300);
          s = QSize(800, 600);
        }) {
    widget.setGeometry(100, 100, 400, 300);
    filter.install(&widget);
    widget.show();
    widget.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
    widget.setFocus();
    EXPECT_TRUE(waitFor([&] { return widget.hasFocus(); }, 3000));
    QTest::qWait(50);
    frames.clear();
  }
  void key(std::uint16_t v, bool up, bool extended = false) {
    platform::InputRecord r;
    r.type = platform::kInputKeyboard;
    r.vk = v;
    r.flags = (up ? platform::kKeyUp : 0) | (extended ? platform::kKeyExtended : 0);
    EXPECT_EQ(x->SendInput({&r, 1}).got, 1u) << v;
  }
  void button(std::uint32_t flags) {
    platform::InputRecord r;
    r.type = platform::kInputMouse;
    r.flags = flags;
    EXPECT_EQ(x->SendInput({&r, 1}).got, 1u);
  }
  // The decoded messages once count have arrived (bounded wait).
  std::vector<Seen> take(std::size_t count) {
    waitFor([&] { return frames.size() >= count; }, 3000);
    QTest::qWait(30);
    auto d = decode(frames);
    frames.clear();
    return d;
  }
  std::shared_ptr<platform::SyntheticInput> x = platform::x11::NewInput("");
  std::vector<QByteArray> frames;
  ScreenInput input;
  InputFilter filter;
  QWidget widget;
};

TEST_F(InputOnX, VirtualKeysComeBackUnchanged) {
  // Keys that travel as virtual keys without a chord, right-hand and keypad keys included.
  struct Key {
    std::uint16_t vk;
    bool extended;
  };
  const Key keys[] = {{37, false},  {38, false},  {39, false},  {40, false},  {36, false},
                      {35, false},  {33, false},  {34, false},  {45, false},  {46, false},
                      {112, false}, {123, false}, {13, false},  {13, true},   {8, false},
                      {9, false},   {27, false},  {160, false}, {161, false}, {163, false},
                      {165, false}, {91, false},  {92, false},  {93, false}};
  for (const Key& k : keys) {
    key(k.vk, false, k.extended);
    key(k.vk, true, k.extended);
    auto seen = take(2);
    EXPECT_EQ(seen, (std::vector{vk(k.vk, true, k.extended), vk(k.vk, false, k.extended)}))
        << "virtual key " << k.vk << (k.extended ? " extended" : "");
  }
}

TEST_F(InputOnX, CharactersAndChords) {
  key('A', false);
  key('A', true);
  EXPECT_EQ(take(2), (std::vector<Seen>{{screen::MsgKeyInput, 3, 1, 0, 'a'},
                                        {screen::MsgKeyInput, 3, 0, 0, 'a'}}));
  // Ctrl+digit, Ctrl+letter and Ctrl+punctuation travel as the keys themselves.
  for (std::uint16_t k : {std::uint16_t{'7'}, std::uint16_t{'C'}, std::uint16_t{189},
                          std::uint16_t{219}, std::uint16_t{111}, std::uint16_t{107}}) {
    key(162, false);
    key(k, false);
    key(k, true);
    key(162, true);
    EXPECT_EQ(take(4), (std::vector{vk(162, true), vk(k, true), vk(k, false), vk(162, false)}))
        << "Ctrl + " << k;
  }
}

TEST_F(InputOnX, ClicksMapAndAReleaseOutsideIsStillSent) {
  const QPoint inside = widget.mapToGlobal(QPoint(100, 50));
  ASSERT_EQ(x->SetCursorPos(inside.x(), inside.y()), 0u);
  take(1);  // the hover
  button(platform::kMouseLeftDown);
  button(platform::kMouseLeftUp);
  EXPECT_EQ(take(2), (std::vector<Seen>{{screen::MsgMouse, 200, 100, 1, 1},
                                        {screen::MsgMouse, 200, 100, 1, 2}}));
  // Pressed inside, dragged past the right edge and released there: the release still goes out,
  // on the edge, with the pressed button.
  button(platform::kMouseRightDown);
  take(1);
  const QPoint outside = widget.mapToGlobal(QPoint(600, 50));
  ASSERT_EQ(x->SetCursorPos(outside.x(), outside.y()), 0u);
  QTest::qWait(50);
  frames.clear();  // drags outside the picture send nothing anyway
  button(platform::kMouseRightUp);
  EXPECT_EQ(take(1), (std::vector<Seen>{{screen::MsgMouse, 800, 100, 2, 2}}));
}

}  // namespace
}  // namespace qel::app
