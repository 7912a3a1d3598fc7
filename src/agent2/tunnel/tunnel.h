// Host tunnels: one remote session served in this process over the relay websocket (and the
// direct paths beside it), its streams handed to the screen host or bridged to the local RDP
// service.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "peerpath/crypto.h"
#include "peerpath/host.h"

namespace qel::agent2 {

// The session's file-transfer policy as the server sent it.
struct TransferPolicy {
  std::string mode;
  std::int64_t max_bytes = 0;
  std::string extensions;
};

class ScreenTunnel;
using ScreenTunnelPtr = std::shared_ptr<ScreenTunnel>;
// Makes the screen side of a new tunnel; the program gives it, as the screen host brings the
// encoder with it. Without one, screen tunnels run on the relay and end with "screen host is not
// available in this build".
using ScreenHostFactory = std::function<ScreenTunnelPtr()>;

struct tunnelRequest {
  std::string SessionID;
  std::string RDPAddr;
  std::string Mode;  // "screen" or "rdp", compared exactly
  TransferPolicy Policy;
  bool AllowInsecure = false;
  std::string Requester;
  peerpath::Offer Offer;
  std::function<TimePoint()> ControlAt;  // none in the helpers
  // In the helper modes: their Windows session and pipe, named when the screen tunnel starts.
  std::optional<std::uint32_t> WTSSession;
  std::string Pipe;
  ScreenHostFactory ScreenHost;  // for mode "screen"
};

// The largest message the relay websocket takes from the viewer. A sealed relay carries sealed
// frames, each as its 4-byte length and then at most 65,536 bytes; an unsealed one carries yamux
// writes: one data frame of at most 64 KiB behind the control frames queued before it.
inline constexpr std::size_t kSealedRelayMessageLimit = 4 + peerpath::kMaxFrameLen;
inline constexpr std::size_t kRelayMessageLimit = 1 << 20;

// Streams one tunnel serves at once: every page of one viewing session, with room to spare.
inline constexpr std::size_t kTunnelStreamLimit = 16;
// acceptor handing out at most limit streams at once; those past it are closed and logged.
peerpath::StreamAcceptorPtr limitStreams(peerpath::StreamAcceptorPtr acceptor, std::size_t limit,
                                         const Logger& log, const std::string& session_id);

// The screen host's side of one screen tunnel. One is made per tunnel, so what it keeps (the
// codec and stream tuning a viewer chose) survives path changes inside the tunnel but not a new
// tunnel.
class ScreenTunnel {
 public:
  virtual ~ScreenTunnel() = default;
  // Serves the streams of one path until the context ends or the acceptor fails.
  virtual Error Run(const Context& ctx, peerpath::StreamAcceptorPtr acceptor, const Logger& log,
                    const TransferPolicy& policy) = 0;
  // Wraps the first relay stream in the screen carrier; null: no hold.
  virtual peerpath::StreamHoldPtr Hold(ConnPtr conn, const Logger& log) = 0;
};

// The connection notice of each host tunnel; none until the program installs it.
using ConnectionNotice = std::function<void(const std::string& requester, const std::string& mode)>;
void SetConnectionNotice(ConnectionNotice notice);
// Shows the notice of one tunnel in a task of its own.
void announceConnected(const std::string& requester, const std::string& mode);

// Runs the tunnel until it ends. One tunnel per session id: a newer one stops the older.
void handleTunnel(const Context& ctx, const Logger& log, const std::string& http_base,
                  const std::string& ws_base, const std::string& token, tunnelRequest req);
// Opens the tunnel that one open_tunnel message asks for, on a tunnel task of its own, one tunnel
// at a time per session id. request is the message as received: the same request again, while
// the tunnel it opened waits to start, is starting or holds its relay connection, asks for
// nothing new and is dropped; once that tunnel has lost its relay connection (also when the loss
// comes just after the repeat), the repeat replaces it, as does another request under the id: the
// running tunnel is stopped, and the newest request starts on the same task once that one has
// ended, so two starts of one id never run at once and a request overtaken while it waited never
// starts. start builds the tunnel's request and runs it (handleTunnel) under the context it is
// given, which ends when the tunnel is replaced or stopped; its probes run on the task, never where
// the message arrived.
enum class TunnelOpen { kStarted, kReplacing, kRepeated };
Result<TunnelOpen> openTunnel(const Context& ctx, const std::string& session_id,
                              std::string request, std::function<void(const Context&)> start);
// Stops the tunnel that holds the id, if any, and drops the request waiting to replace it.
void stopTunnel(const std::string& session_id);
// Number of tunnels registered in this process (for tests).
std::size_t runningTunnels();

// The offer with the direct paths switched off on a constrained network.
peerpath::Offer sessionOffer(const Logger& log, std::string key, std::string stun, bool direct,
                             bool relay, bool wrap);

// Time of the last control message (written by the control loop), zero before any.
extern std::atomic<std::int64_t> controlSeen;
TimePoint controlAt();

std::string agentDeviceID();
// host:port, or [host]:port when the host holds a colon.
std::string netJoin(const std::string& host, const std::string& port);

void postAgentPeer(const std::string& http_base, const std::string& token,
                   const std::string& session_id, const std::vector<std::string>& lan,
                   const std::string& udp, bool insecure);
// The host end of the session's relay websocket; the id is one escaped path segment, and "." or
// ".." is refused.
Result<std::string> hostRelayURL(const std::string& ws_base, const std::string& session_id);
std::string agentViewerUDP(const std::string& http_base, const std::string& token,
                           const std::string& session_id, bool insecure);

// The relay connection as a tunnel's start keeps it: it tells that start (session id, run number)
// when it comes up and when it ends, and passes reads, writes and the writing of several
// buffers in one go on to conn. Exposed for tests.
ConnPtr trackRelay(ConnPtr conn, std::string session_id, std::uint64_t run);

// The work of one path: the screen host for mode "screen", else AcceptRDP over the yamux
// session. Exposed for tests.
Error runTunnelPath(const Context& run_ctx, peerpath::StreamAcceptorPtr acceptor, const Logger& log,
                    const tunnelRequest& req, const ScreenTunnelPtr& screen = nullptr);

}  // namespace qel::agent2
