#include "controlserver/udp.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qel::controlserver {

namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kSTUNHeader = 20;
constexpr std::size_t kRelayHeader = 12;  // zero byte, kind, role, nonce, length

std::uint64_t ReadU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::string RoleName(char role) {
  return role == 'h' ? "host" : "viewer";
}

}  // namespace

std::optional<Bytes> STUNBindingResponse(ByteView transaction_id, const UDPAddr& mapped) {
  in_addr ip{};
  if (transaction_id.size() != 12 || inet_pton(AF_INET, mapped.ip.c_str(), &ip) != 1) {
    return std::nullopt;
  }
  std::uint8_t addr[4];
  std::memcpy(addr, &ip, 4);
  Bytes out = {0x01, 0x01, 0x00, 12, kCookie[0], kCookie[1], kCookie[2], kCookie[3]};
  out.insert(out.end(), transaction_id.begin(), transaction_id.end());
  std::uint16_t xport = mapped.port ^ 0x2112;
  Bytes attr = {0x00,
                0x20,
                0x00,
                0x08,
                0x00,
                0x01,
                static_cast<std::uint8_t>(xport >> 8),
                static_cast<std::uint8_t>(xport & 0xFF)};
  for (int i = 0; i < 4; ++i) attr.push_back(addr[i] ^ kCookie[i]);
  out.insert(out.end(), attr.begin(), attr.end());
  return out;
}

Result<RelayPacket> ParseRelayPacket(ByteView p) {
  if (p.size() < kRelayHeader + 1 + kRelayMACSize) {
    return Unexpected(Errorf("relay packet of {} bytes is too short", p.size()));
  }
  if (p[0] != 0x00 || (p[1] != kRelayBind && p[1] != kRelayRelease)) {
    return Unexpected(Errorf("relay packet kind {:02x}{:02x} unknown", p[0], p[1]));
  }
  RelayPacket out;
  out.kind = p[1];
  out.role = static_cast<char>(p[2]);
  if (out.role != 'h' && out.role != 'v') {
    return Unexpected(Errorf("relay packet role byte {:#04x} unknown", p[2]));
  }
  out.nonce = ReadU64(&p[3]);
  std::size_t len = p[11];
  if (len == 0) return Unexpected(Error("relay packet with an empty session id"));
  if (p.size() != kRelayHeader + len + kRelayMACSize) {
    return Unexpected(Errorf("relay packet of {} bytes, expected {} for a {}-byte session id",
                             p.size(), kRelayHeader + len + kRelayMACSize, len));
  }
  out.session_id.assign(reinterpret_cast<const char*>(&p[kRelayHeader]), len);
  out.signed_part = p.subspan(0, kRelayHeader + len);
  out.mac = p.subspan(kRelayHeader + len, kRelayMACSize);
  return out;
}

std::array<std::uint8_t, kRelayMACSize> RelayMAC(std::string_view label, ByteView key,
                                                 ByteView signed_part) {
  Bytes data(label.begin(), label.end());
  data.insert(data.end(), signed_part.begin(), signed_part.end());
  std::uint8_t full[EVP_MAX_MD_SIZE];
  unsigned full_len = 0;
  std::array<std::uint8_t, kRelayMACSize> out{};
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), full,
           &full_len) != nullptr) {
    std::memcpy(out.data(), full, kRelayMACSize);
  }
  return out;
}

Result<std::unique_ptr<UDPService>> UDPService::Start(Options options) {
  if (options.label.size() != kRelayLabelSize) {
    return Unexpected(Errorf("controlserver: relay label of {} bytes, want {}",
                             options.label.size(), kRelayLabelSize));
  }
  if (!options.clock) options.clock = &RealClock();
  std::unique_ptr<UDPService> s(new UDPService(std::move(options)));
  auto sock = ListenUDP(s->options_.host + ":0");
  if (!sock) return Unexpected(sock.error());
  s->sock_ = *sock;
  s->thread_ = std::thread([svc = s.get()] { svc->Loop(); });
  return s;
}

UDPService::~UDPService() {
  Stop();
}

void UDPService::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (sock_) (void)sock_->Close();
  if (thread_.joinable()) thread_.join();
}

std::string UDPService::Address() const {
  return sock_->LocalAddr().String();
}

std::vector<RelayBinding> UDPService::Bindings() const {
  std::lock_guard lk(mu_);
  TimePoint now = options_.clock->Now();
  std::vector<RelayBinding> out;
  for (const auto& [key, b] : bindings_) {
    if (!ExpiredLocked(b, now)) out.push_back(b);
  }
  return out;
}

void UDPService::DropSession(const std::string& session_id) {
  std::lock_guard lk(mu_);
  bindings_.erase({session_id, 'h'});
  bindings_.erase({session_id, 'v'});
}

void UDPService::Loop() {
  Bytes buf(65536);
  for (;;) {
    auto got = sock_->ReadFrom(MutableByteView(buf.data(), buf.size()));
    if (!got) {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      continue;
    }
    Handle(ByteView(buf.data(), got->first), got->second);
  }
}

void UDPService::Handle(ByteView p, const UDPAddr& from) {
  if (p.size() >= 2 && p[0] == 0x00 && p[1] == 0x01) {
    HandleSTUN(p, from);
  } else if (p.size() >= 2 && p[0] == 0x00 && (p[1] == kRelayBind || p[1] == kRelayRelease)) {
    HandleRelay(p, from);
  } else {
    Forward(p, from);
  }
}

void UDPService::HandleSTUN(ByteView p, const UDPAddr& from) {
  if (p.size() < kSTUNHeader || std::memcmp(&p[4], kCookie, 4) != 0) {
    Fault(fmt::format("stun: {}-byte binding request from {} without the magic cookie", p.size(),
                      from.String()));
    return;
  }
  std::size_t declared = (std::size_t{p[2]} << 8) | p[3];
  if (declared != p.size() - kSTUNHeader || declared % 4 != 0) {
    Fault(fmt::format("stun: binding request from {} declares {} attribute bytes but carries {}",
                      from.String(), declared, p.size() - kSTUNHeader));
    return;
  }
  auto reply = STUNBindingResponse(p.subspan(8, 12), from);
  if (!reply) {
    Fault(fmt::format("stun: binding request from {}, which is no IPv4 address", from.String()));
    return;
  }
  (void)sock_->WriteTo(*reply, from);
  Event(fmt::format("stun: answered {}", from.String()));
}

void UDPService::HandleRelay(ByteView p, const UDPAddr& from) {
  auto pkt = ParseRelayPacket(p);
  if (!pkt) {
    Fault(fmt::format("udp relay: packet from {}: {}", from.String(), pkt.error().Message()));
    return;
  }
  const char* what = pkt->kind == kRelayBind ? "bind" : "release";
  std::optional<Bytes> key =
      options_.relay_key ? options_.relay_key(pkt->session_id) : std::nullopt;
  if (!key) {
    Fault(fmt::format("udp relay: {} for session {} that is unknown, closed or offers no relay",
                      what, pkt->session_id));
    return;
  }
  auto mac = RelayMAC(options_.label, *key, pkt->signed_part);
  if (CRYPTO_memcmp(mac.data(), pkt->mac.data(), kRelayMACSize) != 0) {
    Fault(fmt::format("udp relay: {} of the {} for session {} with a wrong MAC", what,
                      RoleName(pkt->role), pkt->session_id));
    return;
  }
  if (pkt->nonce == 0) {
    Fault(fmt::format("udp relay: {} for session {} with nonce 0", what, pkt->session_id));
    return;
  }
  TimePoint now = options_.clock->Now();
  std::unique_lock lk(mu_);
  auto key_of = std::make_pair(pkt->session_id, pkt->role);
  auto it = bindings_.find(key_of);
  if (it != bindings_.end() && ExpiredLocked(it->second, now)) {
    bindings_.erase(it);
    it = bindings_.end();
  }
  if (pkt->kind == kRelayRelease) {
    // A release comes from a fresh socket: the MAC and the bind's nonce identify it.
    if (it == bindings_.end() || it->second.nonce != pkt->nonce) {
      lk.unlock();
      Event(fmt::format("udp relay: release of the {} for session {} matches no binding",
                        RoleName(pkt->role), pkt->session_id));
      return;
    }
    bindings_.erase(it);
    lk.unlock();
    Event(fmt::format("udp relay: released the {} of session {}", RoleName(pkt->role),
                      pkt->session_id));
    return;
  }
  if (it != bindings_.end() && pkt->nonce < it->second.nonce) {
    lk.unlock();
    Fault(
        fmt::format("udp relay: bind of the {} for session {} with a nonce older than the bound "
                    "one",
                    RoleName(pkt->role), pkt->session_id));
    return;
  }
  bool fresh =
      it == bindings_.end() || it->second.nonce != pkt->nonce || !(it->second.addr == from);
  // Another binding at the same address gives it up: one address forwards for one binding.
  for (auto o = bindings_.begin(); o != bindings_.end();) {
    if (o->first != key_of && o->second.addr == from) {
      o = bindings_.erase(o);
    } else {
      ++o;
    }
  }
  bindings_[key_of] = RelayBinding{pkt->session_id, pkt->role, from, pkt->nonce, now};
  lk.unlock();
  Bytes ack = {0x00, kRelayAck, 0x01};
  for (int shift = 56; shift >= 0; shift -= 8) {
    ack.push_back(static_cast<std::uint8_t>(pkt->nonce >> shift));
  }
  (void)sock_->WriteTo(ack, from);
  if (fresh) {
    Event(fmt::format("udp relay: bound the {} of session {} at {}", RoleName(pkt->role),
                      pkt->session_id, from.String()));
  }
}

void UDPService::Forward(ByteView p, const UDPAddr& from) {
  TimePoint now = options_.clock->Now();
  std::unique_lock lk(mu_);
  RelayBinding* src = FindByAddrLocked(from, now);
  if (!src) {
    lk.unlock();
    if (p.empty() || (p[0] & 0x40) == 0) {
      Fault(fmt::format("udp: {}-byte datagram from {} is neither STUN, relay control nor QUIC",
                        p.size(), from.String()));
    } else {
      Event(fmt::format("udp relay: datagram from unbound {} dropped", from.String()));
    }
    return;
  }
  src->last_seen = now;
  char other = src->role == 'h' ? 'v' : 'h';
  auto it = bindings_.find({src->session_id, other});
  if (it == bindings_.end() || ExpiredLocked(it->second, now)) {
    lk.unlock();
    return;  // the other side has not bound (yet): dropped, as a real relay does
  }
  UDPAddr to = it->second.addr;
  lk.unlock();
  (void)sock_->WriteTo(p, to);
}

RelayBinding* UDPService::FindByAddrLocked(const UDPAddr& addr, TimePoint now) {
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if (ExpiredLocked(it->second, now)) {
      it = bindings_.erase(it);
      continue;
    }
    if (it->second.addr == addr) return &it->second;
    ++it;
  }
  return nullptr;
}

bool UDPService::ExpiredLocked(const RelayBinding& b, TimePoint now) const {
  return options_.binding_ttl > Duration::zero() && now - b.last_seen >= options_.binding_ttl;
}

void UDPService::Fault(std::string what) const {
  if (options_.fault) options_.fault(std::move(what));
}

void UDPService::Event(std::string what) const {
  if (options_.event) options_.event(std::move(what));
}

}  // namespace qel::controlserver
