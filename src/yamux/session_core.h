// The shared state of a yamux session, used by Session and Stream (not part of the package's
// public interface).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "yamux/config.h"
#include "yamux/header.h"

namespace qel::yamux {

class Stream;

// How long a wait polls before it sleeps, when it does (SessionCore::SpinsWaits): about the time
// a sleep and a wake-up cost, so that a wait that ends within it saves them; and at most so many
// tries, so that two waiters polling on one processor do not spend it handing it to each other.
inline constexpr auto kSpinFor = std::chrono::microseconds(20);
inline constexpr int kSpinTries = 16;

// Before a sleep on a condition variable: checks pred for up to kSpinFor (and kSpinTries),
// letting go of the mutex and yielding the processor between checks (so that a thread that would
// end the wait and shares this processor can run); true once pred holds.
template <class Pred>
bool SpinLocked(std::unique_lock<std::mutex>& lk, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (int tries = 0; !pred(); ++tries) {
    if (tries >= kSpinTries || std::chrono::steady_clock::now() >= until) return false;
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
  return true;
}

// Waits on cv until pred() holds or the clock passes deadline (kNoDeadline: no limit); returns
// pred(). The real clock is waited on directly; another clock wakes the wait through a timer that
// holds owner (which owns cv and the mutex) only weakly.
template <class Cv, class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lk, Cv& cv, Clock& clock, TimePoint deadline,
               std::weak_ptr<const void> owner, Pred pred) {
  if (deadline == kNoDeadline) {
    cv.wait(lk, pred);
    return true;
  }
  if (&clock == &RealClock()) return cv.wait_until(lk, deadline, pred);
  if (pred()) return true;
  TimePoint now = clock.Now();
  if (now >= deadline) return false;
  std::mutex* mu = lk.mutex();
  auto timer = clock.AfterFunc(deadline - now, [owner = std::move(owner), mu, &cv] {
    if (auto keep = owner.lock()) {
      std::lock_guard g(*mu);
      cv.notify_all();
    }
  });
  cv.wait(lk, [&] { return pred() || clock.Now() >= deadline; });
  timer->Stop();
  return pred();
}

// How a control frame is sent.
enum class SendMode {
  kInline,  // may write on the calling thread when the connection is free (user calls)
  kQueue,   // queued for the send thread; waits while the queue is full (receive loop)
  kForce,   // queued even when the queue is full; never waits (timers, send thread)
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(ConnPtr conn, Config config, bool client);
  ~SessionCore();

  // Arms the keep-alive and write watchdog timers.
  void Start();
  // The two threads of the session.
  void RecvLoop();
  void SendLoop();

  Result<std::shared_ptr<Stream>> OpenStream(const Context& ctx);
  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx);
  Error Close();
  Error GoAway();
  Result<Duration> Ping();
  bool IsClosed() const { return shutdown_.load(); }
  Signal CloseSignal() const { return close_signal_; }
  Error Err() const;
  int NumStreams() const;
  const ConnPtr& conn() const { return conn_; }

  // Used by streams.
  const Config& config() const { return config_; }
  Clock& clock() const { return *config_.clock; }
  // Writes one data frame (after any queued control frames); connections are taken in turn.
  Error WriteData(const Header& h, ByteView body);
  Error SendControl(const Header& h, SendMode mode);
  // Reads exactly dst.size() bytes of the current frame's body (receive loop only).
  Error ReadFull(MutableByteView dst);
  bool TakeBuffered(MutableByteView& dst);
  // Reads exactly the parts' total size of the current frame's body, into the parts in order
  // (receive loop only; the views are consumed).
  Error ReadBody(std::span<MutableByteView> parts);
  // Whether ReadBodyNow can take bytes from the connection (it has a non-waiting vector read).
  bool CanReadBodyNow() const { return vector_reader_ != nullptr; }
  // Moves into the parts, in order, what the read buffer holds and then what the connection has
  // already received of the current frame's body, without waiting for more (receive loop only;
  // the views are consumed, the filled ones left empty).
  Error ReadBodyNow(std::span<MutableByteView> parts);
  // One vector read (waiting, or only what has arrived when now) straight into the parts from
  // first on, at most three of them, with the start of what follows (ahead bytes at most) into the
  // empty read buffer (receive loop only; the views are consumed).
  Error ReadParts(std::span<MutableByteView> parts, std::size_t first, std::size_t ahead, bool now);
  // Before a read that would wait on a connection that can read without waiting: polls it for
  // kSpinFor (and kSpinTries), yielding the processor between tries, and returns what arrived (0:
  // nothing, or no polling, see SpinsWaits). A peer that streams then has its next frame taken
  // without the receive loop going to sleep and being woken again, which costs more, most of all
  // when the peer's writer runs on another processor (it wakes an idle one).
  Result<std::size_t> SpinRead(std::span<const MutableByteView> bufs);
  // Skips n bytes of the current frame's body (receive loop only).
  Error Discard(std::size_t n);
  // Whether waits poll for kSpinFor before they sleep (the receive loop's reads, a stream's Read
  // and Write): only while the session has at most one stream. With more, the other streams'
  // threads have work for the processor, and a waiter that polls would take turns from them and
  // get ahead of the ones that sleep.
  bool SpinsWaits() const { return stream_count_.load(std::memory_order_relaxed) <= 1; }
  // The stream reached closed or reset: the session forgets it.
  void ForgetStream(std::uint32_t id);
  // The peer acknowledged a stream opened here.
  void StreamEstablished(std::uint32_t id);
  // Starts the close time-out of a stream that this side half-closed.
  void WatchClose(const Stream& s);
  // Ends the session with cause (first call wins).
  void Shutdown(Error cause);
  // Waking a sleeping thread is the costliest step of a frame's way through the receive loop,
  // and that loop is the one thread every frame passes. So while a woken reader is on its way
  // (it holds the baton), the receive loop only queues further wakes, and that reader makes
  // them, a few at a time, passing the baton to the last one it wakes.
  // QueueWake (receive loop, with s's mutex held): true when queued; false when the chain was
  // idle and the caller must wake s's readers itself, giving them the baton.
  bool QueueWake(Stream& s);
  // Called by the baton's holder, without locks held.
  void PassWakes();

  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    Log(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  struct Entry {
    std::shared_ptr<Stream> stream;
    bool syn_inflight = false;  // opened here and not yet acknowledged
  };
  // Streams waiting for an ACK or for the peer's FIN, in the order their time-outs fall due:
  // each kind has one duration, so one queue and one timer serve all streams of a session.
  struct TimeoutQueue {
    struct Item {
      TimePoint due;
      std::uint32_t id;
      const Stream* stream;  // identifies the stream the item was made for
    };
    Duration after{};
    std::deque<Item> items;
    std::shared_ptr<Timer> timer;  // pending for the first item, or none
  };
  enum class TimeoutKind { kOpen, kClose };
  // A data frame waiting to be written, by its own thread or by the writer in turn that takes
  // the frames queued behind it along (the body stays the caller's until done). The fields
  // change with wmu_ held, each change followed by a post to the waiting thread: kLook with
  // wmu_ held, or kWritten once done, without wmu_ (nobody touches the waiter after that, so its
  // thread returns without taking wmu_ again).
  struct WriteWaiter {
    static constexpr std::uint32_t kLook = 1, kWritten = 2;
    Parker parker;
    HeaderBytes header{};
    ByteView body;
    bool turn = false;   // this thread writes next
    bool taken = false;  // in the batch another thread is writing
    bool done = false;   // written by another thread (err tells how it went)
    Error err;
  };

  Error RecvFrames();
  Error HandleStreamFrame(const Header& h);
  Error HandlePing(const Header& h);
  Error HandleGoAway(const Header& h);
  Error IncomingStream(std::uint32_t id);
  void ProtocolError(std::uint32_t code);

  void ReleaseWriteLocked();
  std::uint64_t TakeControlLocked(Bytes& out);
  Error FlushOut(ByteView body);
  Error FlushFrames(std::span<WriteWaiter* const> frames);
  void FinishWrite(std::unique_lock<std::mutex>& lk, std::uint64_t seq, const Error& err);
  void QueueAndWaitLocked(std::unique_lock<std::mutex>& lk, const Header& h);

  void WatchLocked(TimeoutKind kind, std::uint32_t id, const Stream* s);
  void ArmTimeoutLocked(TimeoutKind kind);
  void PruneLocked(TimeoutKind kind);
  bool PendingLocked(TimeoutKind kind, const TimeoutQueue::Item& item) const;
  void OnTimeouts(TimeoutKind kind);
  TimeoutQueue& Queue(TimeoutKind kind) { return kind == TimeoutKind::kOpen ? opens_ : closes_; }
  void ArmKeepAlive();
  void StartKeepAlivePing();
  void KeepAliveTimeout(std::uint32_t id);
  void ArmWatchdog();
  void CheckWrite();
  void Log(std::string_view line);

  const ConnPtr conn_;
  const Config config_;
  const bool client_;

  // Streams, the accept backlog, ids, pings and the shutdown cause.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::uint32_t, Entry> streams_;
  std::atomic<int> stream_count_{0};  // streams_.size(), read without mu_
  std::deque<std::shared_ptr<Stream>> backlog_;
  std::uint32_t next_id_;
  int inflight_ = 0;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  std::uint32_t next_ping_id_ = 0;
  std::unordered_map<std::uint32_t, bool> pings_;  // id -> answered (user pings)
  std::uint32_t keepalive_ping_ = 0;
  bool keepalive_pending_ = false;
  std::shared_ptr<Timer> keepalive_timer_, keepalive_timeout_, watchdog_;
  TimeoutQueue opens_, closes_;
  Error err_;
  std::atomic<bool> shutdown_{false};
  Signal close_signal_;

  // The connection's write side: one writer at a time, data frames in arrival order (the writer
  // in turn writes the frames queued behind its own in the same call); control frames wait in
  // control_ for the next writer or the send thread.
  std::mutex wmu_;
  std::condition_variable wcv_;  // send thread, queue room, flush progress
  bool writing_ = false;
  std::deque<WriteWaiter*> waiters_;
  Bytes control_;
  std::uint64_t control_seq_ = 0;  // control frames queued so far
  std::uint64_t flushed_seq_ = 0;  // control frames written so far
  int flush_waiters_ = 0;          // threads waiting for flushed_seq_ to advance
  bool ping_due_ = false;
  Bytes out_;                                   // the current writer's batch
  std::vector<WriteWaiter*> batch_;             // the data frames of the current batch
  std::vector<ByteView> iov_;                   // their buffers, for a vector write
  VectorWriter* const vector_;                  // the connection's, or none
  VectorReader* const vector_reader_;           // the connection's, or none
  std::atomic<std::int64_t> write_started_{0};  // real time the write in progress began, 0 idle

  // Wakes queued by the receive loop while the chain runs (see QueueWake).
  std::mutex wake_mu_;
  std::deque<std::shared_ptr<Stream>> wakes_;
  bool chain_ = false;  // a reader holds the baton, or is about to

  // The receive loop's read buffer.
  Bytes rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::size_t refill_ = 0;  // bytes the next refill of the buffer asks for

  Logger log_;
};

}  // namespace qel::yamux
