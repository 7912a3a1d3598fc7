#include "platform/temproot_testutil.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "platform/shm.h"

namespace qel::platform::testing {

std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-platform-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(tmpl);
}

TempRoot::TempRoot() : path_(MakeTempDir()) {
  if (const char* v = getenv("QEL_PLATFORM_ROOT")) previous_ = v;
  setenv("QEL_PLATFORM_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  // Shared memory of processes that were killed under this root goes with it.
  const std::string prefix = PosixSharedPrefix(path_).substr(1);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
  }
  if (previous_) {
    setenv("QEL_PLATFORM_ROOT", previous_->c_str(), 1);
  } else {
    unsetenv("QEL_PLATFORM_ROOT");
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qel::platform::testing
