// The screen host behind the program's screen tunnels.
#pragma once

#include "agent2/entry.h"
#include "agent2/tunnel.h"

namespace qel::agent2 {

// The screen side of one new tunnel: serves its streams with the screen host, all runs of the
// tunnel sharing one codec memory.
ScreenTunnelPtr NewScreenTunnel();

// Ends the threads of the screen host's process-wide facilities (the session's clipboard) at the
// program's orderly end, before static objects go.
void ShutdownScreenHost();

// The clipboard watcher and placer modes on the session's clipboard.
ClipboardModes ProgramClipboardModes();

}  // namespace qel::agent2
