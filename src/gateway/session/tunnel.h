// The session package's inner parts: the viewer connection dial and the screen tunnel task. Shared
// by session.cpp and the package's tests.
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
#include "gateway/session/peer.h"
#include "gateway/session/session.h"

namespace qel::screen {
class LocalViewer;
}

namespace qel::session {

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
// session never goes on unsealed). With takeStaged, a connection the link has staged (before or
// during the websocket dial) is returned instead.
Result<dialed> dialViewerConn(const Context& ctx, const peerLinkPtr& peer, const std::string& base,
                              const std::string& token, const std::string& session_id,
                              bool insecure, Duration handshake, bool takeStaged = false);

// Records the kind on the link and posts it to the server on a task of its own.
void announcePath(const peerLinkPtr& peer, const std::string& kind);

// The waits of the screen tunnel; the pauses and the first deadline run on clock (tests pass a
// test clock), the dial and stream limits on the real clock.
struct tunnelTiming {
  Clock* clock = &RealClock();
  Duration firstDeadline = std::chrono::seconds(120);
  Duration retryPause = std::chrono::milliseconds(500);
  Duration reattachPause = std::chrono::milliseconds(800);
  Duration resumeFailedWait = std::chrono::seconds(20);
  Duration handshake = std::chrono::seconds(45), quickHandshake = std::chrono::seconds(12);
  Duration openStream = std::chrono::seconds(20), quickOpenStream = std::chrono::seconds(10);
};

// What a resume to a new server session gives: the token and session id to use from then on,
// and the peer link that follows the new session's offer (null: keep the current one).
struct resumedSession {
  std::string token, sessionID;
  peerLinkPtr peer;
};
// Replaces the server session.
using resumeFunc = std::function<Result<resumedSession>()>;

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

// Connect with the screen tunnel's waits and the peer link's options given.
Result<ActiveSessionPtr> connectWith(const Context& ctx, ConnectOptions options,
                                     const tunnelTiming& timing, const peerOptions& peer);

}  // namespace qel::session
