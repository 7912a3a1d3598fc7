// QUIC with one bidirectional stream over a punched or relay-bound UDP socket. The host is the
// server, the viewer the client; the peer is proven by the hello on the stream, not by TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/net.h"

namespace qel::peerpath {

// Application protocols: yamux over the stream, or one raw stream announced by the mark byte.
inline constexpr std::string_view kALPNYamux = "qel-peer/1";
inline constexpr std::string_view kALPNRaw = "qel-peer/2";
inline constexpr std::uint8_t kStreamMark = 0x01;
// Limit of the handshake with the stream's opening, and the handshake idle time-out.
inline constexpr Duration kQUICLimit = std::chrono::seconds(5);
inline constexpr Duration kQUICIdle = std::chrono::seconds(20);
inline constexpr Duration kQUICKeepAlive = std::chrono::seconds(2);

// Host side: accepts the QUIC connection of peer (exactly that IP and port) and its first stream
// within 5 s. On success the connection owns sock; on failure sock stays open with the caller.
Result<ConnPtr> ServeQUIC(const Context& ctx, std::shared_ptr<PacketConn> sock,
                          const UDPAddr& peer);
// Viewer side, offering the raw stream and yamux.
Result<ConnPtr> DialQUIC(const Context& ctx, std::shared_ptr<PacketConn> sock, const UDPAddr& peer);
// Viewer side, yamux only.
Result<ConnPtr> DialQUICLegacy(const Context& ctx, std::shared_ptr<PacketConn> sock,
                               const UDPAddr& peer);

// What the calls above fix, open for tests.
struct quicOptions {
  std::vector<std::string> alpns;   // client: offered; empty: by the call
  std::uint8_t mark = kStreamMark;  // client: the mark byte written on a raw stream
  Duration idle = kQUICIdle;
  Duration keep_alive = kQUICKeepAlive;
  Clock* clock = &RealClock();  // runs the 5 s limit of the accept or dial
};
Result<ConnPtr> dialQUICWith(const Context& ctx, std::shared_ptr<PacketConn> sock,
                             const UDPAddr& peer, const quicOptions& options);
Result<ConnPtr> serveQUICWith(const Context& ctx, std::shared_ptr<PacketConn> sock,
                              const UDPAddr& peer, const quicOptions& options);

// The host's fresh self-signed certificate (DER) as made at now.
Result<Bytes> makeHostCertificate(WallTime now);

}  // namespace qel::peerpath
