// Keyboard and pointer input of a screen page: turns key, mouse, wheel and trackpad events into
// the screen stream's input messages (key input 17, mouse 2, special 24) and hands each framed
// message to a sender. The core works on small event records; InputFilter adapts Qt events of
// the picture widget to them.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSize>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "base/io.h"

class QKeyEvent;
class QWidget;

namespace qel::app {

// One framed screen message: type byte, payload length (u32 big-endian), payload.
QByteArray screenFrame(std::uint8_t type, const Bytes& payload);

// Receives each framed message; a sender whose link is down drops it.
using ScreenSender = std::function<void(QByteArray)>;

// The USB HID keyboard usage (page 7) of an X11 key code (evdev code + 8); 0 when unknown.
std::uint16_t hidFromX11(std::uint32_t keycode);
// The Windows virtual key of a physical key (HID usage); 0 when it has none.
std::uint16_t vkFor(std::uint16_t hid);
// Whether the key is sent with the extended flag (keypad Enter only).
bool keySendsExtended(std::uint16_t hid);

// Notches of a wheel delta (logical pixels, positive toward the operator): one per 100 / ratio,
// at least one for any non-zero delta, clamped to -127..127.
int mouseWheelNotches(double delta, double ratio);
// Whole steps in an accumulated delta, truncated toward zero, clamped to -127..127.
int wheelTicks(double acc, double step);

struct WheelTicks {
  int vertical = 0, horizontal = 0;
};

// Accumulates trackpad pan deltas into wheel ticks of 48 / ratio pixels; remainders carry over.
struct TrackpadScroll {
  double accX = 0, accY = 0;
  WheelTicks push(QPointF delta, double ratio);

 private:
  int drain(double& acc, double step);
};

enum class KeyPhase { Down, Repeat, Up, Other };
enum class LogicalKey { Other, F11, Escape, Character };

struct KeyInfo {
  KeyPhase phase = KeyPhase::Other;
  std::uint16_t hid = 0;                        // physical key
  LogicalKey logical = LogicalKey::Other;       // what the layout made of it
  char32_t text = 0;                            // first code point of the event's text, 0 if none
  bool ctrl = false, alt = false, gui = false;  // held on the local keyboard, either side
};

enum class PointerKind { Press, Move, Release, Hover, Scroll, PanStart, PanUpdate };

struct PointerInfo {
  PointerKind kind = PointerKind::Hover;
  QPointF pos;      // relative to the picture area
  int buttons = 0;  // 1 primary, 2 secondary, 4 middle
  QPointF delta;    // scroll delta (positive toward the operator / right) or pan delta
};

// Which input acknowledgement of the host answers a Ctrl+Alt+Del. The host acknowledges its
// input in the order it took it; the acks of keys and of the special carry no position, and key
// messages are never dropped on the way, so the special's answer is the first ack without a
// position after those of the keys sent before it.
class CadAnswers {
 public:
  void keySent() { ++keys_sent_; }
  void cadSent() { pending_.push_back(keys_sent_); }
  // One ack of the host: whether it answers a pending Ctrl+Alt+Del, and then whether it was sent.
  std::optional<bool> ack(std::int64_t x, std::int64_t y, bool applied);
  // A new link: acks of what was sent before it never come.
  void reset();
  bool pending() const { return !pending_.empty(); }

 private:
  std::uint64_t keys_sent_ = 0, keys_acked_ = 0;
  std::deque<std::uint64_t> pending_;  // keys sent before each pending Ctrl+Alt+Del
};

// The input state of one screen page.
class ScreenInput {
 public:
  struct Hooks {
    std::function<bool()> fullscreen;        // the page holds the window in full screen
    std::function<void()> toggleFullscreen;  // F11
    std::function<void()> leaveFullscreen;   // Escape in full screen
    std::function<void()> paste;             // Ctrl+V: the local paste
    std::function<void()> takeFocus;         // the picture takes the keyboard focus
  };
  ScreenInput(ScreenSender send, Hooks hooks);

  // True when the event was handled (the platform must not act on it too).
  bool onKey(const KeyInfo& key);
  void sendKey(std::uint16_t vk, bool down, bool extended = false);
  void sendChar(char32_t cp, bool down);
  // Key-ups for the eight modifiers, held or not.
  void releaseModifiers();
  // Ctrl+V on the remote side; ctrlHeld: the local Ctrl is already down there.
  void sendPasteChord(bool ctrlHeld);
  void sendCad();

  // picture: where the picture is drawn in the area; source: the remote picture's size.
  void onPointer(const PointerInfo& ev, QRectF picture, QSize source);
  // Message 2 for a position in the area; positions outside the picture send nothing unless
  // clampOutside, which moves them onto the picture's edge (so a release is never lost).
  void sendMouse(QPointF pos, QRectF picture, QSize source, int buttons, int action, int wheel,
                 int hwheel = 0, bool clampOutside = false);

  void setPixelRatio(double r) { pixelRatio_ = r; }
  int buttonsDown() const { return buttonsDown_; }
  const TrackpadScroll& trackpad() const { return trackpad_; }
  CadAnswers& cadAnswers() { return cad_; }

 private:
  void send(std::uint8_t type, const Bytes& payload);
  CadAnswers cad_;
  ScreenSender send_;
  Hooks hooks_;
  int buttonsDown_ = 1;
  double pixelRatio_ = 1.0;
  TrackpadScroll trackpad_;
};

// Event filter for the picture widget: hands its key, mouse and wheel events to a ScreenInput,
// mapping positions through the rectangle and size the page gives, and sends the modifier
// releases when the widget loses the keyboard focus.
class InputFilter : public QObject {
 public:
  using Geometry = std::function<void(QRectF& picture, QSize& source)>;
  InputFilter(ScreenInput& input, Geometry geometry, QObject* parent = nullptr);
  void install(QWidget* picture);
  // Runs on every pointer move and hover before it is mapped and sent (the pan follows it).
  void setMoveHook(std::function<void(QPointF)> hook) { move_ = std::move(hook); }
  // The record of a Qt key event (exposed for tests).
  static KeyInfo keyInfo(const QKeyEvent& e);

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override;

 private:
  ScreenInput& input_;
  Geometry geometry_;
  std::function<void(QPointF)> move_;
};

}  // namespace qel::app
