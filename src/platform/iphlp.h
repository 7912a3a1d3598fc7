// The IP helper's IPv4 forward table as GetIpForwardTable fills its buffer, and the addresses of
// the network interfaces (the interface list with flags and unicast addresses and prefixes).
//
// Linux: the table is built from /proc/net/route (routes that are up, interface indexes from
// if_nametoindex) in the Windows buffer layout; the interfaces come from getifaddrs, unless the
// platform root holds .kernel/Network/interfaces.json, which then stands in for the machine's
// adapters (a simulated network: tests give a machine loopback-reachable "LAN" addresses). The
// file is a JSON array of {"name", "up", "loopback", "addresses": ["ip/prefix", ...]}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace qel::platform {

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoData = 232;

// GetIpForwardTable: MIB_IPFORWARDTABLE in buf, a DWORD row count followed by rows of 14 DWORDs
// (destination, mask, policy, next hop, interface index, type, protocol, age, next-hop AS,
// metrics 1 to 5). Address fields hold the address bytes in network order; the others are
// native (little-endian) numbers. With a buffer smaller than *size needs, *size is set to the
// size needed and kErrorInsufficientBuffer returned. sorted orders the rows by destination,
// mask, policy and next hop.
std::uint32_t GetIpForwardTable(MutableByteView buf, std::uint32_t* size, bool sorted);

// One interface with the flags and addresses the network watch reads.
struct InterfaceAddrs {
  std::string name;
  bool up = false;
  bool loopback = false;
  // "address/prefix" texts: "192.168.1.5/24", "fe80::1/64".
  std::vector<std::string> addresses;
  // Read from the interface file, not from the system: its addresses are what the simulated
  // adapter has, loopback ones included.
  bool given = false;
};

// Every interface of the machine with its unicast addresses (all families). An interface file
// that cannot be read or parsed is an error.
Result<std::vector<InterfaceAddrs>> Interfaces();

// The interface file's place under the platform root.
std::filesystem::path InterfaceFilePath();

}  // namespace qel::platform
