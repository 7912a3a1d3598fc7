// Reachability of the local RDP port.
#pragma once

#include <string_view>

#include "base/clock.h"

namespace qel::screen {

// True when a TCP connection to address ("host:port") is made within timeout (800 ms by
// default); the connection is closed again at once.
bool RDPReady(std::string_view address, Duration timeout = std::chrono::milliseconds(800));

}  // namespace qel::screen
