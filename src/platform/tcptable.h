// The TCP connection table: which user owns the socket at one end of a TCP connection.
//
// Windows: GetExtendedTcpTable / GetExtendedTcp6Table with the owning process id of the row,
// then that process's token user. Linux: the uid column of /proc/net/tcp and /proc/net/tcp6.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace qel::platform
