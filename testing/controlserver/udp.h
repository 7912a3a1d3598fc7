// STUN and the UDP relay on one loopback UDP socket: binding requests are answered with the
// sender's address, bind and release packets signed with the session key manage one binding per
// session and role, and every other datagram from a bound address goes to the other role.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/net.h"

namespace qel::controlserver {

inline constexpr std::size_t kRelayLabelSize = 11;
inline constexpr std::uint8_t kRelayBind = 0xB1;
inline constexpr std::uint8_t kRelayAck = 0xB2;
inline constexpr std::uint8_t kRelayRelease = 0xB3;
inline constexpr std::size_t kRelayMACSize = 16;

// The Binding Success Response to a request with this transaction id: one XOR-MAPPED-ADDRESS
// attribute holding the IPv4 address mapped (32 bytes). nullopt when mapped is no IPv4 address.
std::optional<Bytes> STUNBindingResponse(ByteView transaction_id, const UDPAddr& mapped);

// A bind or release packet as it arrived (the MAC is not checked here).
struct RelayPacket {
  std::uint8_t kind = 0;  // kRelayBind or kRelayRelease
  char role = 0;          // 'h' or 'v'
  std::uint64_t nonce = 0;
  std::string session_id;
  ByteView signed_part;  // bytes 0 to 11+L, what the MAC covers
  ByteView mac;          // the 16 bytes after them
};

// Splits a relay control packet; an error names what is wrong with it.
Result<RelayPacket> ParseRelayPacket(ByteView packet);

// The first 16 bytes of HMAC-SHA256(key, label followed by signed_part).
std::array<std::uint8_t, kRelayMACSize> RelayMAC(std::string_view label, ByteView key,
                                                 ByteView signed_part);

// One live binding of the UDP relay.
struct RelayBinding {
  std::string session_id;
  char role = 0;  // 'h' or 'v'
  UDPAddr addr;   // where the binder's packets come from
  std::uint64_t nonce = 0;
  TimePoint last_seen{};
};

class UDPService {
 public:
  struct Options {
    std::string label;               // the relay MAC label, kRelayLabelSize bytes
    std::string host = "127.0.0.1";  // the address listened on (a port is chosen)
    Duration binding_ttl{};          // a binding that sends nothing for this long is gone
    Clock* clock = nullptr;
    // The session's 32-byte key when the session exists, is open and offers the UDP relay.
    std::function<std::optional<Bytes>(const std::string& session_id)> relay_key;
    // A packet that a real server would reject (a client fault), and a plain happening.
    std::function<void(std::string)> fault;
    std::function<void(std::string)> event;
  };

  static Result<std::unique_ptr<UDPService>> Start(Options options);
  ~UDPService();
  UDPService(const UDPService&) = delete;
  UDPService& operator=(const UDPService&) = delete;

  // Closes the socket and waits for the reading thread (idempotent).
  void Stop();
  // "127.0.0.1:port".
  std::string Address() const;
  // Bindings that have not expired, ordered by session id and role.
  std::vector<RelayBinding> Bindings() const;
  // Forgets the bindings of a session that ended.
  void DropSession(const std::string& session_id);

 private:
  explicit UDPService(Options options) : options_(std::move(options)) {}
  void Loop();
  void Handle(ByteView packet, const UDPAddr& from);
  void HandleSTUN(ByteView packet, const UDPAddr& from);
  void HandleRelay(ByteView packet, const UDPAddr& from);
  void Forward(ByteView packet, const UDPAddr& from);
  // The live binding whose address is addr; expired ones are dropped on the way. mu_ held.
  RelayBinding* FindByAddrLocked(const UDPAddr& addr, TimePoint now);
  bool ExpiredLocked(const RelayBinding& b, TimePoint now) const;
  void Fault(std::string what) const;
  void Event(std::string what) const;

  Options options_;
  std::shared_ptr<PacketConn> sock_;
  std::thread thread_;
  mutable std::mutex mu_;
  // Keyed by session id and role.
  std::map<std::pair<std::string, char>, RelayBinding> bindings_;
  bool stopped_ = false;
};

}  // namespace qel::controlserver
