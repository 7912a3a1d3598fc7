#include "platform/fake/fake_shell.h"

namespace qel::platform::fake {

DrawnIcon FakeShell::Icon(std::uint8_t alpha) {
  DrawnIcon i;
  i.bgra.assign(DrawnIcon::kSize * DrawnIcon::kSize * 4, 0);
  for (std::size_t k = 0; k < i.bgra.size(); k += 4) {
    i.bgra[k] = 200;  // blue
    i.bgra[k + 3] = alpha;
  }
  return i;
}

std::string FakeShell::WindowText(WindowHandle w) {
  std::lock_guard lk(mu);
  auto it = texts.find(w);
  return it == texts.end() ? std::string() : it->second;
}

ProcessId FakeShell::WindowProcess(WindowHandle w) {
  std::lock_guard lk(mu);
  auto it = pids.find(w);
  return it == pids.end() ? 0 : it->second;
}

std::string FakeShell::ProcessImagePath(ProcessId p) {
  std::lock_guard lk(mu);
  auto it = images.find(p);
  return it == images.end() ? std::string() : it->second;
}

std::optional<DrawnIcon> FakeShell::WindowIcon(WindowHandle w) {
  std::lock_guard lk(mu);
  if (!iconWindows.count(w)) return std::nullopt;
  return Icon(0);
}

std::optional<DrawnIcon> FakeShell::FileIcon(const std::filesystem::path& p) {
  std::lock_guard lk(mu);
  ++fileIcons;
  auto ext = p.extension().string();
  if (ext == ".lnk" || ext == ".LNK") return Icon(255);
  return std::nullopt;
}

bool FakeShell::PostClose(WindowHandle w) {
  std::lock_guard lk(mu);
  closed.push_back(w);
  return true;
}

Error FakeShell::OpenShortcut(const std::filesystem::path& p) {
  std::lock_guard lk(mu);
  opened.push_back(p);
  return {};
}

}  // namespace qel::platform::fake
