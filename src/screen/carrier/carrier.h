// The message carrier: a screen stream that runs over the relay and moves its writes onto a
// direct connection once that connection has answered two timed probes, falling back to the
// relay (frame by frame) when the direct connection fails. Readers see one queue of inbound
// frames, whichever path they came by. The relay stays open underneath and bounds the carrier's
// life: a relay failure, or a reader that stops draining the queue, ends it.
//
// Delivery across path changes: both ends number their data frames (every frame but the
// carrier's own records), a receiver confirms what it has delivered (MsgCarrierAck) and a sender
// keeps what is unconfirmed. When the sender's writes move to another connection it first says
// which number comes next there (MsgCarrierSeq) and sends again what is unconfirmed (droppable
// frames, and pictures older than the newest whole picture, excepted); the receiver drops any
// frame whose number it has already passed, so nothing is lost, doubled or delivered out of
// date. A promoted connection takes stream frames (and what goes again) only once the other end
// has had this end's answers to its probes there, or its proof's time is up: nothing written
// sits ahead of those answers, so a backlog cannot fail the other end's proof. A promoted
// direct connection that has been silent for carrierDirectDead (probed with
// MsgPing once it is quiet) is dropped as a failed one. Carriers that answer probes with an
// empty MsgPong (older ones) drop the records as unknown types and are sent no copies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "peerpath/host.h"
#include "screen/protocol/frame.h"

namespace qel::screen {

inline constexpr int carrierQueue = 64;
inline constexpr int viewerCarrierQueue = 3;
inline constexpr Duration carrierPing = std::chrono::seconds(20);
inline constexpr Duration carrierWriteWait = std::chrono::seconds(2);
inline constexpr Duration carrierRelayWriteWait = std::chrono::seconds(8);
inline constexpr Duration carrierEnqueue = std::chrono::seconds(2);
inline constexpr Duration carrierProveWait = std::chrono::milliseconds(800);
inline constexpr Duration carrierProveFast = std::chrono::milliseconds(400);
inline constexpr Duration carrierProveJump = std::chrono::milliseconds(200);
inline constexpr int carrierProveRounds = 2;
inline constexpr Duration carrierDirectPing = std::chrono::milliseconds(500);   // quiet: probe
inline constexpr Duration carrierDirectDead = std::chrono::milliseconds(2500);  // silent: dead
inline constexpr Duration carrierAckDelay = std::chrono::milliseconds(10);      // waits for a write
// Unconfirmed frames kept while the peer has not yet shown that it confirms (beyond: it never
// will), and at most.
inline constexpr std::size_t carrierKeepUnconfirmed = std::size_t{8} << 20;
inline constexpr std::size_t carrierKeepLimit = std::size_t{256} << 20;
// The version byte of this carrier's probes and probe answers.
inline constexpr std::uint8_t carrierVersion = 1;

extern const Error& ErrFrameDropped;      // "screen frame dropped"
extern const Error& errProbeTimeout;      // "screen: direct probe timed out"
extern const Error& errCarrierQueueFull;  // "carrier queue full"
extern const Error& errShortBuffer;       // "short buffer"
extern const Error& errNoProgress;        // "multiple Read calls return no data or error"
extern const Error& errDirectSilent;      // "screen: direct path silent"

// One inbound frame; err is set only on the entry that ends the queue.
struct carrierFrame {
  std::uint8_t typ = 0;
  Bytes payload;
  Error err;
};

class MsgCarrier;
using MsgCarrierPtr = std::shared_ptr<MsgCarrier>;
MsgCarrierPtr newCarrier(ConnPtr relay, int queue, Clock& clock);

class MsgCarrier final : public peerpath::StreamHold,
                         public msgWriter,
                         public msgReader,
                         public std::enable_shared_from_this<MsgCarrier> {
 public:
  // Use NewMsgCarrier or NewViewerCarrier.
  MsgCarrier(ConnPtr relay, int queue, Clock& clock);
  ~MsgCarrier() override;

  void SetLogger(Logger log);
  void OnDetach(DetachFunc fn) override;
  // Chained after an earlier ready callback; an empty fn is ignored.
  void OnReady(KindFunc fn) override;
  void OnUnproven(KindFunc fn) override;

  // Offers a direct connection; the proof runs on its own task. A newer offer supersedes an
  // older one (closed without callbacks).
  void AttachDirect(ConnPtr conn, std::string_view kind) override;
  // True exactly once after each promotion: the stream should send a key frame.
  bool ConsumeKeyframe();

  // One frame, after any write in progress.
  Error WriteFrame(std::uint8_t type, ByteView payload) override;
  // ErrFrameDropped at once when another write is in progress; else written by a background
  // task whose failure fails the carrier.
  Error WriteFrameDroppable(std::uint8_t type, ByteView payload);
  // A write holds the write lock.
  bool Writing() const;
  // The whole frames of buf, in order: a buffer that does not end on a frame boundary is
  // refused (short buffer) and nothing is sent.
  Result<std::size_t> Write(ByteView buf) override;

  // The next inbound frame: the read deadline's time-out, end of stream once closed, or the
  // error that failed the carrier.
  Result<Msg> ReadFrame() override;
  // The carrier is read by frames only: always no progress.
  Result<std::size_t> Read(MutableByteView buf) override;

  // Fails the carrier with end of stream (closing the relay) and closes the direct connection
  // and any connection under proof. No callback runs.
  Error Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // Governs ReadFrame only.
  Error SetReadDeadline(TimePoint t) override;
  // Passed to the relay; each frame write sets and clears its own deadline.
  Error SetWriteDeadline(TimePoint t) override;
  Error SetDeadline(TimePoint t) override;

  // Observation: inbound frames waiting.
  std::size_t Queued() const { return in_.Size(); }
  // Observation: sent data frames kept until the peer confirms them.
  std::size_t Unconfirmed() const;

 private:
  friend MsgCarrierPtr newCarrier(ConnPtr relay, int queue, Clock& clock);
  struct offer;
  struct writeOutcome {
    Error err;
    std::function<void()> lost;
    bool held = false;  // nothing written: the direct connection's writes were still held
  };
  // A sent data frame not yet confirmed by the peer.
  struct kept {
    std::uint64_t seq = 0;
    std::shared_ptr<const qel::Bytes> frame;
  };
  enum class confirms { unknown, yes, no };

  void start();
  Error writeFrame(std::uint8_t type, ByteView payload, bool droppable);
  // An empty frame only moves the stream to the current path, sending again what is kept.
  writeOutcome writeLocked(ByteView frame, bool droppable);
  void finishWrite(writeOutcome out);
  // Takes the write lock for a stream frame, once writes may go on the promoted connection.
  void acquireDataWrite();
  bool directWritesHeld();
  static Error writeConn(Conn& c, ByteView frame, Duration wait);
  std::uint64_t keepLocked(ByteView frame, bool droppable);
  Error sendOn(const ConnPtr& c, ByteView frame, std::uint64_t seq, Duration wait);
  Error sendSeq(Conn& c, std::uint64_t seq, ByteView frame, Duration wait);
  void sendAckLocked(Conn& c, Duration wait);
  void noteAck(ByteView payload);
  void kickAck();
  void ackLoop();
  void resync();
  bool deliver(std::uint64_t seq, carrierFrame f);
  void relayLoop();
  void directLoop(std::shared_ptr<offer> o);
  void watchDirect(std::shared_ptr<offer> o);
  bool enqueue(carrierFrame f);
  void keepRelay();
  void proveDirect(std::shared_ptr<offer> o);
  Result<Duration> exchangeProbe(const std::shared_ptr<offer>& o, TimePoint end);
  void abandonProbe(offer& o);
  bool promoteDirect(std::shared_ptr<offer> o);
  // Lets writes (and what is sent again) onto the promoted connection of o.
  void openDirectWrites(const std::shared_ptr<offer>& o);
  void detach(const ConnPtr& conn, Error why);
  // Path callbacks run in the order of the changes they report; mu_ held to post.
  void postLocked(std::function<void()> fn);
  void dispatch();
  void fail(Error err);
  Logger logger();

  const ConnPtr relay_;
  Clock& clock_;

  mutable std::mutex mu_;
  ConnPtr direct_;
  std::string directKind_;
  TimePoint directAt_{};
  // Writes may go on direct_: the other end has had this end's answers to its probes there
  // (or its proof's time is up), so nothing written sits ahead of them.
  bool directWrites_ = false;
  std::condition_variable writesOpen_;
  std::shared_ptr<offer> probe_;
  std::uint64_t probeGen_ = 0;
  DetachFunc onDetach_;
  KindFunc onReady_;
  KindFunc onUnproven_;
  TimePoint deadline_{};
  std::optional<Logger> log_;
  bool fallbackWrite_ = false;
  std::deque<std::function<void()>> events_;
  bool dispatching_ = false;

  // Sending side: numbers and kept frames under mu_; the connection last written and the
  // number the peer expects next on it under writeMu_.
  std::uint64_t txSeq_ = 0;
  std::uint64_t txAcked_ = 0;
  confirms peer_ = confirms::unknown;
  std::deque<kept> kept_;
  std::size_t keptBytes_ = 0;
  ConnPtr lastWrote_;
  std::uint64_t nextOnConn_ = 1;  // the relay's numbers start at 1 without a record

  // Receiving side: the highest number delivered (rxMu_ also keeps the two readers' frames in
  // order), and the confirmations.
  std::mutex rxMu_;
  std::uint64_t rxDelivered_ = 0;
  std::atomic<std::uint64_t> rxSeen_{0};
  std::atomic<std::uint64_t> ackSent_{0};
  std::atomic<bool> ackForce_{false};
  Chan<bool> ackKick_{1};

  // Serialises every write on either connection; released by whichever task finishes the write.
  mutable std::binary_semaphore writeMu_{1};
  std::atomic<bool> writing_{false};
  std::atomic<bool> wantKey_{false};
  std::atomic<bool> dead_{false};  // set first thing when the carrier fails
  Chan<carrierFrame> in_;
  Signal closed_;
  std::once_flag once_;
};

// A host carrier (inbound queue of 64 frames) and a viewer carrier (3 frames). The carrier's
// timers (proof, keep-alive, queue wait) run on clock.
MsgCarrierPtr NewMsgCarrier(ConnPtr relay, Clock& clock = RealClock());
MsgCarrierPtr NewViewerCarrier(ConnPtr relay, Clock& clock = RealClock());
// newCarrier(relay, queue, clock): queue below 1 is taken as 1.

}  // namespace qel::screen
