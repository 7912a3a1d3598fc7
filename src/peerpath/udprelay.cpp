#include "peerpath/udprelay.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "peerpath/path.h"

#ifndef QEL_UDP_RELAY_LABEL
#error "QEL_UDP_RELAY_LABEL must be set by the build"
#endif

namespace qel::peerpath {

namespace {

const Error errRelayEmpty("peerpath: relay address empty");
constexpr std::size_t kMACSize = 16;

bool validBind(ByteView key, std::string_view session_id) {
  return key.size() == 32 && !session_id.empty() && session_id.size() <= 255;
}

}  // namespace

std::string_view relayLabel() {
  static_assert(sizeof(QEL_UDP_RELAY_LABEL) - 1 == 11, "the relay label has 11 bytes");
  return QEL_UDP_RELAY_LABEL;
}

Bytes relayPacket(std::uint8_t kind, char role, std::uint64_t nonce, ByteView key,
                  std::string_view session_id) {
  if (!validBind(key, session_id)) return {};
  Bytes p = {0x00, kind, static_cast<std::uint8_t>(role)};
  for (int shift = 56; shift >= 0; shift -= 8)
    p.push_back(static_cast<std::uint8_t>(nonce >> shift));
  p.push_back(static_cast<std::uint8_t>(session_id.size()));
  p.insert(p.end(), session_id.begin(), session_id.end());
  std::string_view label = relayLabel();
  Bytes data(label.begin(), label.end());
  data.insert(data.end(), p.begin(), p.end());
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac,
            &mac_len)) {
    return {};
  }
  p.insert(p.end(), mac, mac + kMACSize);
  return p;
}

bool isRelayReply(ByteView p) {
  if (p.empty()) return false;
  if (p[0] & 0x40) return true;
  return p.size() >= 3 && p[0] == 0x00 && p[1] == kRelayAck && p[2] == 0x01;
}

Result<UDPAddr> RelayAddr(std::string_view stun_addr) {
  if (stun_addr.empty()) return Unexpected(errRelayEmpty);
  return ResolveUDPAddr(stun_addr);
}

Result<std::uint64_t> BindRelay(const Context& ctx, PacketConn& sock, const UDPAddr& relay,
                                ByteView key, std::string_view session_id, char role) {
  if (!validBind(key, session_id) || relay.ip.empty() || relay.port == 0) {
    return Unexpected(ErrRejected);
  }
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::uint64_t nonce = now_ns == 0 ? 1 : static_cast<std::uint64_t>(now_ns);
  Bytes bind = relayPacket(kRelayBind, role, nonce, key, session_id);
  struct ClearDeadline {
    PacketConn& s;
    ~ClearDeadline() { (void)s.SetReadDeadline(kNoDeadline); }
  } clear{sock};
  // The socket's deadlines run on the steady clock; the context may end earlier on its own.
  ScopedAfterFunc wake(ctx,
                       [&sock] { (void)sock.SetReadDeadline(std::chrono::steady_clock::now()); });
  std::optional<TimePoint> next;
  Bytes buf(1500);
  while (!ctx.Done()) {
    TimePoint now = std::chrono::steady_clock::now();
    if (!next || now >= *next) {
      (void)sock.WriteTo(bind, relay);
      next = now + kRelayBindEvery;
    }
    TimePoint dl = *next;
    if (auto d = ctx.Deadline(); d && *d < dl && &ctx.GetClock() == &RealClock()) dl = *d;
    (void)sock.SetReadDeadline(dl);
    if (ctx.Done()) break;
    auto got = sock.ReadFrom(MutableByteView(buf.data(), buf.size()));
    if (!got) {
      if (IsTimeout(got.error())) continue;
      return Unexpected(got.error());
    }
    if (got->second == relay && isRelayReply(ByteView(buf.data(), got->first))) return nonce;
  }
  return Unexpected(ctx.Err());
}

void ReleaseRelay(const UDPAddr& relay, ByteView key, std::string_view session_id, char role,
                  std::uint64_t nonce) {
  if (relay.ip.empty() || relay.port == 0 || !validBind(key, session_id) || nonce == 0) return;
  auto sock = ListenUDP("0.0.0.0:0");
  if (!sock) return;
  (void)(*sock)->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  (void)(*sock)->WriteTo(relayPacket(kRelayRelease, role, nonce, key, session_id), relay);
  (void)(*sock)->Close();
}

}  // namespace qel::peerpath
