// The IP helper's routing and adapter tables: the best IPv4 route to an address (GetBestRoute)
// and the network adapters with their interface indexes, names and descriptions
// (GetAdaptersAddresses).
//
// Linux: the routing table of /proc/net/route and the interfaces of /sys/class/net. An
// adapter's friendly name is the interface name; its description names the interface's kind as
// a Windows driver would: "TUN device" or "TAP device" (tun/tap), "WireGuard Tunnel", "IP tunnel"
// (other layer-3 tunnels), "Software Loopback Interface", a device type from the kernel
// ("bridge", "vlan", ...), the driver's name, else "Network adapter".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::platform {

// MIB_IPFORWARDROW; IPv4 addresses as numbers (192.168.0.1 is 0xC0A80001).
struct Route {
  std::uint32_t destination = 0;
  std::uint32_t mask = 0;
  std::uint32_t policy = 0;
  std::uint32_t next_hop = 0;
  std::uint32_t if_index = 0;
  std::uint32_t type = 0;  // 3 direct, 4 indirect
  std::uint32_t proto = 0;
  std::uint32_t age = 0;
  std::uint32_t next_hop_as = 0;
  std::uint32_t metric1 = 0, metric2 = 0, metric3 = 0, metric4 = 0, metric5 = 0;
};

// GetBestRoute: the route the system would take to destination from source. Fails when no route
// leads there.
Result<Route> BestRoute(std::uint32_t destination, std::uint32_t source);

// One entry of GetAdaptersAddresses.
struct Adapter {
  std::uint32_t if_index = 0;       // IPv4 interface index (IfIndex)
  std::uint32_t ipv6_if_index = 0;  // Ipv6IfIndex
  std::string adapter_name;
  std::string friendly_name;
  std::string description;
};

// GetAdaptersAddresses over every address family, including all interfaces.
Result<std::vector<Adapter>> Adapters();

}  // namespace qel::platform
