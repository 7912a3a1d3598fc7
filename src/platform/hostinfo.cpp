#include "platform/hostinfo.h"

#include <signal.h>
#include <sys/utsname.h>

#include <system_error>

namespace qel::platform {

Result<std::string> ComputerName() {
  struct utsname u {};
  if (::uname(&u) != 0) return Unexpected(Error("hostinfo: the computer name cannot be read"));
  return std::string(u.nodename);
}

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

void TerminateProcessID(std::uint32_t pid, std::uint32_t) {
  if (pid == 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace qel::platform
