// The platform's Remote Desktop client (mstsc.exe in the system folder), started with its own
// command line: an RDP file or "/v:" and a target, then "/admin" for the console session.
//
// Linux: a Windows layout under the platform root that holds System32\mstsc.exe keeps it;
// otherwise the client is FreeRDP's xfreerdp (found on PATH) on $DISPLAY, given the same file
// (FreeRDP reads .rdp files, UTF-16LE ones too) or target and "/admin". FreeRDP cannot open the
// password that the file carries sealed for this user ("password 51:b:"), so it is opened here
// and handed to the client on its standard input, never on its command line. The client always
// connects to a loopback tunnel port whose far end the session has already authenticated, where
// no server certificate can match the name 127.0.0.1, so FreeRDP does not check it (mstsc asks
// the user instead; FreeRDP would ask on a terminal there is none of).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace qel::platform {

struct RemoteDesktopLaunch {
  ProcessOptions options;
  // Written to the client's standard input, which is then closed; empty: no input at all.
  std::string input;
};

// The start of the client for its mstsc command line. Fails when the file's password does not
// open ("rdp file: the saved password cannot be opened").
Result<RemoteDesktopLaunch> RemoteDesktopCommand(const std::vector<std::string>& args);

// Starts the client (RemoteDesktopCommand, then its input) and returns it.
Result<ProcessPtr> StartRemoteDesktopClient(const std::vector<std::string>& args);

}  // namespace qel::platform
