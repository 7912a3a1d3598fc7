// IP address literals in their text forms, as the system's inet_pton and inet_ntop read and
// write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// Dotted-quad IPv4 text ("192.0.2.1"), in network order; nullopt for anything else.
std::optional<IPv4Bytes> ParseIPv4(std::string_view text);
// IPv6 text ("::1", "::ffff:192.0.2.1"); nullopt for anything else, IPv4 text included.
std::optional<IPv6Bytes> ParseIPv6(std::string_view text);
// "192.0.2.1".
std::string FormatIPv4(const IPv4Bytes& ip);
// The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else nullopt.
std::optional<IPv4Bytes> MappedIPv4(const IPv6Bytes& ip);

}  // namespace qel
