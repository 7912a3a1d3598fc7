// A scriptable window system for tests: windows whose procedures the test drives message by
// message, canvases that record every drawing call, a loop that runs what the test scripted and
// what was posted, and a log of alerts.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"

namespace qel::platform {

// One drawing call as a canvas received it.
struct DrawOp {
  enum Kind { kFill, kRoundRect, kEllipse, kText, kImage } kind = kFill;
  Rect rect;
  RGB pen, fill;  // fill is the colour of FillRect and of text
  int radius = 0;
  std::string text;
  FontSpec font;
  unsigned format = 0;
};

class RecordingCanvas final : public Canvas {
 public:
  void FillRect(const Rect& r, RGB color) override;
  void RoundRect(const Rect& r, int radius, RGB pen, RGB fill) override;
  void Ellipse(const Rect& r, RGB pen, RGB fill) override;
  void Text(const Rect& r, std::string_view utf8, const FontSpec& font, RGB color,
            unsigned format) override;
  void Image(int x, int y, int width, int height, ByteView bgrx) override;
  std::vector<DrawOp> ops;
};

class FakeWindowSystem;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeWindowSystem& sys, WindowSpec spec) : sys_(sys), spec_(std::move(spec)) {}
  Error AddButton(const ButtonSpec& spec) override;
  Error SetIcon(const std::filesystem::path& ico) override;
  void Show() override { shown = true; }
  void Invalidate() override { ++invalidations; }
  void Post(int id) override;
  void SendClose() override { Deliver({.kind = MsgKind::kClose}); }
  void Destroy() override;
  std::int64_t DefaultProc(const WindowMessage& msg) override;
  Rect ClientRect() override;

  // The procedure's answer to msg (0 once the window is destroyed).
  std::int64_t Deliver(const WindowMessage& msg);
  // Erase and paint into a fresh canvas; its calls.
  std::vector<DrawOp> Paint();
  // The draw-item message of a button into a fresh canvas; its calls.
  std::vector<DrawOp> DrawButton(int id, bool selected);

  const WindowSpec& spec() const { return spec_; }
  std::vector<ButtonSpec> buttons;
  std::filesystem::path icon;
  bool shown = false;
  bool destroyed = false;
  int invalidations = 0;

 private:
  FakeWindowSystem& sys_;
  WindowSpec spec_;
};

class FakeWindowSystem final : public WindowSystem {
 public:
  Result<std::shared_ptr<Window>> NewWindow(const WindowSpec& spec) override;
  Rect OuterRect(int width, int height) override;
  Rect WorkArea() override { return work_area; }
  Rect PrimaryScreen() override { return screen; }
  // Runs the script's steps, then the posted messages, until PostQuit (or nothing is left).
  void RunLoop() override;
  void PostQuit() override;
  void Alert(const std::string& title, const std::string& text) override;

  // Settings.
  Rect work_area{0, 0, 1920, 1040};
  Rect screen{0, 0, 1920, 1080};
  int frame = 8;  // border width on each side; the caption adds frame * 3 on top
  bool fail_create = false;
  // Steps the loop runs, in order, on the window made last.
  std::vector<std::function<void(FakeWindow&)>> script;

  // What happened.
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::vector<std::pair<std::string, std::string>> alerts;  // title, text
  bool quit = false;

 private:
  friend class FakeWindow;
  std::mutex mu_;
  std::deque<std::pair<FakeWindow*, int>> posted_;
};

}  // namespace qel::platform
