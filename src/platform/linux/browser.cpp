#include "platform/browser.h"

#include "platform/commands.h"

namespace qel::platform {

std::vector<std::filesystem::path> BrowserCandidates() {
  return {"/usr/bin/chromium"};
}

std::vector<std::vector<std::string>> URLHandlerCommands() {
  return {{"xdg-open"}};
}

Error ShellOpen(std::string_view target) {
  return RunCommand(
             Context::Background(),
             {.program = "xdg-open", .args = {std::string(target)}, .hidden = false, .wait = false})
      .err;
}

}  // namespace qel::platform
