#include "platform/tcptable.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/connlimit.h"
#include "base/net.h"

namespace qel::platform {
namespace {

// An endpoint as 16 address bytes (IPv4 as IPv4-mapped IPv6) and a port.
struct endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const endpoint&) const = default;
};

std::optional<endpoint> parseAddr(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  endpoint e;
  unsigned long port = 0;
  try {
    port = std::stoul(hp->second);
  } catch (...) {
    return std::nullopt;
  }
  if (port > 65535) return std::nullopt;
  e.port = static_cast<std::uint16_t>(port);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, hp->first.c_str(), &v4) == 1) {
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, hp->first.c_str(), &v6) == 1) {
    std::memcpy(e.addr.data(), &v6, 16);
  } else {
    return std::nullopt;
  }
  return e;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel prints each 32-bit word
// of the address as a native-order number.
std::optional<endpoint> parseProcAddr(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string hex(s.substr(0, colon));
  std::string port(s.substr(colon + 1));
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  endpoint e;
  std::size_t words = hex.size() / 8;
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t i = 0; i < words; i++) {
    std::uint32_t w = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
    std::memcpy(raw.data() + i * 4, &w, 4);
  }
  if (words == 1) {
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, raw.data(), 4);
  } else {
    e.addr = raw;
  }
  e.port = static_cast<std::uint16_t>(std::stoul(port, nullptr, 16));
  return e;
}

std::optional<UserID> findIn(const char* file, const endpoint& local, const endpoint& remote) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, l, r, st, queues, timer, retr, uid;
    if (!(ls >> sl >> l >> r >> st >> queues >> timer >> retr >> uid)) continue;
    try {
      auto le = parseProcAddr(l);
      auto re = parseProcAddr(r);
      if (le && re && *le == local && *re == remote) return static_cast<UserID>(std::stoul(uid));
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

// The pid whose open files hold the socket inode, 0 when none is visible.
std::uint32_t socketOwnerPid(const std::string& inode) {
  namespace fs = std::filesystem;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fec;
    for (fs::directory_iterator fd(it->path() / "fd", fec), fend; !fec && fd != fend;
         fd.increment(fec)) {
      std::error_code lec;
      auto target = fs::read_symlink(fd->path(), lec);
      if (!lec && target.string() == want) return static_cast<std::uint32_t>(std::stoul(name));
    }
  }
  return 0;
}

}  // namespace

Result<TCPListener> TCPListenerOwner(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, l, r, st, queues, timer, retr, uid, timeout, inode;
    if (!(ls >> sl >> l >> r >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) {
      continue;
    }
    if (st != "0A") continue;  // TCP_LISTEN
    try {
      auto le = parseProcAddr(l);
      if (!le || le->port != port) continue;
      TCPListener out;
      out.uid = static_cast<UserID>(std::stoul(uid));
      out.pid = socketOwnerPid(inode);
      if (out.pid != 0) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(
            std::filesystem::path("/proc") / std::to_string(out.pid) / "exe", ec);
        if (!ec) out.exe = exe;
      }
      return out;
    } catch (...) {
      continue;
    }
  }
  return Unexpected(Errorf("tcptable: nothing listens on port {}", port));
}

UserID CurrentUserID() {
  return static_cast<UserID>(geteuid());
}

Result<UserID> TCPConnectionOwner(std::string_view local, std::string_view remote) {
  auto le = parseAddr(local);
  auto re = parseAddr(remote);
  if (!le || !re) return Unexpected(Errorf("tcptable: bad address {} / {}", local, remote));
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = findIn(f, *le, *re)) return *uid;
  }
  return Unexpected(Errorf("tcptable: no connection {} -> {}", local, remote));
}

std::optional<UserID> ClientUserOf(Conn& accepted) {
  if (auto local = LocalPeerUser(accepted)) return *local;
  // The client's socket has the server's remote address as its own address.
  auto uid = TCPConnectionOwner(accepted.RemoteAddr().address, accepted.LocalAddr().address);
  if (!uid) return std::nullopt;
  return *uid;
}

}  // namespace qel::platform
