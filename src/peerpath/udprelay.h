// Binding a UDP socket at the server's UDP relay, and releasing the binding.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/net.h"

namespace qel::peerpath {

inline constexpr std::uint8_t kRelayBind = 0xB1;
inline constexpr std::uint8_t kRelayAck = 0xB2;
inline constexpr std::uint8_t kRelayRelease = 0xB3;
inline constexpr char kRelayRoleHost = 'h';
inline constexpr char kRelayRoleViewer = 'v';
inline constexpr Duration kRelayBindEvery = std::chrono::seconds(1);

// The 11-byte label fed to the relay MAC before the packet (a build setting).
std::string_view relayLabel();

// A bind or release packet; empty for a key other than 32 bytes or a session id not of 1 to 255
// bytes.
Bytes relayPacket(std::uint8_t kind, char role, std::uint64_t nonce, ByteView key,
                  std::string_view session_id);

// True for what a binder takes as the relay's answer: a QUIC packet (bit 0x40 of the first byte)
// or a bind acknowledgement (0x00 0xB2 0x01 ...).
bool isRelayReply(ByteView packet);

// The UDP relay's address: the STUN endpoint's host and port.
Result<UDPAddr> RelayAddr(std::string_view stun_addr);

// Sends a bind every second until the relay answers (returns the bind's nonce) or ctx ends (its
// error). Consumes every datagram that arrives meanwhile.
Result<std::uint64_t> BindRelay(const Context& ctx, PacketConn& sock, const UDPAddr& relay,
                                ByteView key, std::string_view session_id, char role);

// Sends one release packet for the bind's nonce from a fresh socket; errors are ignored.
void ReleaseRelay(const UDPAddr& relay, ByteView key, std::string_view session_id, char role,
                  std::uint64_t nonce);

}  // namespace qel::peerpath
