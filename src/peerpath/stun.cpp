#include "peerpath/stun.h"

#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"

namespace qel::peerpath {

namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
const Error errSTUNEmpty("peerpath: stun address empty");
const Error errSTUNResponse("peerpath: stun response");

}  // namespace

Bytes stunBindingRequest(const STUNTransaction& tid) {
  // Filled in place: appending to a short vector trips GCC 12's overflow warnings at -O3.
  Bytes out(8 + tid.size());
  out[1] = 0x01;
  std::memcpy(out.data() + 4, kCookie, sizeof kCookie);
  std::memcpy(out.data() + 8, tid.data(), tid.size());
  return out;
}

std::optional<std::string> parseXORMapped(ByteView p, const STUNTransaction& tid) {
  if (p.size() < 20 || p[0] != 0x01 || p[1] != 0x01) return std::nullopt;
  if (std::memcmp(&p[8], tid.data(), tid.size()) != 0) return std::nullopt;
  std::size_t off = 20;
  while (p.size() - off >= 4) {
    std::uint16_t type = (p[off] << 8) | p[off + 1];
    std::size_t len = (p[off + 2] << 8) | p[off + 3];
    std::size_t val = off + 4;
    if (len > p.size() - val) break;
    if (type == 0x0020 && len >= 8 && p[val + 1] == 0x01) {
      std::uint16_t port = ((p[val + 2] << 8) | p[val + 3]) ^ 0x2112;
      return fmt::format("{}.{}.{}.{}:{}", p[val + 4] ^ kCookie[0], p[val + 5] ^ kCookie[1],
                         p[val + 6] ^ kCookie[2], p[val + 7] ^ kCookie[3], port);
    }
    std::size_t next = val + ((len + 3) & ~std::size_t{3});
    if (next > p.size()) break;
    off = next;
  }
  return std::nullopt;
}

Result<Discovered> DiscoverUDP(const Context& ctx, std::string_view stun_addr,
                               std::string_view local) {
  if (stun_addr.empty()) return Unexpected(errSTUNEmpty);
  auto server = ResolveUDPAddr(stun_addr);
  if (!server) return Unexpected(server.error());
  auto sock = ListenUDP(local);
  if (!sock) return Unexpected(sock.error());
  auto fail = [&](Error e) -> Result<Discovered> {
    (void)(*sock)->Close();
    return Unexpected(e);
  };
  STUNTransaction tid{};
  if (Error e = FillRandom(MutableByteView(tid.data(), tid.size()))) return fail(e);
  TimePoint deadline = std::chrono::steady_clock::now() + kSTUNTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  (void)(*sock)->SetDeadline(deadline);
  if (Error e = (*sock)->WriteTo(stunBindingRequest(tid), *server)) return fail(e);
  Bytes buf(1500);
  auto got = (*sock)->ReadFrom(MutableByteView(buf.data(), buf.size()));
  if (!got) return fail(got.error());
  (void)(*sock)->SetDeadline(kNoDeadline);
  auto mapped = parseXORMapped(ByteView(buf.data(), got->first), tid);
  if (!mapped) return fail(errSTUNResponse);
  return Discovered{*mapped, *sock};
}

}  // namespace qel::peerpath
