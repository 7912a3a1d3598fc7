// The RDP side of a session: a local gate on 127.0.0.1 whose connections travel as yamux streams
// over the session's viewer connection to the host's RDP port, the short hold that lets a fresh
// tunnel move to a direct path, the keeper that re-dials after a loss, and the restart of the
// Remote Desktop client when its connections broke.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/session/mstsc.h"
#include "gateway/session/session.h"
#include "gateway/session/tunnel.h"

namespace qel::yamux {
class Session;
}
namespace qel::tunnel {
class RDPGate;
}

namespace qel::session {

// The waits of the RDP tunnel (tests shorten them).
struct rdpTiming {
  Duration directWait = std::chrono::milliseconds(500);
  Duration firstHandshake = std::chrono::seconds(30);
  Duration redialHandshake = std::chrono::seconds(15);
  Duration dialDeadline = std::chrono::seconds(5);
  Duration holdDeadline = std::chrono::seconds(8);
  Duration holdGrace = std::chrono::seconds(3);
  Duration swapPause = std::chrono::milliseconds(300);
  Duration lossPause = std::chrono::milliseconds(400);
  Duration retryPause = std::chrono::seconds(1);
  Duration quietWait = std::chrono::milliseconds(500);
};

struct rdpTunnel {
  std::shared_ptr<yamux::Session> mux;
  ConnPtr conn;
};

// Where and how an RDP session's tunnels are dialled.
struct rdpRoute {
  peerLinkPtr peer;  // may be null
  std::string base, token, sessionID;
  bool insecure = false;
  rdpTiming timing;
};

// One tunnel: a staged direct connection when the link holds one, else the relay websocket; the
// multiplexer's client session over it with the RDP settings.
Result<rdpTunnel> dialRDPYamux(const Context& ctx, const rdpRoute& r, Duration handshake);

// Holds a fresh tunnel back for a short time so that it can move to a LAN or direct UDP path;
// swap dials a new tunnel and installs it on the gate.
Result<rdpTunnel> holdRDP(const Context& ctx, const rdpRoute& r, rdpTunnel cur,
                          const std::function<Result<rdpTunnel>()>& swap);

// Opens the gate and the first tunnel and starts the keeper; the gate's port.
Result<std::uint16_t> serveRDP(const Context& ctx, CancelFunc cancel, const rdpRoute& r,
                               std::shared_ptr<mstscProc> client);

// Restarts the client after a re-dial when connections were lost.
void relaunchMSTSC(const Context& ctx, const std::shared_ptr<tunnel::RDPGate>& gate,
                   const std::string& local, const std::shared_ptr<mstscProc>& client,
                   Duration quiet);

// The RDP steps of Connect for a session whose mode is not "screen".
Result<ActiveSessionPtr> connectRDP(const ActiveSessionPtr& s, const ConnectOptions& o,
                                    rdpTiming timing = {});

}  // namespace qel::session
