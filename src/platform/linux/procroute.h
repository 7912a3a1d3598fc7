// The Linux side of the routing and adapter tables (routes.h): /proc/net/route and
// /sys/class/net read from given files, so tests can give their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/routes.h"

namespace qel::platform {

namespace detail {

// One line of /proc/net/route, addresses as numbers.
struct LinuxRoute {
  std::string iface;
  std::uint32_t destination = 0;
  std::uint32_t gateway = 0;
  std::uint32_t flags = 0;
  std::uint32_t metric = 0;
  std::uint32_t mask = 0;
};

// Parses the text of /proc/net/route (header line first).
Result<std::vector<LinuxRoute>> ParseProcNetRoute(std::string_view text);
// The usable route to destination: longest prefix, then lowest metric; nullopt when none.
std::optional<LinuxRoute> PickRoute(const std::vector<LinuxRoute>& routes,
                                    std::uint32_t destination);
// The adapters described by a /sys/class/net folder.
Result<std::vector<Adapter>> ReadAdapters(const std::filesystem::path& sys_class_net);
// BestRoute over the given files (route_file as /proc/net/route, sys_class_net for indexes).
Result<Route> BestRouteFrom(const std::filesystem::path& route_file,
                            const std::filesystem::path& sys_class_net, std::uint32_t destination);

}  // namespace detail

}  // namespace qel::platform
