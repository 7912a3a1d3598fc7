// Test fixture: a private Xvfb server, and a client that draws known content on it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qel::platform::x11 {

// An Xvfb server of its own for a test: a free display number in :50 to :99 (its lock file
// absent), local connections only. The destructor ends the server by its process id.
class Xvfb {
 public:
  // Starts the server with one screen of width × height × depth and waits, at most 10 s, until it
  // accepts a connection.
  static Result<std::unique_ptr<Xvfb>> Start(int width = 1280, int height = 720, int depth = 24);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  Xvfb() = default;
  std::string display_;
  pid_t pid_ = -1;
  int lock_fd_ = -1;  // our claim on the display number, held while the server runs
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A client connection that draws on the server. Every call waits until the server has done it.
class Painter {
 public:
  using Id = std::uint64_t;

  static Result<std::unique_ptr<Painter>> Connect(const std::string& display);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  Id Root() const;
  // Paints the root window's background.
  void FillRoot(Rgb color);
  // A top-level window at (x, y) filled with color; override_redirect keeps a window manager's
  // hands off it. Mapped unless told otherwise; the call returns once it shows.
  Id Window(int x, int y, int w, int h, Rgb color, bool map = true, bool override_redirect = true);
  void Fill(Id window, int x, int y, int w, int h, Rgb color);
  // A checkerboard of cell × cell squares, a at the top-left.
  void Checker(Id window, int w, int h, int cell, Rgb a, Rgb b);
  void Map(Id window);
  void Unmap(Id window);
  void Raise(Id window);
  void Move(Id window, int x, int y);
  void Destroy(Id window);
  void Resize(Id window, int w, int h);
  // Minimises the window as a window manager does: WM_STATE iconic, unmapped.
  void Iconify(Id window);
  // Whether the window is mapped and viewable.
  bool Mapped(Id window);

  void SetClass(Id window, const std::string& name, const std::string& cls);
  // Sets _NET_WM_NAME (UTF-8) and WM_NAME.
  void SetTitle(Id window, const std::string& title);
  // The atom names of the window's _NET_WM_STATE.
  std::vector<std::string> WmState(Id window);
  // Sets _NET_WM_WINDOW_TYPE to the one atom ("_NET_WM_WINDOW_TYPE_DOCK").
  void SetType(Id window, const std::string& type_atom);
  void SetTransientFor(Id window, Id owner);
  // WM_HINTS with input False.
  void SetNoInput(Id window);
  // _NET_CLIENT_LIST_STACKING on the root, bottom first, as a window manager keeps it.
  void SetStacking(const std::vector<Id>& bottom_first);
  void SetActive(Id window);

  // Cursors of a window: a cursor-font shape (XC_xterm and the like) carrying a name, a
  // transparent one, and a w × h square of one colour with its hot spot.
  void DefineFontCursor(Id window, unsigned shape, const std::string& name);
  void DefineBlankCursor(Id window);
  void DefineSquareCursor(Id window, int w, int h, int hot_x, int hot_y, Rgb color);
  void Warp(int x, int y);
  // Lays the screen out as RandR monitors {x, y, w, h}, the first primary and holding the
  // server's output, so that they replace the one monitor of the whole screen.
  void SetMonitors(const std::vector<std::array<int, 4>>& boxes);
  // Where the pointer is on the root.
  std::pair<int, int> Pointer();

  // The pixel at (x, y) of the root as the server has it.
  Rgb RootPixel(int x, int y);
  // The w × h pixels from (x, y) of the root, rows top to bottom.
  std::vector<Rgb> RootImage(int x, int y, int w, int h);

  // A mapped top-level window whose title (_NET_WM_NAME, else WM_NAME) is title, or 0.
  Id FindTitled(const std::string& title);
  // Asks the window to close as a window manager's close box does (WM_DELETE_WINDOW).
  void RequestClose(Id window);
  // Synthetic input (XTest): a left click at (x, y) of the root; a key chord of keysym names
  // ("Alt_L", "F4"), pressed in order and released in reverse.
  void Click(int x, int y);
  void Keys(const std::vector<std::string>& keysyms);

 private:
  Painter() = default;
  void Sync();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::platform::x11
