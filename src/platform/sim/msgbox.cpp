#include "platform/msgbox.h"

#include <string>
#include <system_error>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/knownfolders.h"

namespace qel::platform {

namespace fs = std::filesystem;

int ShowMessageBox(std::string_view title, std::string_view text, MessageButtons buttons,
                   MessageIcon /*icon*/) {
  fs::path dir = PlatformRoot() / "Windows" / "MessageBoxes";
  if (MakeDirs(dir, 0755)) return kIdCancel;
  // The first free number names the record.
  for (int n = 1; n < 100000; ++n) {
    fs::path f = dir / (std::to_string(n) + ".txt");
    std::error_code ec;
    if (fs::exists(f, ec)) continue;
    (void)WriteFileAtomic(f, std::string(title) + "\n" + std::string(text), 0644);
    break;
  }
  auto answer = ReadFileLimited(dir / "answer", 256);
  std::string a = answer ? ToLowerASCII(TrimSpaceASCII(answer->substr(0, answer->find('\n')))) : "";
  if (buttons == MessageButtons::kOk) return kIdOk;
  if (a == "yes") return kIdYes;
  if (a == "no") return kIdNo;
  return kIdCancel;
}

}  // namespace qel::platform
