// The host side of one remote session's path: the relay websocket first (sealed when the offer
// asks), direct paths beside it, each path's streams handed to the tunnel's work function.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "peerpath/directmem.h"
#include "peerpath/drop.h"
#include "peerpath/lan.h"
#include "peerpath/path.h"
#include "yamux/config.h"

namespace qel::yamux {
class Session;
}

namespace qel::peerpath {

// Path kinds.
inline constexpr std::string_view kPathRelay = "relay";         // the relay websocket
inline constexpr std::string_view kPathLAN = "lan";             // LAN TCP
inline constexpr std::string_view kPathUDP = "udp";             // QUIC over a punched socket
inline constexpr std::string_view kPathRelayUDP = "relay_udp";  // QUIC through the UDP relay

// How long a session that ended on the relay waits for a direct path to take over.
inline constexpr Duration kRelayGrace = std::chrono::milliseconds(500);
// A direct path is left for the relay after this much silence of the control connection.
inline constexpr Duration kControlSilence = std::chrono::seconds(30);
inline constexpr Duration kSilenceCheck = std::chrono::seconds(1);

// The peer-path part of a tunnel request.
struct Offer {
  std::string Key;   // base64 of the 32-byte session key
  std::string STUN;  // host:port of the STUN and UDP-relay endpoint
  bool Direct = false;
  bool Relay = false;
  bool Wrap = false;
};

// The source of accepted streams of one path.
class StreamAcceptor {
 public:
  virtual ~StreamAcceptor() = default;
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
};
using StreamAcceptorPtr = std::shared_ptr<StreamAcceptor>;

// A stream on the relay that can take over a direct connection once that has proven itself, and
// fall back when it fails.
class StreamHold : public Conn {
 public:
  using DetachFunc = std::function<void(std::string kind, TimePoint adopted_at)>;
  using KindFunc = std::function<void(std::string kind)>;

  // Adopts conn (then calls the ready callback) or gives it up, closes it and calls the
  // unproven callback.
  virtual void AttachDirect(ConnPtr conn, std::string_view kind) = 0;
  // Called when an adopted direct connection is lost and the stream is back on the relay.
  virtual void OnDetach(DetachFunc fn) = 0;
  virtual void OnReady(KindFunc fn) = 0;
  virtual void OnUnproven(KindFunc fn) = 0;
};
using StreamHoldPtr = std::shared_ptr<StreamHold>;

// A connection and its path kind: what an offer hands to the host session.
struct tagged {
  ConnPtr conn;
  std::string kind;
};
// Holds at most one connection; a connection in it has passed its hello.
using directChan = Chan<tagged>;

struct HostConfig;

// One offer task: runs until its context ends (and must return soon after), sending each proven
// connection into the channel.
using OfferTask = std::function<void(const Context& ctx, HostConfig cfg, directChan direct,
                                     std::shared_ptr<directGate> gate)>;

// The offer tasks: LAN with direct UDP, and relayed UDP.
struct OfferTasks {
  OfferTask direct;
  OfferTask relay;
};

// What a host tunnel gives its path.
struct HostConfig {
  std::optional<Logger> Log;  // none: the process's default logger
  std::string SessionID;
  Bytes Key;  // anything but 32 bytes switches sealing and the direct offers off
  std::string STUN;
  bool Direct = false;
  bool Relay = false;
  bool Wrap = false;
  // Opens the host side of the session's relay websocket; required.
  std::function<Result<ConnPtr>(const Context&)> DialRelay;
  // Publishes the host's LAN addresses and its reflexive UDP address; optional.
  std::function<void(std::vector<std::string> lan, std::string udp)> Publish;
  // The viewer's published reflexive UDP address, or empty; optional.
  std::function<std::string(const Context&)> ViewerUDP;
  // Told the path kind whenever the path changes; optional.
  std::function<void(std::string kind)> OnPath;
  // Time of the last message on the agent's control connection (zero: unknown); optional.
  std::function<TimePoint()> ControlAt;
  std::optional<yamux::Config> Mux;  // none: defaultMuxConfig()
  std::string PeerID;                // key of the direct-path blocks
  // The tunnel's work over one path; required. Returns soon after its context ends or its
  // acceptor fails.
  std::function<Error(const Context&, StreamAcceptorPtr)> Run;
  // Wraps the first stream accepted on a relay path; optional.
  std::function<StreamHoldPtr(ConnPtr)> Hold;

  // The clock of every timer of the session (tests use a test clock).
  Clock* clock = &RealClock();
  // Offer tasks to start in place of the package's own (tests and later transports).
  std::optional<OfferTasks> offers;
  // Where the LAN offer listens and whose interfaces it publishes (tests pin loopback).
  LANListenOptions LAN;
  // The local address of the UDP sockets for STUN and the UDP relay.
  std::string UDPLocal = "0.0.0.0:0";
};

// Runs the host side of one session's path. Returns ErrRejected without DialRelay or Run; a
// relay dial's or sealed hello's error; a stream source's creation error; the context's error
// when it ends; success when the session ended on the relay and no direct path took over.
Error ServeHost(const Context& ctx, HostConfig cfg);

// The package's own offer tasks: offerDirect and offerRelay.
OfferTasks defaultOfferTasks();

// The direct offer: LAN listener and STUN discovery, publication, then the LAN acceptor and
// the direct-UDP task until ctx ends.
void offerDirect(const Context& ctx, HostConfig cfg, directChan direct,
                 std::shared_ptr<directGate> gate);
// Accepts LAN connections, runs the host hello on each and hands proven ones over as "lan".
void acceptLAN(const Context& ctx, const HostConfig& cfg, std::shared_ptr<Listener> listener,
               directChan direct, std::shared_ptr<directGate> gate);
// Punches toward the viewer's published address and accepts its QUIC connection ("udp").
void serveDirectUDP(const Context& ctx, const HostConfig& cfg, std::shared_ptr<PacketConn> sock,
                    std::vector<std::string> lan, directChan direct,
                    std::shared_ptr<directGate> gate);
// The relayed-UDP offer: one connection through the server's UDP relay at a time.
void offerRelay(const Context& ctx, HostConfig cfg, directChan direct,
                std::shared_ptr<directGate> gate);
// One bind, QUIC accept and hello at the UDP relay.
Result<ConnPtr> serveRelayOnce(const Context& ctx, const HostConfig& cfg, const UDPAddr& relay);

// The retry state of punching toward one viewer address.
struct punchSeries {
  int attempts = 0;
  bool hold = false;  // a punched path is in use or being handed over
  TimePoint next{};   // earliest next attempt; zero: now
  std::string seen;   // the viewer address the series is about

  bool due(const std::string& v, TimePoint now);
  // Whether to discover a fresh socket.
  bool listen(const std::string& v, TimePoint now) const;
  void failed(TimePoint now);
  void handed();
  void dropped(TimePoint now);
};

// A connection that fires closed once it has been closed; capabilities come from the wrapped
// connection.
class notifyClose final : public Conn, public RawStreamer, public DoneNotifier {
 public:
  explicit notifyClose(ConnPtr conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(MutableByteView b) override { return conn_->Read(b); }
  Result<std::size_t> Write(ByteView b) override { return conn_->Write(b); }
  Error Close() override;
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  bool IsRawStream() const override { return isRawStream(*conn_); }
  std::optional<Signal> connDone() const override { return connDoneOf(*conn_); }
  const Signal& closed() const { return closed_; }

 private:
  ConnPtr conn_;
  Signal closed_;
};

// The yamux settings of a host session when HostConfig::Mux is none.
yamux::Config defaultMuxConfig();

// A stream source over conn: one raw stream, or the server side of a yamux session.
Result<StreamAcceptorPtr> openHostSession(ConnPtr conn, const std::optional<yamux::Config>& mux);

// The yamux session behind an acceptor made by openHostSession, or null.
std::shared_ptr<yamux::Session> yamuxSessionOf(const StreamAcceptorPtr& acceptor);

// The one stream of a raw path: the first Accept returns it, later ones wait until the acceptor
// is closed or the transport ends, then report end of stream.
class singleStreamAcceptor final : public StreamAcceptor {
 public:
  explicit singleStreamAcceptor(ConnPtr conn);
  ~singleStreamAcceptor() override;
  Result<ConnPtr> Accept() override;
  Error Close() override;

 private:
  std::mutex mu_;
  ConnPtr conn_;
  bool given_ = false;
  Signal stop_;
  std::jthread watch_;
};

// Wraps the first accepted stream of a relay path in a hold.
class holdSession final : public StreamAcceptor {
 public:
  holdSession(StreamAcceptorPtr inner, std::function<StreamHoldPtr(ConnPtr)> hold,
              StreamHold::DetachFunc lost, StreamHold::KindFunc unproven,
              StreamHold::KindFunc ready);
  Result<ConnPtr> Accept() override;
  Error Close() override;
  // Waits until the hold exists; null when ctx or also (when given) ends first.
  StreamHoldPtr current(const Context& ctx, const Signal* also = nullptr);
  const StreamAcceptorPtr& inner() const { return inner_; }

 private:
  StreamAcceptorPtr inner_;
  std::function<StreamHoldPtr(ConnPtr)> hold_fn_;
  StreamHold::DetachFunc lost_;
  StreamHold::KindFunc unproven_, ready_cb_;
  std::mutex mu_;
  StreamHoldPtr hold_;
  Signal ready_;
};

// Fires once a path of this kind must be left for the relay: never for "relay"; otherwise on
// the lease's drop request, or when ControlAt (checked every second) is more than 30 s old. The
// task ends without firing when ctx ends; it is joined by the returned handle's owner.
struct silenceWatch {
  Signal fired;
  std::jthread task;
};
std::unique_ptr<silenceWatch> silenceChan(const Context& ctx,
                                          const std::function<TimePoint()>& control_at,
                                          std::string_view kind, std::shared_ptr<lease> l,
                                          Clock& clock);

// After a direct or relayed-UDP path ended: a life under 3 s, or the third UDP-based close
// within 180 s, blocks direct paths for 900 s. Logs the path change.
void noteFastClose(const HostConfig& cfg, directGate& gate, std::string_view kind,
                   TimePoint started);
// After the hold gave up a direct connection that never proved itself: blocks for 900 s.
void noteUnproven(const HostConfig& cfg, directGate& gate, std::string_view kind);

}  // namespace qel::peerpath
