// The screen host behind the program's screen tunnels.
#pragma once

#include "agent2/tunnel.h"

namespace qel::agent2 {

// The screen side of one new tunnel: serves its streams with the screen host, all runs of the
// tunnel sharing one codec memory.
ScreenTunnelPtr NewScreenTunnel();

}  // namespace qel::agent2
