// UDP hole punching with the "QELP" probe.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/net.h"

namespace qel::peerpath {

inline constexpr Duration kPunchTimeout = std::chrono::milliseconds(1500);
inline constexpr Duration kPunchPass = std::chrono::milliseconds(200);
inline constexpr std::string_view kPunchProbe = "QELP";

// Sends probes to peer until a probe from exactly peer arrives (then 3 more probes and success),
// or until the time-out (1.5 s when zero or negative) with ErrRejected. Consumes every datagram
// that arrives meanwhile.
Error Punch(PacketConn& sock, const UDPAddr& peer, Duration timeout = {});

}  // namespace qel::peerpath
