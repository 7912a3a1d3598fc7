#include "screen/protocol/rdp.h"

#include "base/context.h"
#include "base/net.h"

namespace qel::screen {

bool RDPReady(std::string_view address, Duration timeout) {
  auto conn = DialTCP(Context::Background(), address, timeout);
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

}  // namespace qel::screen
