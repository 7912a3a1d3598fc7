// The program's own windows (RegisterClass / CreateWindowEx, owner-drawn buttons, PostMessage,
// the GetMessage / DispatchMessage loop, MessageBox) and drawing in them (GDI: FillRect,
// RoundRect, Ellipse, DrawText, a 32-bit DIB copy).
//
// A window is driven by its window procedure, which the caller gives: the system sends it the
// messages below on the window's own thread (the thread that created it and runs the loop), and
// paint, erase and draw-item messages carry the device context to draw with. What a procedure
// returns for a message it leaves to default processing is DefaultProc's result; the default
// for kClose destroys the window.
//
// On Linux the window system is Qt Widgets on the X display (platform/qt); a scriptable fake
// records what is drawn (platform/fake).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "platform/pixels.h"

namespace qel::platform {

struct RGB {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

// A font as CreateFont is asked for it: face, character height in pixels, weight (100 to 900).
struct FontSpec {
  std::string face;
  int pixel_height = 12;
  int weight = 400;
  bool operator==(const FontSpec&) const = default;
};

// DrawText formats.
enum TextFormat : unsigned {
  kTextLeft = 0x0,
  kTextCenter = 0x1,
  kTextVCenter = 0x4,
  kTextWordBreak = 0x10,
  kTextSingleLine = 0x20,
  kTextEndEllipsis = 0x8000,
};

// A device context: every call draws at once, in client coordinates of its window (or button).
// Text is drawn with a transparent background. Shapes use a 1-pixel pen and a solid brush.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void FillRect(const Rect& r, RGB color) = 0;
  // A rounded rectangle whose corners are ellipses of radius × radius pixels (RoundRect's
  // ellipse width and height).
  virtual void RoundRect(const Rect& r, int radius, RGB pen, RGB fill) = 0;
  virtual void Ellipse(const Rect& r, RGB pen, RGB fill) = 0;
  virtual void Text(const Rect& r, std::string_view utf8, const FontSpec& font, RGB color,
                    unsigned format) = 0;
  // A 32-bit top-down DIB copied unscaled to (x, y): width × height pixels of blue, green, red,
  // unused.
  virtual void Image(int x, int y, int width, int height, ByteView bgrx) = 0;
};

enum class MsgKind {
  kDestroy,          // WM_DESTROY
  kPaint,            // WM_PAINT: canvas set
  kClose,            // WM_CLOSE: the close box, Alt+F4, or SendClose
  kEraseBackground,  // WM_ERASEBKGND: canvas set
  kDrawItem,         // WM_DRAWITEM of an owner-drawn button: canvas, id, item, selected
  kCommand,          // WM_COMMAND of a button: id and notify
  kApp,              // WM_APP + id, posted with Window::Post
};

inline constexpr int kButtonClicked = 0;  // BN_CLICKED

struct WindowMessage {
  MsgKind kind = MsgKind::kPaint;
  int id = 0;
  int notify = 0;
  bool selected = false;  // draw item: the button is pressed
  Rect item;              // draw item: the button's rectangle in its own coordinates
  Canvas* canvas = nullptr;
};

class Window;
using WindowProc = std::function<std::int64_t(Window& window, const WindowMessage& msg)>;

struct WindowSpec {
  std::string class_name;
  std::string title;
  Rect outer;      // position and outer size (with the frame)
  RGB background;  // the class brush
  WindowProc proc;
};

struct ButtonSpec {
  int id = 0;
  std::string text;
  Rect rect;  // in the parent's client coordinates
  FontSpec font;
  bool owner_draw = true;
  bool tab_stop = true;
};

// A window handle. Post may be called from any thread and after the window is gone (it then
// does nothing); every other call belongs to the window's thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual Error AddButton(const ButtonSpec& spec) = 0;
  // The big and small icons from an ICO file.
  virtual Error SetIcon(const std::filesystem::path& ico) = 0;
  virtual void Show() = 0;
  // The whole client area is repainted, background included.
  virtual void Invalidate() = 0;
  // WM_APP + id to the window's procedure, later, on its thread.
  virtual void Post(int id) = 0;
  // SendMessage(WM_CLOSE): the procedure gets kClose now.
  virtual void SendClose() = 0;
  // DestroyWindow: the procedure gets kDestroy, the window goes.
  virtual void Destroy() = 0;
  // Default processing of a message (DefWindowProc).
  virtual std::int64_t DefaultProc(const WindowMessage& msg) = 0;
  virtual Rect ClientRect() = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Creates the window (hidden until Show); the creating thread owns it.
  virtual Result<std::shared_ptr<Window>> NewWindow(const WindowSpec& spec) = 0;
  // The outer size of a window with a caption and system menu whose client area is
  // width × height (AdjustWindowRect).
  virtual Rect OuterRect(int width, int height) = 0;
  // The primary monitor's work area (empty when unknown) and the primary screen.
  virtual Rect WorkArea() = 0;
  virtual Rect PrimaryScreen() = 0;
  // Runs the calling thread's message loop until PostQuit.
  virtual void RunLoop() = 0;
  // PostQuitMessage: the loop ends once the messages before it are handled.
  virtual void PostQuit() = 0;
  // MessageBox without owner: information icon, one OK button; waits for it.
  virtual void Alert(const std::string& title, const std::string& text) = 0;
};

}  // namespace qel::platform
