// Linked into test programs whose code writes under the platform root (transfer folders, state
// files): unless a root is already set, the whole program runs in a temporary root of its own,
// removed when it ends.
#include <stdlib.h>

#include <memory>

#include "platform/temproot_testutil.h"

namespace {

std::unique_ptr<qel::platform::testing::TempRoot> programRoot() {
  if (getenv("QEL_PLATFORM_ROOT")) return nullptr;
  return std::make_unique<qel::platform::testing::TempRoot>();
}

const auto root = programRoot();

}  // namespace
