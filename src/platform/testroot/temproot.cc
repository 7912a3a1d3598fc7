#include "platform/temproot_testutil.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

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
  if (previous_) {
    setenv("QEL_PLATFORM_ROOT", previous_->c_str(), 1);
  } else {
    unsetenv("QEL_PLATFORM_ROOT");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qel::platform::testing
