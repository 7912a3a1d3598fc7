#include "platform/iphlp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "platform/knownfolders.h"
#include "platform/linux/procroute.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

using Row = std::array<std::uint32_t, 14>;

constexpr std::uint32_t kRtfUp = 0x1;
constexpr std::uint32_t kRtfGateway = 0x2;

// An address number (192.168.0.1 is 0xC0A80001) as the DWORD whose memory bytes are the address
// in network order, as the table holds it.
std::uint32_t addrField(std::uint32_t v) {
  return htonl(v);
}

std::vector<Row> linuxRows() {
  std::ifstream f("/proc/net/route");
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  auto routes = detail::ParseProcNetRoute(ss.str());
  if (!routes) return {};
  std::vector<Row> rows;
  for (const auto& r : *routes) {
    if (!(r.flags & kRtfUp)) continue;
    Row row{};
    row[0] = addrField(r.destination);
    row[1] = addrField(r.mask);
    row[2] = 0;
    row[3] = addrField(r.gateway);
    row[4] = if_nametoindex(r.iface.c_str());
    row[5] = (r.flags & kRtfGateway) ? 4 : 3;  // indirect, direct
    row[6] = 3;                                // set by management
    row[7] = 0;
    row[8] = 0;
    row[9] = r.metric;
    for (int i = 10; i < 14; ++i) row[i] = 0xFFFFFFFFu;  // unused metrics
    rows.push_back(row);
  }
  return rows;
}

void putLE(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint32_t GetIpForwardTable(MutableByteView buf, std::uint32_t* size, bool sorted) {
  if (!size) return 87;  // ERROR_INVALID_PARAMETER
  std::vector<Row> rows = linuxRows();
  if (sorted) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      auto key = [](const Row& r) {
        return std::array<std::uint32_t, 4>{ntohl(r[0]), ntohl(r[1]), r[2], ntohl(r[3])};
      };
      return key(a) < key(b);
    });
  }
  const std::uint32_t need = static_cast<std::uint32_t>(4 + rows.size() * sizeof(Row));
  if (buf.size() < need || *size < need) {
    *size = need;
    return kErrorInsufficientBuffer;
  }
  putLE(buf.data(), static_cast<std::uint32_t>(rows.size()));
  std::uint8_t* p = buf.data() + 4;
  for (const Row& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i == 0 || i == 1 || i == 3) {
        std::memcpy(p, &r[i], 4);  // network-order bytes as they lie
      } else {
        putLE(p, r[i]);
      }
      p += 4;
    }
  }
  *size = need;
  return kNoError;
}

fs::path InterfaceFilePath() {
  return PlatformRoot() / ".kernel" / "Network" / "interfaces.json";
}

namespace {

Result<std::vector<InterfaceAddrs>> givenInterfaces(const fs::path& path) {
  auto fail = [&](std::string_view what) {
    return Unexpected(Errorf("interfaces: {}: {}", path.string(), what));
  };
  auto text = ReadFileLimited(path, 1 << 20);
  if (!text) return Unexpected(Wrapf(text.error(), "interfaces: {}", path.string()));
  auto j = ParseJson(*text);
  if (!j) return fail(j.error().Message());
  if (!j->is_array()) return fail("not a JSON array");
  std::vector<InterfaceAddrs> out;
  for (const auto& e : *j) {
    InterfaceAddrs ia;
    ia.given = true;
    if (!e.is_object()) return fail("an entry is not an object");
    for (Error err :
         {ReadField(e, "name", ia.name), ReadField(e, "up", ia.up),
          ReadField(e, "loopback", ia.loopback), ReadField(e, "addresses", ia.addresses)}) {
      if (err) return fail(err.Message());
    }
    for (const auto& a : ia.addresses) {
      if (a.find('/') == std::string::npos) return fail("address " + a + " has no prefix");
    }
    out.push_back(std::move(ia));
  }
  return out;
}

}  // namespace

Result<std::vector<InterfaceAddrs>> Interfaces() {
  if (fs::path f = InterfaceFilePath(); fs::exists(f)) return givenInterfaces(f);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Unexpected(Wrap(detail::ErrnoError(errno), "getifaddrs"));
  std::vector<InterfaceAddrs> out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    auto it = index.find(name);
    if (it == index.end()) {
      it = index.emplace(name, out.size()).first;
      InterfaceAddrs ia;
      ia.name = name;
      ia.up = (a->ifa_flags & IFF_UP) != 0;
      ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(ia));
    }
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      prefix = std::popcount(ntohl(mask->sin_addr.s_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      for (std::uint8_t b : mask->sin6_addr.s6_addr) prefix += std::popcount(b);
    } else {
      continue;
    }
    out[it->second].addresses.push_back(std::string(text) + "/" + std::to_string(prefix));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace qel::platform
