#include "platform/browser.h"

namespace qel::platform {

std::vector<std::filesystem::path> BrowserCandidates() {
  return {"/usr/bin/chromium"};
}

std::vector<std::vector<std::string>> URLHandlerCommands() {
  return {{"xdg-open"}};
}

}  // namespace qel::platform
