// The screen host behind the program's screen tunnels.
#pragma once

#include "agent2/entry.h"
#include "agent2/tunnel/tunnel.h"

namespace qel::screen {
class ControlPipe;
class PrinterRedirector;
}  // namespace qel::screen
namespace qel::platform {
class Clipboard;
}  // namespace qel::platform

namespace qel::agent2 {

// The screen side of one new tunnel: serves its streams with the screen host, all runs of the
// tunnel sharing one codec memory.
ScreenTunnelPtr NewScreenTunnel();

// Readies the screen host of a helper mode before any tunnel: Ctrl+Alt+Del goes to the
// service over pipe, and the streams' printer redirection is printers (none when null) instead of
// the process's own session's.
void UseHelperScreenHost(screen::ControlPipe* pipe, screen::PrinterRedirector* printers);

// The session's clipboard on the display of $DISPLAY, shared by every tunnel.
platform::Clipboard& ProgramClipboard();

// Ends the threads of the screen host's process-wide facilities (the session's clipboard) at the
// program's orderly end, before static objects go.
void ShutdownScreenHost();

// The clipboard watcher and placer modes on the session's clipboard.
ClipboardModes ProgramClipboardModes();

}  // namespace qel::agent2
