#include "setup/service.h"

namespace qel::setup {

bool ServiceInstalled() {
  return false;
}

}  // namespace qel::setup
