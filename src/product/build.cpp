#include "product/build.h"

#include <mutex>

namespace qel::product {

namespace {
std::mutex build_mu;
std::string build_commit;
}  // namespace

std::string_view ReleaseVersion() {
  return QEL_RELEASE_VERSION;
}

std::string BuildCommit() {
  std::lock_guard lk(build_mu);
  return build_commit;
}

void SetBuildCommit(std::string_view commit) {
  std::lock_guard lk(build_mu);
  build_commit = std::string(commit);
}

}  // namespace qel::product
