// Routing and adapter tables on Linux: /proc/net/route and /sys/class/net.
#include "platform/routes.h"
#include "platform/linux/procroute.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRouteUp = 0x0001;
constexpr std::uint32_t kRouteGateway = 0x0002;

std::optional<std::string> ReadSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::optional<std::uint32_t> ParseNumber(std::string_view s, int base) {
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> ReadNumberFile(const fs::path& p, int base) {
  auto text = ReadSmallFile(p);
  if (!text) return std::nullopt;
  return ParseNumber(Trim(*text), base);
}

std::string DevType(const fs::path& dir) {
  auto text = ReadSmallFile(dir / "uevent");
  if (!text) return "";
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return Trim(line.substr(8));
  }
  return "";
}

// What Windows would show as the adapter's description, from the interface's kind.
std::string Describe(const fs::path& dir) {
  if (auto flags = ReadNumberFile(dir / "tun_flags", 16)) {
    return (*flags & 0x0002) ? "TAP device" : "TUN device";
  }
  std::string devtype = DevType(dir);
  if (devtype == "wireguard") return "WireGuard Tunnel";
  auto type = ReadNumberFile(dir / "type", 10).value_or(1);
  switch (type) {
    case 772:
      return "Software Loopback Interface";
    case 768:    // ipip
    case 769:    // ip6ip6
    case 776:    // sit
    case 778:    // gre
    case 823:    // ip6gre
    case 65534:  // no link layer: layer-3 tunnels
      return "IP tunnel";
    default:
      break;
  }
  if (!devtype.empty()) return devtype;
  std::error_code ec;
  fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  if (!ec && !driver.filename().empty()) return driver.filename().string();
  return "Network adapter";
}

}  // namespace

namespace detail {

Result<std::vector<LinuxRoute>> ParseProcNetRoute(std::string_view text) {
  std::vector<LinuxRoute> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    auto d = ParseNumber(dest, 16), g = ParseNumber(gw, 16), f = ParseNumber(flags, 16),
         m = ParseNumber(metric, 10), k = ParseNumber(mask, 16);
    if (!d || !g || !f || !m || !k) {
      return Unexpected(Errorf("routes: malformed route line \"{}\"", line));
    }
    // The kernel prints each address as the number its network-order bytes make in memory.
    out.push_back(LinuxRoute{iface, ntohl(*d), ntohl(*g), *f, *m, ntohl(*k)});
  }
  return out;
}

std::optional<LinuxRoute> PickRoute(const std::vector<LinuxRoute>& routes,
                                    std::uint32_t destination) {
  std::optional<LinuxRoute> best;
  auto prefix = [](std::uint32_t mask) { return std::popcount(mask); };
  for (const auto& r : routes) {
    if (!(r.flags & kRouteUp)) continue;
    if ((destination & r.mask) != (r.destination & r.mask)) continue;
    if (!best || prefix(r.mask) > prefix(best->mask) ||
        (prefix(r.mask) == prefix(best->mask) && r.metric < best->metric)) {
      best = r;
    }
  }
  return best;
}

Result<std::vector<Adapter>> ReadAdapters(const fs::path& sys_class_net) {
  std::error_code ec;
  fs::directory_iterator it(sys_class_net, ec);
  if (ec) return Unexpected(Errorf("routes: list {}: {}", sys_class_net.string(), ec.message()));
  std::vector<Adapter> out;
  for (const auto& entry : it) {
    const fs::path dir = entry.path();
    auto index = ReadNumberFile(dir / "ifindex", 10);
    if (!index) continue;
    Adapter a;
    a.if_index = *index;
    a.ipv6_if_index = *index;
    a.adapter_name = dir.filename().string();
    a.friendly_name = a.adapter_name;
    a.description = Describe(dir);
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(),
            [](const Adapter& a, const Adapter& b) { return a.if_index < b.if_index; });
  return out;
}

Result<Route> BestRouteFrom(const fs::path& route_file, const fs::path& sys_class_net,
                            std::uint32_t destination) {
  auto text = ReadSmallFile(route_file);
  if (!text) return Unexpected(Errorf("GetBestRoute: read {}", route_file.string()));
  auto routes = ParseProcNetRoute(*text);
  if (!routes) return Unexpected(Wrap(routes.error(), "GetBestRoute"));
  auto best = PickRoute(*routes, destination);
  if (!best) return Unexpected(Error("GetBestRoute: no route to the destination"));
  auto index = ReadNumberFile(sys_class_net / best->iface / "ifindex", 10);
  if (!index) {
    return Unexpected(Errorf("GetBestRoute: interface {} has no index", best->iface));
  }
  Route r;
  r.destination = best->destination;
  r.mask = best->mask;
  r.next_hop = best->gateway;
  r.if_index = *index;
  r.type = (best->flags & kRouteGateway) ? 4 : 3;
  r.proto = 3;  // set by management
  r.metric1 = best->metric;
  return r;
}

}  // namespace detail

Result<Route> BestRoute(std::uint32_t destination, std::uint32_t /*source*/) {
  return detail::BestRouteFrom("/proc/net/route", "/sys/class/net", destination);
}

Result<std::vector<Adapter>> Adapters() {
  return detail::ReadAdapters("/sys/class/net");
}

}  // namespace qel::platform
