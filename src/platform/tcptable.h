// The TCP connection table: which user owns the socket at one end of a TCP connection.
//
// Windows: GetExtendedTcpTable / GetExtendedTcp6Table with the owning process id of the row,
// then that process's token user and image name. Linux: the owner of one connection from the
// kernel's socket table (sock_diag), else the uid and inode columns of /proc/net/tcp and
// /proc/net/tcp6, the process whose /proc/<pid>/fd holds that socket, and its /proc/<pid>/exe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"

namespace qel::platform {

// A user as the table names it (the uid on Linux).
using UserID = std::uint32_t;

// The user of the current process (effective uid).
UserID CurrentUserID();

// The owner of the socket whose own address is local and whose peer is remote ("ip:port",
// IPv6 in brackets). For a connection accepted by a server, pass the accepted connection's
// remote address as local and its local address as remote to find the client's owner.
// Fails when no such connection is listed.
Result<UserID> TCPConnectionOwner(std::string_view local, std::string_view remote);

// The user of the client of a connection that a server accepted: the peer process's user for a
// local socket, the owner of the client's socket for TCP; nullopt when neither tells.
std::optional<UserID> ClientUserOf(Conn& accepted);

// The owner of a TCP listener.
struct TCPListener {
  UserID uid = 0;
  // The owning process and its program file; 0 and empty when the process cannot be looked
  // into (another user's process).
  std::uint32_t pid = 0;
  std::filesystem::path exe;
};

// The first IPv4 socket in the listening state on port (any local address). Fails when none is
// listed.
Result<TCPListener> TCPListenerOwner(std::uint16_t port);

}  // namespace qel::platform
