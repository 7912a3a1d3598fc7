#include "platform/gdi.h"

namespace qel::platform {

const Error& ErrLendUnavailable = *new Error("gdi: no lendable screen pixels");

Result<LentPixels> Gdi::LendFromScreen(int, int, int, int) {
  return Unexpected(ErrLendUnavailable);
}

}  // namespace qel::platform
