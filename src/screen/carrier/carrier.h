// The message carrier: a screen stream that runs over the relay and moves its writes onto a
// direct connection once that connection has answered two timed probes, falling back to the
// relay (frame by frame) when the direct connection fails. Readers see one queue of inbound
// frames, whichever path they came by. The relay stays open underneath and bounds the carrier's
// life: a relay failure, or a reader that stops draining the queue, ends it.
#pragma once

#include <atomic>
#include <cstdint>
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

extern const Error& ErrFrameDropped;      // "screen frame dropped"
extern const Error& errProbeTimeout;      // "screen: direct probe timed out"
extern const Error& errCarrierQueueFull;  // "carrier queue full"
extern const Error& errShortBuffer;       // "short buffer"
extern const Error& errNoProgress;        // "multiple Read calls return no data or error"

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

 private:
  friend MsgCarrierPtr newCarrier(ConnPtr relay, int queue, Clock& clock);
  struct offer;
  struct writeOutcome {
    Error err;
    std::function<void()> lost;
  };

  void start();
  Error writeFrame(std::uint8_t type, ByteView payload, bool droppable);
  writeOutcome writeLocked(ByteView frame);
  void finishWrite(writeOutcome out);
  static Error writeConn(Conn& c, ByteView frame, Duration wait);
  void relayLoop();
  void directLoop(std::shared_ptr<offer> o);
  bool enqueue(carrierFrame f);
  void keepRelay();
  void proveDirect(std::shared_ptr<offer> o);
  Result<Duration> exchangeProbe(const std::shared_ptr<offer>& o, TimePoint end);
  void abandonProbe(offer& o);
  bool promoteDirect(std::shared_ptr<offer> o);
  void detach(const ConnPtr& conn);
  void fail(Error err);
  Logger logger();

  const ConnPtr relay_;
  Clock& clock_;

  mutable std::mutex mu_;
  ConnPtr direct_;
  std::string directKind_;
  TimePoint directAt_{};
  std::shared_ptr<offer> probe_;
  std::uint64_t probeGen_ = 0;
  DetachFunc onDetach_;
  KindFunc onReady_;
  KindFunc onUnproven_;
  TimePoint deadline_{};
  std::optional<Logger> log_;
  bool fallbackWrite_ = false;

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
