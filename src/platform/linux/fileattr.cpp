#include "platform/fileattr.h"

namespace qel::platform {

bool IsHiddenPath(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  std::filesystem::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // "dir/" names dir
  std::string s = name.string();
  return s.size() > 1 && s[0] == '.' && s != "..";
}

}  // namespace qel::platform
