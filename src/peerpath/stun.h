// STUN discovery of a UDP socket's public (reflexive) address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/net.h"

namespace qel::peerpath {

inline constexpr Duration kSTUNTimeout = std::chrono::seconds(2);

using STUNTransaction = std::array<std::uint8_t, 12>;

// The 20-byte Binding Request.
Bytes stunBindingRequest(const STUNTransaction& tid);

// The IPv4 XOR-MAPPED-ADDRESS of a Binding Success Response to tid, as ip:port.
std::optional<std::string> parseXORMapped(ByteView packet, const STUNTransaction& tid);

struct Discovered {
  std::string reflexive;  // ip:port
  std::shared_ptr<PacketConn> sock;
};

// Opens a UDP socket on local (the IPv4 any-address by default), asks the STUN server once and
// returns the reflexive address with the open socket. The socket is closed on every failure.
Result<Discovered> DiscoverUDP(const Context& ctx, std::string_view stun_addr,
                               std::string_view local = "0.0.0.0:0");

}  // namespace qel::peerpath
