// Writers on POSIX file descriptors (log.h): FdWriter, appending files, standard output and error.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileutil.h"

namespace qel {

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FdWriter::Write(ByteView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("write: {}", ErrnoText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Error FdWriter::Sync() {
  if (::fsync(fd_) != 0) return Error(ErrnoText(errno));
  return {};
}

Result<std::shared_ptr<FdWriter>> OpenAppendFile(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  return std::make_shared<FdWriter>(fd, true);
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO, false);
  return w;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO, false);
  return w;
}

}  // namespace qel
