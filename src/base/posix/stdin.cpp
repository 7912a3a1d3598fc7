// Standard input as a Reader (io.h), on the POSIX descriptor 0.
#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace qel {

namespace {

class stdinReader final : public Reader {
 public:
  Result<std::size_t> Read(MutableByteView buf) override {
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Unexpected(ErrEOF);
      if (errno != EINTR) return Unexpected(Errorf("read standard input: errno {}", errno));
    }
  }
};

}  // namespace

std::shared_ptr<Reader> StandardInput() {
  return std::make_shared<stdinReader>();
}

}  // namespace qel
