#include "platform/x11shell/holder_testutil.h"

namespace qel::platform::x11::testing {

std::string ClipboardHolder() {
  return QEL_TEST_CLIPBOARD_HOLDER_EXE;
}

}  // namespace qel::platform::x11::testing
