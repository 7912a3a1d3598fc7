#include "platform/tcptable.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The owner of one connection by its two ends, asked of the kernel's socket table directly
// (sock_diag): one lookup instead of a scan of every connection, which matters while a flood
// fills the table. Both IPv4 and IPv4-mapped IPv6 sockets are tried for IPv4 ends.
std::optional<UserID> diagOwner(const endpoint& local, const endpoint& remote) {
  const bool v4 = std::all_of(local.addr.begin(), local.addr.begin() + 10,
                              [](std::uint8_t b) { return b == 0; }) &&
                  local.addr[10] == 0xff && local.addr[11] == 0xff;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::optional<UserID> out;
  for (int family : {v4 ? AF_INET : AF_INET6, v4 ? AF_INET6 : 0}) {
    if (family == 0 || out) break;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(local.port);
    msg.req.id.idiag_dport = htons(remote.port);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const std::size_t at = family == AF_INET ? 12 : 0;
    std::memcpy(msg.req.id.idiag_src, local.addr.data() + at, 16 - at);
    std::memcpy(msg.req.id.idiag_dst, remote.addr.data() + at, 16 - at);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      break;
    }
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    for (int len = static_cast<int>(n); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      out = static_cast<UserID>(m->idiag_uid);
      break;
    }
  }
  close(fd);
  return out;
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
  if (auto uid = diagOwner(*le, *re)) return *uid;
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
