// Machine-wide settings files on Linux: access(2) and mode 0644; private files: mode 0600.
#include "platform/machinefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/sysutil.h"

namespace qel::platform {

Error CheckMayReplace(const std::filesystem::path& path) {
  auto denied = [](const std::filesystem::path& p, int err) {
    return Wrapf(detail::ErrnoError(err), "machinefile: {} is not writable by this process",
                 p.string());
  };
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    return denied(path, errno);
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK | X_OK) != 0 && errno != ENOENT) return denied(dir, errno);
  return {};
}

bool OnlyAdminsMayWrite(const std::filesystem::path& path) {
  auto guarded = [](const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return guarded(path) && guarded(dir);
}

Error ProtectMachineFile(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0644) != 0) {
    return Wrapf(detail::ErrnoError(errno), "machinefile: chmod {}", path.string());
  }
  return {};
}

namespace {

Error writeReplacing(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::random_device rd;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", rd(), rd());
  std::filesystem::path tmp = path;
  tmp += suffix;
  auto fail = [&](std::string_view op, int err) {
    Error e = Wrapf(detail::ErrnoError(err), "{} {}", op, tmp.string());
    ::unlink(tmp.c_str());
    return e;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Wrapf(detail::ErrnoError(errno), "open {}", tmp.string());
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail("sync", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace

Error WriteMachineFile(const std::filesystem::path& path, std::string_view data) {
  return writeReplacing(path, data, 0644);
}

Error WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  return writeReplacing(path, data, 0600);
}

}  // namespace qel::platform
