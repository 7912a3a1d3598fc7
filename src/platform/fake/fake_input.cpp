#include "platform/fake/fake_input.h"

namespace qel::platform {

std::vector<InputRecord> FakeInput::AllRecords() {
  std::lock_guard lk(mu);
  std::vector<InputRecord> all;
  for (const auto& s : sends) all.insert(all.end(), s.begin(), s.end());
  return all;
}

void FakeInput::Clear() {
  std::lock_guard lk(mu);
  sends.clear();
  legacy.clear();
  posted.clear();
  blocks.clear();
  attaches.clear();
  foregrounds.clear();
  set_cursor.clear();
}

SendResult FakeInput::SendInput(std::span<const InputRecord> records) {
  std::lock_guard lk(mu);
  sends.emplace_back(records.begin(), records.end());
  if (refuse_coords) {
    for (const auto& r : records) {
      if (r.type == kInputMouse && (r.flags & 0xC000) == refuse_coords) return {0, send_error};
    }
  }
  unsigned n = static_cast<unsigned>(records.size());
  if (!accept.empty()) {
    int a = accept.front();
    accept.erase(accept.begin());
    if (a >= 0 && static_cast<unsigned>(a) < n) return {static_cast<unsigned>(a), send_error};
  }
  return {n, 0};
}

void FakeInput::MouseEvent(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                           std::uint32_t data) {
  std::lock_guard lk(mu);
  legacy.push_back({flags, dx, dy, data});
}

bool FakeInput::BlockInput(bool block) {
  std::lock_guard lk(mu);
  blocks.push_back(block);
  return true;
}

std::optional<Point> FakeInput::CursorPos() {
  std::lock_guard lk(mu);
  return pinned ? *pinned : cursor;
}

std::uint32_t FakeInput::SetCursorPos(int x, int y) {
  std::lock_guard lk(mu);
  set_cursor.push_back({x, y});
  if (set_cursor_error) return set_cursor_error;
  cursor = {x, y};
  return 0;
}

int FakeInput::SystemMetric(int index) {
  std::lock_guard lk(mu);
  auto it = metrics.find(index);
  return it == metrics.end() ? 0 : it->second;
}

unsigned FakeInput::DoubleClickTime() {
  std::lock_guard lk(mu);
  return double_click_ms;
}

WindowHandle FakeInput::WindowFromPoint(Point p) {
  std::function<WindowHandle(Point)> fn;
  {
    std::lock_guard lk(mu);
    fn = window_at;
  }
  return fn ? fn(p) : 0;
}

std::optional<std::string> FakeInput::ClassName(WindowHandle window) {
  if (!window) return std::nullopt;
  return "FakeClass";
}

std::optional<std::string> FakeInput::Title(WindowHandle window) {
  if (!window) return std::nullopt;
  return "fake window";
}

std::optional<Point> FakeInput::ScreenToClient(WindowHandle window, Point p) {
  std::lock_guard lk(mu);
  auto it = client_origin.find(window);
  if (it == client_origin.end()) return std::nullopt;
  return Point{p.x - it->second.x, p.y - it->second.y};
}

bool FakeInput::PostMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                            std::int64_t lparam) {
  std::lock_guard lk(mu);
  if (!post_works) return false;
  posted.push_back({window, msg, wparam, lparam, false});
  return true;
}

void FakeInput::SendMessage(WindowHandle window, std::uint32_t msg, std::uint64_t wparam,
                            std::int64_t lparam) {
  std::lock_guard lk(mu);
  posted.push_back({window, msg, wparam, lparam, true});
}

WindowHandle FakeInput::ForegroundWindow() {
  std::lock_guard lk(mu);
  return foreground;
}

WindowHandle FakeInput::RootAncestor(WindowHandle window) {
  std::lock_guard lk(mu);
  if (!window) return 0;
  auto it = root_of.find(window);
  return it == root_of.end() ? window : it->second;
}

std::uint32_t FakeInput::WindowThread(WindowHandle window) {
  std::lock_guard lk(mu);
  if (!window) return 0;
  auto it = thread_of.find(window);
  return it == thread_of.end() ? 1 : it->second;
}

std::uint32_t FakeInput::CurrentThreadId() {
  std::lock_guard lk(mu);
  return thread_id;
}

bool FakeInput::AttachThreadInput(std::uint32_t from, std::uint32_t to, bool attach) {
  std::lock_guard lk(mu);
  attaches.emplace_back(from, to, attach);
  return true;
}

bool FakeInput::SetForegroundWindow(WindowHandle window) {
  std::lock_guard lk(mu);
  foregrounds.push_back(window);
  foreground = window;
  return true;
}

std::uint32_t FakeInput::MapVirtualKey(std::uint32_t vk) {
  std::lock_guard lk(mu);
  auto it = scan_of.find(vk);
  return it == scan_of.end() ? vk + 0x100 : it->second;
}

}  // namespace qel::platform
