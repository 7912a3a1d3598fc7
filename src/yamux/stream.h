// One multiplexed stream of a yamux session: a Conn with flow control, half-close and reset.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/conn.h"
#include "base/sync.h"
#include "yamux/header.h"

namespace qel::yamux {

class SessionCore;

// The states of a stream.
enum class StreamState : std::uint8_t {
  kSYNSent,      // opened here, not yet acknowledged by the peer
  kSYNReceived,  // opened by the peer, not yet accepted here
  kEstablished,  // both directions open
  kLocalClose,   // this side sent FIN; the peer may still send
  kRemoteClose,  // the peer sent FIN; this side may still send
  kClosed,       // both sides sent FIN
  kReset,        // reset by either side; every call fails
};

// Stream is a Conn:
// - Write blocks while the peer's receive window is used up (back-pressure), never queues.
// - CloseWrite sends FIN (the peer reads end of stream); reading goes on.
// - Close sends FIN too and ends this side: blocked and later calls fail with ErrClosed, and
//   data the peer still sends resets the stream. Closing with unread data from a peer that has
//   not finished sending resets the stream at once, so the peer's writer does not wait for
//   window that will never come.
// - A reset (RST from the peer, or the close time-out here) fails reads and writes with
//   ErrConnectionReset; buffered data is dropped.
// - Deadlines run on the session's clock.
class Stream final : public Conn, public HalfCloser, public std::enable_shared_from_this<Stream> {
  struct Key {};

 public:
  Stream(Key, std::shared_ptr<SessionCore> core, std::uint32_t id, StreamState state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t StreamID() const { return id_; }
  StreamState State() const;

  Result<std::size_t> Read(MutableByteView buf) override;
  Result<std::size_t> Write(ByteView buf) override;
  Error Close() override;
  Error CloseWrite() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  friend class SessionCore;

  // Received bytes not yet read: a ring that grows up to the receive window.
  struct RecvBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t cap = 0, head = 0, size = 0;
  };

  // Called by the session's receive loop.
  Error OnData(const Header& h);
  Error OnWindowUpdate(const Header& h);
  void OnSessionShutdown();
  // Called by the session.
  void SendAck();
  void OnCloseTimeout();
  // Wakes the readers for data that arrived while the session's wake chain ran (see
  // SessionCore::PassWakes); with baton, the reader that wakes passes the chain on. False when
  // no reader waits any more (the baton, if asked for, was not handed over).
  bool WakeQueued(bool baton);

  void OnAck();
  Error OnCloseFlags(std::uint16_t flags);
  void SendFin();
  Error WaitWritable(std::unique_lock<std::mutex>& lk, bool need_turn);
  bool ReadReadyLocked() const;
  // Called by the receive loop with mu_ held once data arrived: true when it must wake the
  // waiting readers itself (the wake chain was idle; the reader takes the baton), false when
  // nobody waits or the chain takes the wake along.
  bool WakeReadersLocked();
  // A reader returned from a wait on read_cv_ holding the baton: passes on the queued wakes,
  // without mu_ held.
  void TakeBatonLocked(std::unique_lock<std::mutex>& lk);
  std::size_t TakeOfferedLocked(std::unique_lock<std::mutex>& lk, bool offered);
  std::size_t FinishReadLocked(std::unique_lock<std::mutex>& lk, std::size_t n);
  bool WriteReadyLocked(bool need_turn) const;
  void ReserveLocked(std::unique_lock<std::mutex>& lk, std::uint32_t n, MutableByteView& a,
                     MutableByteView& b);
  void DropBufferLocked();
  void FreeDroppedLocked();

  const std::shared_ptr<SessionCore> core_;
  const std::uint32_t id_;
  Clock& clock_;

  mutable std::mutex mu_;
  CondVar read_cv_;
  CondVar write_cv_;
  StreamState state_;
  bool closed_ = false;            // Close was called here
  bool fin_sent_ = false;          // CloseWrite or Close sent FIN
  bool writer_busy_ = false;       // a Write is sending its frames
  bool recv_in_progress_ = false;  // the receive loop is filling reserved buffer space
  bool reader_busy_ = false;       // a Read is copying out of the buffer
  bool drop_pending_ = false;      // the buffer was dropped; free it once nobody uses it
  // A Read waiting on an empty buffer offers its own buffer: the receive loop puts the start of
  // the next data frame straight into it (no copy through the ring, and the reader returns as
  // soon as it wakes), but only bytes that have already arrived, so filling never waits on the
  // peer; the rest of the frame goes to the ring. The reader does not return while the receive
  // loop fills it. Only connections that can read without waiting get this road.
  MutableByteView offered_;       // the waiting reader's buffer, not yet taken
  bool offered_filling_ = false;  // the receive loop is reading into the taken buffer
  std::size_t offered_got_ = 0;   // bytes put into it, for the reader to return
  bool session_closed_ = false;   // the session has shut down
  int read_waiting_ = 0;          // readers waiting on read_cv_ for data or their offered buffer
  bool wake_queued_ = false;      // in the session's wake queue
  bool baton_ = false;            // the reader that wakes next passes the session's wakes on
  std::uint32_t send_window_ = kInitialStreamWindow;  // bytes the peer can take now
  std::uint32_t recv_window_ = kInitialStreamWindow;  // bytes the peer may send now
  RecvBuffer buf_;
  std::uint32_t buf_gen_ = 0;  // bumped when the buffer is dropped
  TimePoint read_deadline_{}, write_deadline_{};
  std::uint32_t read_gen_ = 0, write_gen_ = 0;  // bumped when a deadline changes
};

}  // namespace qel::yamux
