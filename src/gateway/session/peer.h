// The viewer side of one session's peer path: the offer read from the control server, the
// background hunt for a better path to the host (TCP to a LAN address, QUIC over a punched UDP
// socket, QUIC through the server's UDP relay), each connection proven by the hello as the
// viewer and staged for the session code, the path bookkeeping that blocks a host whose direct
// paths keep failing, and the watch that ends a session the server closed while the stream runs
// off the relay.
//
// Lock order: a link's lock is taken before the process-wide block table's lock, never the
// reverse.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "gateway/api/api.h"

namespace qel::session {

// The link's waits and network limits.
struct peerTiming {
  Duration pass = std::chrono::seconds(1);              // between probe passes
  Duration lanDial = std::chrono::milliseconds(400);    // per LAN address
  Duration punch = std::chrono::milliseconds(1500);     // hole punching
  Duration relayBind = std::chrono::seconds(4);         // binding at the UDP relay
  Duration directRetry = std::chrono::seconds(2);       // after a failed direct attempt
  Duration directRetryLong = std::chrono::seconds(30);  // after the second failure in a row
  // After the second failure in a row while a lost direct path is hunted: a session whose path
  // was cut returns to it within 35 s of the cut's end, attempts' own time included.
  Duration directRetryLost = std::chrono::seconds(15);
  Duration relayRetry = std::chrono::seconds(30);      // after a failed relayed-UDP dial
  Duration reflexReuse = std::chrono::seconds(30);     // reuse of a STUN address and socket
  Duration afterDirectLost = std::chrono::seconds(1);  // direct wait once a direct path is lost
  Duration fastFall = std::chrono::seconds(3);         // a UDP path shorter than this blocks
  Duration closeWindow = std::chrono::seconds(180);    // falls counted within this window
  Duration block = std::chrono::seconds(900);          // also process-wide for the host
  Duration pausedFrom = std::chrono::seconds(29);      // a direct wait this long is a pause
  Duration closedCheck = std::chrono::seconds(5);      // closed-session watch
  Duration repost = std::chrono::seconds(15);          // path re-post
};

// What preparePeer may be given besides its arguments (tests pin the clock and loopback).
struct peerOptions {
  bool legacyQUIC = false;  // QUIC dials offer only the multiplexed protocol
  Clock* clock = &RealClock();
  peerTiming timing;
  std::string udpLocal = "0.0.0.0:0";  // where fresh UDP sockets are opened
};

bool isDirectKind(std::string_view kind);

// The peer link of one session, shared by its tasks; lives as long as the session's context.
struct peerLink {
  std::shared_ptr<api::Client> client;
  CancelFunc end;      // ends the whole session
  std::string peerID;  // the host's device id: key of the process-wide block table
  bool legacyQUIC = false;
  Clock* clock = &RealClock();
  peerTiming timing;
  std::string udpLocal = "0.0.0.0:0";

  // Posted without waiting after each staging; read by the session code.
  Chan<bool> upgrade{1};

  // Guards every field below.
  mutable std::mutex mu;
  std::string sessionID;
  bool replacing = false;
  Bytes key;  // 32 bytes
  bool sealRelay = false;
  ConnPtr pending;  // the staged connection, not yet taken
  std::string staged;
  std::string kind;  // the current path kind as far as the link knows
  TimePoint relayAfter{}, directAfter{}, pathSince{};
  std::vector<TimePoint> directCloses;
  int directFails = 0;
  bool sawDirect = false;
  bool lanTried = false;   // the LAN attempt is made once per link...
  bool lanWorked = false;  // ...and on every attempt once a LAN connection of the link passed
  bool regaining = false;  // a direct path was lost and none has been found since
  TimePoint lanAfter{};    // next LAN dial while the session runs on punched UDP
  std::uint64_t epoch = 0;
  std::string reflex;  // the viewer's public UDP address found by STUN
  TimePoint reflexAt{};
  std::shared_ptr<PacketConn> punchConn;  // the socket reflex belongs to

  // Hands over the staged connection and its kind.
  std::optional<std::pair<ConnPtr, std::string>> take();
  std::string stagedKind() const;
  std::string pathKind() const;
  std::string id() const;
  // The session now runs on a path of this kind.
  void note(std::string_view kind);
  // The stream fell back to the relay from a path of this kind that had carried it for lived: a
  // UDP-based one that lived under 3 s blocks the host, a longer one counts a close. A path that
  // a connection staged since has replaced is not judged, and the link keeps the newer kind.
  // True when the link moved to the relay.
  bool noteFallBack(std::string_view kind, Duration lived);
  // A staged direct connection failed its proof: direct paths to this host pause for 900 s.
  void noteUnproven();
  // A direct wait of 29 s or more is pending.
  bool directHuntPaused(TimePoint now) const;
  // The offer still allows direct paths (also when it cannot be read).
  bool directOffered() const;
  // The server reports the session closed or unknown.
  bool sessionClosed() const;
  // Bracket a resume to a new server session.
  void beginReplace();
  void follow(const std::string& id);
  bool wantsSeal() const;
  // The key and session id for a hello.
  std::pair<Bytes, std::string> helloArgs() const;

  // Stages a proven connection: a staged "relay_udp" one gives way to a direct one, a staged
  // direct one is never replaced (the newcomer is closed).
  void stage(ConnPtr conn, std::string kind);

  // Path bookkeeping; mu held.
  void notePathLocked(std::string_view kind, TimePoint now);
  void noteUDPFallLocked(Duration lived, TimePoint now);
  void noteDirectClosesLocked(TimePoint now);
  void noteDirectDropLocked(TimePoint now);
  void armDirectSuccess();
  void armDirectFailure(TimePoint now);
  void armBlockLocked(TimePoint until);
  void pauseHuntLocked(TimePoint until);
  // A new network epoch clears the waits and the close history.
  void releaseIfNetworkChanged();
};
using peerLinkPtr = std::shared_ptr<peerLink>;

// The link for a session, or null without a client or id, when the offer cannot be read, its
// key is not 32 bytes, or it offers neither a sealed relay nor another path. With direct or
// relayed paths offered it starts probe and watchClosed on ctx.
peerLinkPtr preparePeer(const Context& ctx, std::shared_ptr<api::Client> client,
                        const std::string& session_id, const std::string& device_id, CancelFunc end,
                        bool legacyQUIC = false, peerOptions options = {});

// The hunt: probe passes until ctx ends; then the held punch socket and any staged connection
// are closed.
void probe(const Context& ctx, peerLinkPtr link);
// One pass; returns the pause before the next.
Duration probePass(const Context& ctx, const peerLinkPtr& link);

struct peerDial {
  ConnPtr conn;
  std::string kind;
  bool ok = false;
  bool attempted = false;
};
// One direct attempt: the LAN addresses (once per link), then STUN, punching and QUIC.
peerDial dialPeer(const Context& ctx, const peerLinkPtr& link, const api::PeerOffer& offer);
// A relayed-UDP attempt when one is due; stages what it gets.
void tryRelay(const Context& ctx, const peerLinkPtr& link);
// Binds a fresh socket at the UDP relay as the viewer, dials QUIC through it, proves it.
Result<ConnPtr> dialRelayUDP(const Context& ctx, const peerLinkPtr& link, std::string_view stun);

// The closed-session watch: ticks until ctx ends or the session was ended.
void watchClosed(const Context& ctx, peerLinkPtr link);
struct closedWatch {
  bool posted = false;
  TimePoint lastPost{};
};
// One tick; true when the server reported the session closed and end ran.
bool watchTick(const peerLinkPtr& link, closedWatch& w);

}  // namespace qel::session
