// Local named pipes (CreateNamedPipeW, CreateFileW on "\\.\pipe\NAME", ConnectNamedPipe,
// GetNamedPipeServerProcessId / GetNamedPipeClientProcessId), byte-stream mode, as Conns.
//
// Linux: Unix domain stream sockets under the platform root (ROOT/.kernel/pipes), one socket
// file per pipe name (names compare without regard to case, as Windows does). The security
// descriptor (SDDL) becomes the socket file's mode: a descriptor that admits Authenticated
// Users or Everyone gives 0666, any other 0600. The listener creates the first instance of a
// name exclusively: while another listener serves the name, creating one fails with "Access is
// denied." (error 5); a socket left by a server that ended is replaced. Who serves a name is
// decided by a lock in a folder that only this user can enter (ROOT/.kernel/pipes/.locks, 0700),
// so no other user can hold a name by opening its lock. The process at the other end of a
// connection comes from SO_PEERCRED; its token (user and session) from sessions.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/net.h"

namespace qel::platform {

// Creates the pipe's listener with the security descriptor (SDDL text): each Accept is one
// client's connection; any number of instances. Close frees the name.
Result<std::unique_ptr<Listener>> ListenPipe(std::string_view name, std::string_view sddl);

// Opens an existing pipe for reading and writing (anonymous impersonation, so the server can't
// act as the client). While every instance is busy it tries again every 10 ms until timeout
// has passed; any other failure fails at once: "The system cannot find the file specified."
// (error 2) when no server serves the name.
Result<ConnPtr> DialPipe(std::string_view name, Duration timeout);

// The process at the other end of a pipe connection: the server for a connection that
// DialPipe opened (GetNamedPipeServerProcessId), the client for an accepted one.
Result<std::uint32_t> PipePeerProcessId(Conn& conn);

}  // namespace qel::platform
