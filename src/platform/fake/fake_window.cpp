#include "platform/fake/fake_window.h"

namespace qel::platform {

void RecordingCanvas::FillRect(const Rect& r, RGB color) {
  ops.push_back({.kind = DrawOp::kFill, .rect = r, .fill = color});
}
void RecordingCanvas::RoundRect(const Rect& r, int radius, RGB pen, RGB fill) {
  ops.push_back(
      {.kind = DrawOp::kRoundRect, .rect = r, .pen = pen, .fill = fill, .radius = radius});
}
void RecordingCanvas::Ellipse(const Rect& r, RGB pen, RGB fill) {
  ops.push_back({.kind = DrawOp::kEllipse, .rect = r, .pen = pen, .fill = fill});
}
void RecordingCanvas::Text(const Rect& r, std::string_view utf8, const FontSpec& font, RGB color,
                           unsigned format) {
  ops.push_back({.kind = DrawOp::kText,
                 .rect = r,
                 .fill = color,
                 .text = std::string(utf8),
                 .font = font,
                 .format = format});
}
void RecordingCanvas::Image(int x, int y, int width, int height, ByteView bgrx) {
  DrawOp op{.kind = DrawOp::kImage, .rect = Rect{x, y, x + width, y + height}};
  if (bgrx.size() >= 4) op.fill = RGB{bgrx[2], bgrx[1], bgrx[0]};  // the first pixel
  ops.push_back(op);
}

Error FakeWindow::AddButton(const ButtonSpec& spec) {
  if (destroyed) return Error("window: destroyed");
  buttons.push_back(spec);
  return {};
}

Error FakeWindow::SetIcon(const std::filesystem::path& ico) {
  icon = ico;
  return {};
}

void FakeWindow::Post(int id) {
  std::lock_guard lk(sys_.mu_);
  sys_.posted_.emplace_back(this, id);
}

void FakeWindow::Destroy() {
  if (destroyed) return;
  Deliver({.kind = MsgKind::kDestroy});
  destroyed = true;
}

std::int64_t FakeWindow::DefaultProc(const WindowMessage& msg) {
  if (msg.kind == MsgKind::kClose) Destroy();
  return 0;
}

Rect FakeWindow::ClientRect() {
  Rect outer = spec_.outer;
  int f = sys_.frame;
  return Rect{0, 0, outer.Width() - 2 * f, outer.Height() - 4 * f};
}

std::int64_t FakeWindow::Deliver(const WindowMessage& msg) {
  if (destroyed) return 0;
  if (!spec_.proc) return DefaultProc(msg);
  return spec_.proc(*this, msg);
}

std::vector<DrawOp> FakeWindow::Paint() {
  RecordingCanvas c;
  if (Deliver({.kind = MsgKind::kEraseBackground, .canvas = &c}) == 0) {
    c.FillRect(ClientRect(), spec_.background);
  }
  Deliver({.kind = MsgKind::kPaint, .canvas = &c});
  return c.ops;
}

std::vector<DrawOp> FakeWindow::DrawButton(int id, bool selected) {
  RecordingCanvas c;
  for (const auto& b : buttons) {
    if (b.id != id) continue;
    Deliver({.kind = MsgKind::kDrawItem,
             .id = id,
             .selected = selected,
             .item = Rect{0, 0, b.rect.Width(), b.rect.Height()},
             .canvas = &c});
  }
  return c.ops;
}

Result<std::shared_ptr<Window>> FakeWindowSystem::NewWindow(const WindowSpec& spec) {
  if (fail_create) return Unexpected(Error("window: creation failed"));
  auto w = std::make_shared<FakeWindow>(*this, spec);
  windows.push_back(w);
  return w;
}

Rect FakeWindowSystem::OuterRect(int width, int height) {
  return Rect{-frame, -3 * frame, width + frame, height + frame};
}

void FakeWindowSystem::RunLoop() {
  std::size_t step = 0;
  while (!quit) {
    std::pair<FakeWindow*, int> msg{nullptr, 0};
    {
      std::lock_guard lk(mu_);
      if (!posted_.empty()) {
        msg = posted_.front();
        posted_.pop_front();
      }
    }
    if (msg.first) {
      msg.first->Deliver({.kind = MsgKind::kApp, .id = msg.second});
    } else if (step < script.size() && !windows.empty()) {
      script[step++](*windows.back());
    } else {
      break;
    }
  }
}

void FakeWindowSystem::PostQuit() {
  quit = true;
}

void FakeWindowSystem::Alert(const std::string& title, const std::string& text) {
  alerts.emplace_back(title, text);
}

}  // namespace qel::platform
