#include "input.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::app {
namespace {

// Evdev codes of the keys that have a virtual key, with their HID usages.
constexpr std::pair<std::uint16_t, std::uint16_t> kEvdevHid[] = {
    {1, 0x29},   {2, 0x1E},   {3, 0x1F},   {4, 0x20},   {5, 0x21},   {6, 0x22},   {7, 0x23},
    {8, 0x24},   {9, 0x25},   {10, 0x26},  {11, 0x27},  {12, 0x2D},  {13, 0x2E},  {14, 0x2A},
    {15, 0x2B},  {16, 0x14},  {17, 0x1A},  {18, 0x08},  {19, 0x15},  {20, 0x17},  {21, 0x1C},
    {22, 0x18},  {23, 0x0C},  {24, 0x12},  {25, 0x13},  {26, 0x2F},  {27, 0x30},  {28, 0x28},
    {29, 0xE0},  {30, 0x04},  {31, 0x16},  {32, 0x07},  {33, 0x09},  {34, 0x0A},  {35, 0x0B},
    {36, 0x0D},  {37, 0x0E},  {38, 0x0F},  {39, 0x33},  {40, 0x34},  {41, 0x35},  {42, 0xE1},
    {43, 0x31},  {44, 0x1D},  {45, 0x1B},  {46, 0x06},  {47, 0x19},  {48, 0x05},  {49, 0x11},
    {50, 0x10},  {51, 0x36},  {52, 0x37},  {53, 0x38},  {54, 0xE5},  {55, 0x55},  {56, 0xE2},
    {57, 0x2C},  {58, 0x39},  {59, 0x3A},  {60, 0x3B},  {61, 0x3C},  {62, 0x3D},  {63, 0x3E},
    {64, 0x3F},  {65, 0x40},  {66, 0x41},  {67, 0x42},  {68, 0x43},  {69, 0x53},  {70, 0x47},
    {71, 0x5F},  {72, 0x60},  {73, 0x61},  {74, 0x56},  {75, 0x5C},  {76, 0x5D},  {77, 0x5E},
    {78, 0x57},  {79, 0x59},  {80, 0x5A},  {81, 0x5B},  {82, 0x62},  {83, 0x63},  {86, 0x64},
    {87, 0x44},  {88, 0x45},  {96, 0x58},  {97, 0xE4},  {98, 0x54},  {99, 0x46},  {100, 0xE6},
    {102, 0x4A}, {103, 0x52}, {104, 0x4B}, {105, 0x50}, {106, 0x4F}, {107, 0x4D}, {108, 0x51},
    {109, 0x4E}, {110, 0x49}, {111, 0x4C}, {119, 0x48}, {125, 0xE3}, {126, 0xE7}, {127, 0x65},
    {183, 0x68},
};

constexpr std::array<std::uint16_t, 256> kX11Hid = [] {
  std::array<std::uint16_t, 256> t{};
  for (auto [evdev, hid] : kEvdevHid) t[evdev + 8] = hid;
  return t;
}();

// Physical keys looked up before the letter and digit rule.
constexpr std::pair<std::uint16_t, std::uint16_t> kVkTable[] = {
    {0x2A, 8},   {0x2B, 9},   {0x28, 13},  {0x58, 13},  {0xE1, 160}, {0xE5, 161}, {0xE0, 162},
    {0xE4, 163}, {0xE2, 164}, {0xE6, 165}, {0x39, 20},  {0x29, 27},  {0x2C, 32},  {0x4B, 33},
    {0x4E, 34},  {0x4D, 35},  {0x4A, 36},  {0x50, 37},  {0x52, 38},  {0x4F, 39},  {0x51, 40},
    {0x46, 44},  {0x49, 45},  {0x4C, 46},  {0xE3, 91},  {0xE7, 92},  {0x65, 93},  {0x62, 96},
    {0x59, 97},  {0x5A, 98},  {0x5B, 99},  {0x5C, 100}, {0x5D, 101}, {0x5E, 102}, {0x5F, 103},
    {0x60, 104}, {0x61, 105}, {0x55, 106}, {0x57, 107}, {0x56, 109}, {0x63, 110}, {0x54, 111},
    {0x3A, 112}, {0x3B, 113}, {0x3C, 114}, {0x3D, 115}, {0x3E, 116}, {0x3F, 117}, {0x40, 118},
    {0x41, 119}, {0x42, 120}, {0x43, 121}, {0x44, 122}, {0x45, 123}, {0x2D, 189}, {0x2E, 187},
    {0x2F, 219}, {0x30, 221}, {0x31, 220}, {0x33, 186}, {0x34, 222}, {0x35, 192}, {0x36, 188},
    {0x37, 190}, {0x38, 191}, {0x53, 144}, {0x48, 19},
};

constexpr std::uint16_t kModifierVks[] = {162, 163, 164, 165, 160, 161, 91, 92};

// Rounds to the nearest integer, halves away from zero.
long long roundAway(double v) {
  return static_cast<long long>(std::round(v));
}

}  // namespace

QByteArray screenFrame(std::uint8_t type, const Bytes& payload) {
  Bytes out;
  out.reserve(payload.size() + 5);
  screen::PutU8(out, type);
  screen::PutU32(out, static_cast<std::uint32_t>(payload.size()));
  screen::PutBytes(out, ByteView(payload));
  return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()));
}

std::uint16_t hidFromX11(std::uint32_t keycode) {
  return keycode < kX11Hid.size() ? kX11Hid[keycode] : 0;
}

std::uint16_t vkFor(std::uint16_t hid) {
  for (auto [h, vk] : kVkTable) {
    if (h == hid) return vk;
  }
  if (hid >= 0x04 && hid <= 0x1D) return static_cast<std::uint16_t>(hid + 61);
  if (hid >= 0x1E && hid <= 0x26) return static_cast<std::uint16_t>(hid + 19);
  if (hid == 0x27) return 48;
  return 0;
}

bool keySendsExtended(std::uint16_t hid) {
  return hid == 0x58;
}

int mouseWheelNotches(double delta, double ratio) {
  if (delta == 0 || !std::isfinite(delta)) return 0;
  if (ratio <= 0) ratio = 1;
  long long n = roundAway(delta / (100.0 / ratio));
  if (n == 0) n = delta > 0 ? 1 : -1;
  return static_cast<int>(std::clamp<long long>(n, -127, 127));
}

int wheelTicks(double acc, double step) {
  if (step <= 0 || !std::isfinite(acc)) return 0;
  double q = std::trunc(acc / step);
  return static_cast<int>(std::clamp(q, -127.0, 127.0));
}

int TrackpadScroll::drain(double& acc, double step) {
  int ticks = wheelTicks(acc, step);
  if (ticks != 0) acc -= ticks * step;
  return ticks;
}

WheelTicks TrackpadScroll::push(QPointF delta, double ratio) {
  if (ratio <= 0) ratio = 1;
  double step = 48.0 / ratio;
  accY += delta.y();
  accX += delta.x();
  WheelTicks t;
  t.vertical = drain(accY, step);
  t.horizontal = drain(accX, step);
  return t;
}

ScreenInput::ScreenInput(ScreenSender send, Hooks hooks)
    : send_(std::move(send)), hooks_(std::move(hooks)) {}

std::optional<bool> CadAnswers::ack(std::int64_t x, std::int64_t y, bool applied) {
  if (x != 0 || y != 0) return std::nullopt;  // a pointer's
  if (!pending_.empty() && keys_acked_ >= pending_.front()) {
    pending_.pop_front();
    return applied;
  }
  ++keys_acked_;
  return std::nullopt;
}

void CadAnswers::reset() {
  pending_.clear();
  keys_acked_ = keys_sent_;
}

void ScreenInput::send(std::uint8_t type, const Bytes& payload) {
  if (type == screen::MsgKeyInput || type == screen::MsgKey) cad_.keySent();
  if (type == screen::MsgSpecial) cad_.cadSent();
  if (send_) send_(screenFrame(type, payload));
}

bool ScreenInput::onKey(const KeyInfo& key) {
  if (key.phase == KeyPhase::Other) return false;
  const bool down = key.phase != KeyPhase::Up;
  if (key.logical == LogicalKey::F11) {
    if (key.phase == KeyPhase::Down && hooks_.toggleFullscreen) hooks_.toggleFullscreen();
    return true;
  }
  if (key.logical == LogicalKey::Escape && key.phase == KeyPhase::Down && hooks_.fullscreen &&
      hooks_.fullscreen()) {
    if (hooks_.leaveFullscreen) hooks_.leaveFullscreen();
    return true;
  }
  const bool chord = (key.ctrl && key.alt) ? false : (key.ctrl || key.alt || key.gui);
  if (key.hid == 0x19 && key.ctrl && !key.alt) {  // V
    if (key.phase == KeyPhase::Down && hooks_.paste) hooks_.paste();
    return true;
  }
  const std::uint16_t vk = vkFor(key.hid);
  const bool extended = keySendsExtended(key.hid);
  if (!chord || vk == 0) {
    if (!chord && down && key.text > 31) {
      sendChar(key.text, true);
      sendChar(key.text, false);
      return true;
    }
    if (vk == 0) return false;
    if (key.logical == LogicalKey::Character) return false;
  }
  sendKey(vk, down, extended);
  return true;
}

void ScreenInput::sendKey(std::uint16_t vk, bool down, bool extended) {
  Bytes p;
  screen::PutU8(p, screen::KeyKindVK);
  screen::PutU8(p, static_cast<std::uint8_t>((down ? screen::KeyFlagDown : 0) |
                                             (extended ? screen::KeyFlagExtended : 0)));
  screen::PutU16(p, vk);
  screen::PutU16(p, 0);
  screen::PutU32(p, 0);
  send(screen::MsgKeyInput, p);
}

void ScreenInput::sendChar(char32_t cp, bool down) {
  Bytes p;
  screen::PutU8(p, screen::KeyKindUnicode);
  screen::PutU8(p, down ? screen::KeyFlagDown : 0);
  screen::PutU16(p, 0);
  screen::PutU16(p, 0);
  screen::PutU32(p, static_cast<std::uint32_t>(cp));
  send(screen::MsgKeyInput, p);
}

void ScreenInput::releaseModifiers() {
  for (std::uint16_t vk : kModifierVks) sendKey(vk, false);
}

void ScreenInput::sendPasteChord(bool ctrlHeld) {
  if (!ctrlHeld) sendKey(162, true);
  sendKey(86, true);
  sendKey(86, false);
  if (!ctrlHeld) sendKey(162, false);
}

void ScreenInput::sendCad() {
  send(screen::MsgSpecial, Bytes{screen::SpecialCAD});
}

void ScreenInput::sendMouse(QPointF pos, QRectF picture, QSize source, int buttons, int action,
                            int wheel, int hwheel, bool clampOutside) {
  if (source.width() <= 0 || source.height() <= 0) return;
  if (picture.width() <= 0 || picture.height() <= 0) return;
  double dx = pos.x() - picture.left(), dy = pos.y() - picture.top();
  if (clampOutside) {
    dx = std::clamp(dx, 0.0, picture.width());
    dy = std::clamp(dy, 0.0, picture.height());
  }
  if (!(dx >= 0 && dy >= 0 && dx <= picture.width() && dy <= picture.height())) return;
  auto remote = [](double d, double extent, int size) {
    return static_cast<std::uint16_t>(
        std::clamp<long long>(roundAway(d / extent * size), 0, 65535));
  };
  Bytes p;
  screen::PutU16(p, remote(dx, picture.width(), source.width()));
  screen::PutU16(p, remote(dy, picture.height(), source.height()));
  screen::PutU8(p, static_cast<std::uint8_t>(buttons));
  screen::PutU8(p, static_cast<std::uint8_t>(action));
  screen::PutU8(p, static_cast<std::uint8_t>(wheel & 0xFF));
  if (hwheel != 0) screen::PutU8(p, static_cast<std::uint8_t>(hwheel & 0xFF));
  send(screen::MsgMouse, p);
}

void ScreenInput::onPointer(const PointerInfo& ev, QRectF picture, QSize source) {
  switch (ev.kind) {
    case PointerKind::Press:
      if (hooks_.takeFocus) hooks_.takeFocus();
      buttonsDown_ = (ev.buttons & 7) != 0 ? (ev.buttons & 7) : 1;
      sendMouse(ev.pos, picture, source, buttonsDown_, screen::MouseDown, 0);
      break;
    case PointerKind::Move:
      sendMouse(ev.pos, picture, source, ev.buttons & 7, screen::MouseMove, 0);
      break;
    case PointerKind::Release:
      // Sent even outside the picture, on its nearest edge: the host must see every release.
      sendMouse(ev.pos, picture, source, buttonsDown_, screen::MouseUp, 0, 0, true);
      break;
    case PointerKind::Hover:
      sendMouse(ev.pos, picture, source, 0, screen::MouseMove, 0);
      break;
    case PointerKind::Scroll: {
      int v = mouseWheelNotches(ev.delta.y(), pixelRatio_);
      int h = mouseWheelNotches(ev.delta.x(), pixelRatio_);
      if (v != 0 || h != 0) sendMouse(ev.pos, picture, source, 0, screen::MouseWheel, -v, h);
      break;
    }
    case PointerKind::PanStart:
      if (hooks_.takeFocus) hooks_.takeFocus();
      break;
    case PointerKind::PanUpdate: {
      WheelTicks t = trackpad_.push(ev.delta, pixelRatio_);
      if (t.vertical != 0 || t.horizontal != 0) {
        sendMouse(ev.pos, picture, source, 0, screen::MouseWheel, t.vertical, t.horizontal);
      }
      break;
    }
  }
}

InputFilter::InputFilter(ScreenInput& input, Geometry geometry, QObject* parent)
    : QObject(parent), input_(input), geometry_(std::move(geometry)) {}

void InputFilter::install(QWidget* picture) {
  picture->setFocusPolicy(Qt::StrongFocus);
  picture->setMouseTracking(true);
  picture->setAttribute(Qt::WA_KeyCompression, false);
  picture->installEventFilter(this);
}

KeyInfo InputFilter::keyInfo(const QKeyEvent& e) {
  KeyInfo k;
  if (e.type() == QEvent::KeyPress) {
    k.phase = e.isAutoRepeat() ? KeyPhase::Repeat : KeyPhase::Down;
  } else if (e.type() == QEvent::KeyRelease) {
    k.phase = KeyPhase::Up;
  }
  k.hid = hidFromX11(e.nativeScanCode());
  const int key = e.key();
  if (key == Qt::Key_F11) {
    k.logical = LogicalKey::F11;
  } else if (key == Qt::Key_Escape) {
    k.logical = LogicalKey::Escape;
  } else if (key >= 32 && key < Qt::Key_Escape && key != 127) {
    k.logical = LogicalKey::Character;
  }
  const QString text = e.text();
  if (!text.isEmpty()) {
    k.text = text.at(0).isHighSurrogate() && text.size() > 1
                 ? QChar::surrogateToUcs4(text.at(0), text.at(1))
                 : text.at(0).unicode();
  }
  // Qt gives Delete the text DEL and control chords C0 codes: those keys type no character.
  if (k.text < 32 || (k.text >= 127 && k.text < 160)) k.text = 0;
  const Qt::KeyboardModifiers m = e.modifiers();
  k.ctrl = m.testFlag(Qt::ControlModifier);
  k.alt = m.testFlag(Qt::AltModifier);
  k.gui = m.testFlag(Qt::MetaModifier);
  return k;
}

namespace {

int buttonBits(Qt::MouseButtons b) {
  return (b.testFlag(Qt::LeftButton) ? 1 : 0) | (b.testFlag(Qt::RightButton) ? 2 : 0) |
         (b.testFlag(Qt::MiddleButton) ? 4 : 0);
}

}  // namespace

bool InputFilter::eventFilter(QObject* obj, QEvent* ev) {
  auto* w = qobject_cast<QWidget*>(obj);
  if (!w) return false;
  QRectF picture;
  QSize source;
  auto geometry = [&] {
    if (geometry_) geometry_(picture, source);
    input_.setPixelRatio(w->devicePixelRatioF());
  };
  switch (ev->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return input_.onKey(keyInfo(*static_cast<QKeyEvent*>(ev)));
    case QEvent::ShortcutOverride:
      // Every key reaches the picture first, so window shortcuts do not swallow it.
      ev->accept();
      return true;
    case QEvent::FocusOut:
      input_.releaseModifiers();
      return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(ev);
      if (ev->type() == QEvent::MouseMove && move_) move_(me->position());
      geometry();
      PointerInfo p;
      p.pos = me->position();
      if (ev->type() == QEvent::MouseButtonRelease) {
        p.kind = PointerKind::Release;
      } else if (ev->type() == QEvent::MouseMove) {
        p.buttons = buttonBits(me->buttons());
        p.kind = p.buttons != 0 ? PointerKind::Move : PointerKind::Hover;
      } else {
        p.kind = PointerKind::Press;
        p.buttons = buttonBits(me->buttons());
        if (w->focusPolicy() != Qt::NoFocus) w->setFocus(Qt::MouseFocusReason);
      }
      input_.onPointer(p, picture, source);
      return true;
    }
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(ev);
      geometry();
      PointerInfo p;
      p.pos = we->position();
      // A trackpad reports pixel deltas or scroll phases; a mouse wheel only angles.
      const bool trackpad = !we->pixelDelta().isNull() || we->phase() != Qt::NoScrollPhase;
      if (trackpad) {
        if (we->phase() == Qt::ScrollBegin) {
          p.kind = PointerKind::PanStart;
          if (w->focusPolicy() != Qt::NoFocus) w->setFocus(Qt::OtherFocusReason);
        } else {
          p.kind = PointerKind::PanUpdate;
          // Without pixel deltas, one notch of 120 counts as one tick.
          const double tick = 48.0 / std::max(0.01, w->devicePixelRatioF());
          p.delta = !we->pixelDelta().isNull() ? QPointF(we->pixelDelta())
                                               : QPointF(we->angleDelta()) / 120.0 * tick;
        }
        if (p.kind == PointerKind::PanUpdate && p.delta.isNull()) return true;
      } else {
        // Qt gives 120 per notch, positive away from the operator; the core counts 100 / ratio
        // logical pixels per notch, positive toward the operator and to the right.
        const double perNotch = 100.0 / std::max(0.01, w->devicePixelRatioF());
        p.kind = PointerKind::Scroll;
        p.delta = QPointF(-we->angleDelta().x() / 120.0 * perNotch,
                          -we->angleDelta().y() / 120.0 * perNotch);
      }
      input_.onPointer(p, picture, source);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qel::app
