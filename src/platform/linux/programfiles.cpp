#include "platform/programfiles.h"

#include "platform/sysutil.h"

namespace qel::platform {

std::string ProgramFile(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() > kExe.size() &&
      detail::EqualFoldAscii(name.substr(name.size() - kExe.size()), kExe)) {
    name.remove_suffix(kExe.size());
  }
  return std::string(name);
}

}  // namespace qel::platform
