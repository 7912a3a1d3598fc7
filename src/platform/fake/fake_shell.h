// A scriptable shell for tests: window texts, processes and icons from maps, a log of close
// requests and opened shortcuts.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/shell.h"

namespace qel::platform::fake {

class FakeShell final : public Shell {
 public:
  // A drawn icon of one blue colour with this alpha.
  static DrawnIcon Icon(std::uint8_t alpha);

  std::string WindowText(WindowHandle w) override;
  ProcessId WindowProcess(WindowHandle w) override;
  std::string ProcessImagePath(ProcessId p) override;
  // Windows in iconWindows have an icon without alpha.
  std::optional<DrawnIcon> WindowIcon(WindowHandle w) override;
  // Files ending in ".lnk" (any case) have an opaque icon; FileIcons counts the questions.
  std::optional<DrawnIcon> FileIcon(const std::filesystem::path& p) override;
  bool PostClose(WindowHandle w) override;
  Error OpenShortcut(const std::filesystem::path& p) override;

  // Scripting; every member is guarded by mu.
  std::mutex mu;
  std::map<WindowHandle, std::string> texts;
  std::map<WindowHandle, ProcessId> pids;
  std::map<ProcessId, std::string> images;
  std::set<WindowHandle> iconWindows;
  int fileIcons = 0;
  std::vector<WindowHandle> closed;
  std::vector<std::filesystem::path> opened;
};

}  // namespace qel::platform::fake
