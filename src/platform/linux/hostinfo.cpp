#include "platform/hostinfo.h"

#include <system_error>

namespace qel::platform {

Result<std::filesystem::path> LongPathName(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Unexpected(Error("The system cannot find the file specified."));
  }
  return path;
}

Result<std::filesystem::path> ShortPathName(const std::filesystem::path&) {
  return Unexpected(Error("hostinfo: no short names on this file system"));
}

}  // namespace qel::platform
