// The session package's inner parts: the peer link, the viewer connection dial and the screen
// tunnel task. Shared by session.cpp and the package's tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "gateway/api/api.h"

namespace qel::screen {
class LocalViewer;
}

namespace qel::session {

// The direct-path state of one session as far as the relay dial and the screen tunnel use it.
struct peerLink {
  std::shared_ptr<api::Client> client;
  Bytes key;               // 32 bytes
  bool sealRelay = false;  // the offer asks for a sealed relay websocket
  bool hunt = false;       // the offer allows direct or relayed-UDP paths
  std::string peerID;
  CancelFunc end;

  // Posted without waiting after each staging.
  Chan<bool> upgrade{1};

  mutable std::mutex mu;
  std::string sessionID;
  std::string kind;  // the current path kind as far as the link knows
  ConnPtr pending;   // the staged connection, not yet taken
  std::string staged;
  bool lanTried = false;    // the LAN attempt is made once, and again after a direct path fell back
  bool legacyQUIC = false;  // an RDP tunnel's link: QUIC paths as the RDP bridge speaks them

  std::string id() const;
  void note(std::string_view kind);
  // Stages a proven connection (replacing and closing an older one) and posts the signal.
  void stage(ConnPtr conn, std::string kind);
  // Hands over the staged connection.
  std::optional<std::pair<ConnPtr, std::string>> take();
  // A proven direct path fell back to the relay: the search for one resumes.
  void directLost();
  bool wantsSeal() const { return sealRelay && key.size() == 32; }
  // Whether the server reports the session closed or unknown.
  bool sessionClosed() const;
  void follow(std::string id);
};
using peerLinkPtr = std::shared_ptr<peerLink>;

// The link for a session, or null when the offer cannot be read, its key is not 32 bytes, or it
// offers neither a sealed relay nor another path. legacyQUIC marks the link of an RDP tunnel.
peerLinkPtr preparePeer(const Context& ctx, std::shared_ptr<api::Client> client,
                        const std::string& session_id, const std::string& device_id, CancelFunc end,
                        bool legacyQUIC = false);

// Searches for a direct path while ctx lasts: the host's LAN addresses of the offer over TCP,
// proved by the hello as the viewer, staged for the screen tunnel.
void probe(const Context& ctx, peerLinkPtr link);

// The relay base of a server address ("http" becomes "ws", "https" "wss", no trailing "/") and
// whether its certificate goes unchecked.
std::string relayBase(std::string_view server);
bool insecureFor(std::string_view server);

struct dialed {
  ConnPtr conn;
  std::string kind;
};

// Dials the viewer end of the session's relay websocket, sealed by the hello as the viewer when
// the link asks; the connection is closed when ctx ends. A failed hello fails the dial (the
// session never goes on unsealed).
Result<dialed> dialViewerConn(const Context& ctx, const peerLinkPtr& peer, const std::string& base,
                              const std::string& token, const std::string& session_id,
                              bool insecure, Duration handshake);

// Records the kind on the link and posts it to the server on a task of its own.
void announcePath(const peerLinkPtr& peer, const std::string& kind);

// The waits of the screen tunnel (tests shorten them).
struct tunnelTiming {
  Duration firstDeadline = std::chrono::seconds(120);
  Duration retryPause = std::chrono::milliseconds(500);
  Duration reattachPause = std::chrono::milliseconds(800);
  Duration resumeFailedWait = std::chrono::seconds(20);
  Duration handshake = std::chrono::seconds(45), quickHandshake = std::chrono::seconds(12);
  Duration openStream = std::chrono::seconds(20), quickOpenStream = std::chrono::seconds(10);
};

// Replaces the server session: the token and session id to use from then on.
using resumeFunc = std::function<Result<std::pair<std::string, std::string>>()>;

struct screenTunnel {
  Context ctx;
  std::shared_ptr<screen::LocalViewer> viewer;
  std::string base, token, sessionID;
  bool insecure = false;
  Chan<Error> first{1};  // the first outcome: no error (a frame arrived) or the error
  CancelFunc onFatal;
  resumeFunc resume;  // may be null
  peerLinkPtr peer;   // may be null
  tunnelTiming timing;
};

// Keeps the viewer tunnel alive until the session context ends.
void maintainScreenTunnel(screenTunnel t);

struct attachResult {
  bool lived = false;
  Error err;
};
attachResult attachScreenTunnel(const screenTunnel& t, bool quick,
                                const std::function<void()>& onLive);

}  // namespace qel::session
