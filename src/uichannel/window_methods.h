// The runner's side of the window channel: the methods of `qel/window` with their arguments and
// error codes, the remote cursor and picture rectangle, fullscreen, the clipboard, file
// dialogs, hidden-file checks and the video texture, and the two events sent to the UI. The
// native window work goes through WindowHost and FileDialogs (the Qt window in the runner,
// fakes in tests). Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "uichannel/codec.h"

namespace qel::platform {
class Clipboard;
}

namespace qel::uichannel {

class WindowChannel;
class TextureRegistry;

// In physical pixels of the UI's view, from its top-left corner.
struct PictureRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool Empty() const { return !(left < right && top < bottom); }
  // Left and top edges inside, right and bottom outside; never inside an empty rectangle.
  bool Contains(int x, int y) const {
    return !Empty() && x >= left && x < right && y >= top && y < bottom;
  }
};

// A remote cursor shape: colour pixels (blue, green, red, alpha; rows from the top) and the
// 1-bit mask (1 = transparent where alpha is below 16; rows padded to 16-bit words, the most
// significant bit the leftmost pixel).
struct CursorImage {
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  Bytes bgra;
  Bytes mask;
  int mask_stride = 0;
};
// The cursor of w × h pixels (1..256 each, at least w × h × 4 bytes), hot spot clamped into it;
// nullopt when the bitmap is outside those limits.
std::optional<CursorImage> BuildCursorImage(ByteView pixels, int w, int h, int hot_x, int hot_y);

// A device-independent bitmap (BITMAPINFOHEADER, 24 or 32 bits, uncompressed or with the
// standard masks, bottom-up or top-down) as PNG; nullopt for anything else.
std::optional<Bytes> DibToPng(ByteView dib);

// The window's place on the screen, saved while it is fullscreen.
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool operator==(const Placement&) const = default;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual Placement SavePlacement() = 0;
  // A frameless window covering the monitor nearest to the window.
  virtual void ShowFullscreen() = 0;
  // Framed again at p (maximised when p was).
  virtual void RestorePlacement(const Placement& p) = 0;
  // The remote cursor or the picture rectangle changed: show the active remote cursor while the
  // pointer is in the picture, the UI's own cursor elsewhere.
  virtual void RemoteCursorChanged() = 0;
  // Whether the window's own toolkit holds the clipboard (text the UI put there). Its content is
  // then no file list and no picture, and it is not read through the clipboard: the toolkit
  // serves it from the very thread that would wait for the answer.
  virtual bool ToolkitHoldsClipboard() { return false; }
};

// Modal dialogs owned by the main window; each offers the one filter "Все файлы" (*.*).
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Existing files, several allowed; empty when cancelled.
  virtual std::vector<std::string> PickFiles() = 0;
  // A path to save to (asks before overwriting), starting with name; nullopt when cancelled.
  virtual std::optional<std::string> SaveFile(const std::string& name) = 0;
  // A file-system folder, titled "Куда сохранить файлы"; nullopt when cancelled.
  virtual std::optional<std::string> PickFolder() = 0;
};

inline constexpr std::size_t kClipboardImageLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxDroppedFiles = 50;

class WindowMethods {
 public:
  // Installs itself as channel's method handler; clipboard may be null (no clipboard).
  WindowMethods(WindowChannel& channel, WindowHost& host, FileDialogs& dialogs,
                platform::Clipboard* clipboard, TextureRegistry& textures);
  ~WindowMethods();
  WindowMethods(const WindowMethods&) = delete;
  WindowMethods& operator=(const WindowMethods&) = delete;

  // One call of the UI, answered once.
  MethodReply Handle(const MethodCall& call);

  // The window's events: a clipboard change, and files dropped at (x, y) of the view.
  void ClipboardChanged();
  void FilesDropped(int x, int y, const std::vector<std::string>& paths);

  // What the runner knows of the engine, answered to `engineStatus`: state "running",
  // "foreign" (the engine's port is held by another program, which the UI must not talk to) or
  // "failed", and the Russian text to show (empty when running).
  void SetEngineStatus(std::string state, std::string message);

  const PictureRect& Picture() const { return picture_; }
  // The remote cursor when it is enabled and has a shape, else nullptr.
  const CursorImage* ActiveCursor() const;

  // The window is closing: leaves fullscreen, drops the remote cursor, releases the texture and
  // detaches from the channel.
  void Release();

 private:
  MethodReply setFullscreen(const Value& arg);
  MethodReply remoteCursorRect(const Value& arg);
  MethodReply setRemoteCursor(const Value& arg);
  MethodReply clipboardProbe();
  MethodReply clipboardImage();
  MethodReply setClipboardFiles(const Value& arg);
  MethodReply updateVideoFrame(const Value& arg);

  WindowChannel* channel_;
  WindowHost& host_;
  FileDialogs& dialogs_;
  platform::Clipboard* clipboard_;
  TextureRegistry& textures_;
  std::optional<Placement> saved_;  // while fullscreen
  PictureRect picture_;
  std::optional<CursorImage> cursor_;
  std::string engine_state_ = "running", engine_message_;
};

}  // namespace qel::uichannel
