#include "base/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace qel {

std::optional<IPv4Bytes> ParseIPv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (s.find('\0') != std::string::npos || inet_pton(AF_INET, s.c_str(), &a) != 1) {
    return std::nullopt;
  }
  IPv4Bytes out;
  std::memcpy(out.data(), &a, 4);
  return out;
}

std::optional<IPv6Bytes> ParseIPv6(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  if (s.find('\0') != std::string::npos || inet_pton(AF_INET6, s.c_str(), &a) != 1) {
    return std::nullopt;
  }
  IPv6Bytes out;
  std::memcpy(out.data(), &a, 16);
  return out;
}

std::string FormatIPv4(const IPv4Bytes& ip) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPv4Bytes> MappedIPv4(const IPv6Bytes& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kPrefix, 12) != 0) return std::nullopt;
  return IPv4Bytes{ip[12], ip[13], ip[14], ip[15]};
}

}  // namespace qel
