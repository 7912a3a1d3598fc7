// The screen host behind the program's screen tunnels.
#pragma once

#include <functional>
#include <string>

#include "agent2/tunnel/tunnel.h"
#include "base/context.h"
#include "base/error.h"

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

// The clipboard modes of the session user: the watcher prints the clipboard's changes until the
// context ends or its output closes; the placer puts the files listed in a file on the clipboard
// (exit code 0, else 1).
struct ClipboardModes {
  std::function<void(const Context& ctx)> watch;
  std::function<Error(const std::string& list_file)> place;
};
ClipboardModes ProgramClipboardModes();

}  // namespace qel::agent2
