#include "yamux/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "yamux/session_core.h"

namespace qel::yamux {

namespace {

// A data frame carries at most this much, so one stream cannot hold the connection for long.
constexpr std::uint32_t kMaxDataFrame = 64 * 1024;
// Smallest receive buffer once data arrives.
constexpr std::uint32_t kMinRecvBuffer = 16 * 1024;

Header StreamFrame(MsgType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  Header h;
  h.type = type;
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  return h;
}

}  // namespace

Stream::Stream(Key, std::shared_ptr<SessionCore> core, std::uint32_t id, StreamState state)
    : core_(std::move(core)), id_(id), clock_(core_->clock()), state_(state) {}

Stream::~Stream() = default;

StreamState Stream::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

Addr Stream::LocalAddr() const {
  return core_->conn()->LocalAddr();
}
Addr Stream::RemoteAddr() const {
  return core_->conn()->RemoteAddr();
}

Error Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  ++read_gen_;
  read_cv_.notify_all();
  return {};
}

Error Stream::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  ++write_gen_;
  write_cv_.notify_all();
  return {};
}

// ---- Reading ----

// Whether a waiting Read has something to do (data not being copied by another reader, end of
// stream, or an error).
bool Stream::ReadReadyLocked() const {
  return closed_ || state_ == StreamState::kReset ||
         (!reader_busy_ && (buf_.size > 0 || state_ == StreamState::kRemoteClose ||
                            state_ == StreamState::kClosed || session_closed_));
}

bool Stream::WakeReadersLocked() {
  // A reader already woken (it holds the baton) or queued for waking needs no other wake.
  if (read_waiting_ == 0 || wake_queued_ || baton_) return false;
  if (core_->QueueWake(*this)) {
    wake_queued_ = true;
    return false;
  }
  baton_ = true;
  return true;
}

void Stream::TakeBatonLocked(std::unique_lock<std::mutex>& lk) {
  baton_ = false;
  lk.unlock();
  core_->PassWakes();
  lk.lock();
}

bool Stream::WakeQueued(bool baton) {
  {
    std::lock_guard lk(mu_);
    wake_queued_ = false;
    if (read_waiting_ == 0) return false;
    if (baton) baton_ = true;
  }
  read_cv_.notify_all();
  return true;
}

// Withdraws the buffer a Read offered (waiting first while the receive loop fills it, so the
// buffer is the caller's again) and returns what was put into it, 0 when nothing was.
std::size_t Stream::TakeOfferedLocked(std::unique_lock<std::mutex>& lk, bool offered) {
  if (!offered) return 0;
  while (offered_filling_) {
    ++read_waiting_;
    read_cv_.wait(lk, [&] { return !offered_filling_ || baton_; });
    --read_waiting_;
    if (baton_) TakeBatonLocked(lk);
  }
  offered_ = {};
  return std::exchange(offered_got_, 0);
}

Result<std::size_t> Stream::Read(MutableByteView out) {
  std::unique_lock lk(mu_);
  bool offered = false;  // out is offered to the receive loop (or was taken by it)
  for (;;) {
    if (offered &&
        (offered_filling_ || offered_got_ > 0 || closed_ || state_ == StreamState::kReset)) {
      std::size_t got = TakeOfferedLocked(lk, true);
      offered = false;
      // Like buffered data, what came for a stream closed or reset meanwhile is dropped.
      if (got > 0 && !closed_ && state_ != StreamState::kReset) return FinishReadLocked(lk, got);
    }
    if (closed_) return Unexpected(ErrClosed);
    if (state_ == StreamState::kReset) return Unexpected(ErrConnectionReset);
    TimePoint dl = read_deadline_;
    if (dl != kNoDeadline && clock_.Now() >= dl) {
      std::size_t got = TakeOfferedLocked(lk, offered);
      if (got > 0) return FinishReadLocked(lk, got);
      return Unexpected(ErrDeadlineExceeded);
    }
    if (buf_.size > 0 && !reader_busy_) break;
    if (buf_.size == 0) {
      if (state_ == StreamState::kRemoteClose || state_ == StreamState::kClosed ||
          session_closed_) {
        std::size_t got = TakeOfferedLocked(lk, offered);
        if (got > 0) return FinishReadLocked(lk, got);
        if (session_closed_ && state_ != StreamState::kRemoteClose &&
            state_ != StreamState::kClosed) {
          return Unexpected(ErrSessionShutdown);
        }
        return Unexpected(ErrEOF);
      }
    }
    if (out.empty()) return 0;
    // One waiting reader at a time offers its buffer, and only while nothing is buffered, so
    // that bytes put there come before any the ring gets later.
    if (!offered && offered_.empty() && !offered_filling_ && offered_got_ == 0 && buf_.size == 0 &&
        !reader_busy_) {
      offered_ = out;
      offered = true;
    }
    // With one stream, polls a little before it sleeps (here and in WaitWritable), yielding the
    // processor so that the receive loop can run when it shares it; the baton is another waiting
    // reader's to take, so it ends no poll.
    std::uint32_t gen = read_gen_;
    auto ready = [&] {
      return ReadReadyLocked() || read_gen_ != gen || (offered && offered_got_ > 0);
    };
    if (core_->SpinsWaits() && SpinLocked(lk, ready)) continue;
    ++read_waiting_;
    WaitUntil(lk, read_cv_, clock_, dl, weak_from_this(), [&] { return ready() || baton_; });
    --read_waiting_;
    if (baton_) TakeBatonLocked(lk);
  }
  if (offered) {
    // Data came to the ring while the offer stood (a frame larger than the buffer is split, and
    // the offer was taken then): what the buffer got comes first.
    std::size_t got = TakeOfferedLocked(lk, true);
    if (got > 0) return FinishReadLocked(lk, got);
  }
  if (out.empty()) return 0;
  // Copy without the lock, so the receive loop can go on filling free space meanwhile; the ring
  // does not move while reader_busy_ is set.
  std::size_t n = std::min<std::size_t>(out.size(), buf_.size);
  std::size_t first = std::min<std::size_t>(n, buf_.cap - buf_.head);
  const std::uint8_t* data = buf_.data.get();
  const std::uint32_t head = buf_.head, gen = buf_gen_;
  reader_busy_ = true;
  lk.unlock();
  std::memcpy(out.data(), data + head, first);
  if (n > first) std::memcpy(out.data() + first, data, n - first);
  lk.lock();
  reader_busy_ = false;
  if (gen == buf_gen_) {
    buf_.head = static_cast<std::uint32_t>((buf_.head + n) % buf_.cap);
    buf_.size -= static_cast<std::uint32_t>(n);
    // Keep new data contiguous, unless the receive loop is filling space it reserved.
    if (buf_.size == 0 && !recv_in_progress_) buf_.head = 0;
  }
  FreeDroppedLocked();
  return FinishReadLocked(lk, n);
}

// After n bytes were read (out of the ring or straight from the receive loop): wakes the next
// reader and gives the peer window back.
std::size_t Stream::FinishReadLocked(std::unique_lock<std::mutex>& lk, std::size_t n) {
  // The one window rule: grant the peer what was read once it is at least half the window.
  std::uint32_t delta = 0;
  if (state_ != StreamState::kRemoteClose && state_ != StreamState::kClosed && !session_closed_) {
    const std::uint32_t max = core_->config().max_stream_window_size;
    std::uint32_t d = max - buf_.size - recv_window_;
    if (d >= max / 2) {
      recv_window_ += d;
      delta = d;
    }
  }
  lk.unlock();
  // Woken after the unlock, so the woken thread does not block on the mutex at once.
  read_cv_.notify_all();  // another reader, or the receive loop waiting to grow the ring
  if (delta > 0) {
    (void)core_->SendControl(StreamFrame(MsgType::kWindowUpdate, 0, id_, delta), SendMode::kInline);
  }
  return n;
}

// Reserves n bytes of free space after the buffered data, growing the ring if needed; the space
// comes as up to two pieces. Only the receive loop calls this, so the ring never moves while it
// fills the pieces without the lock; growing waits for a reader that is copying out.
void Stream::ReserveLocked(std::unique_lock<std::mutex>& lk, std::uint32_t n, MutableByteView& a,
                           MutableByteView& b) {
  if (buf_.cap - buf_.size < n) {
    read_cv_.wait(lk, [&] { return !reader_busy_; });
    const std::uint32_t max = core_->config().max_stream_window_size;
    std::uint32_t cap = std::max({buf_.cap * 2, buf_.size + n, kMinRecvBuffer});
    cap = std::max(std::min(cap, max), buf_.size + n);
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);  // written before read
    if (buf_.size > 0) {
      std::uint32_t first = std::min(buf_.size, buf_.cap - buf_.head);
      std::memcpy(data.get(), buf_.data.get() + buf_.head, first);
      std::memcpy(data.get() + first, buf_.data.get(), buf_.size - first);
    }
    buf_.data = std::move(data);
    buf_.cap = cap;
    buf_.head = 0;
  }
  std::uint32_t tail = (buf_.head + buf_.size) % buf_.cap;
  std::uint32_t first = std::min(n, buf_.cap - tail);
  a = MutableByteView(buf_.data.get() + tail, first);
  b = MutableByteView(buf_.data.get(), n - first);
}

// Empties the buffer; the memory goes once neither the receive loop nor a reader uses it.
void Stream::DropBufferLocked() {
  buf_.size = 0;
  buf_.head = 0;
  ++buf_gen_;
  drop_pending_ = true;
  FreeDroppedLocked();
}

void Stream::FreeDroppedLocked() {
  if (!drop_pending_ || recv_in_progress_ || reader_busy_) return;
  buf_ = RecvBuffer{};
  drop_pending_ = false;
}

// ---- Writing ----

bool Stream::WriteReadyLocked(bool need_turn) const {
  return closed_ || state_ == StreamState::kReset || fin_sent_ || session_closed_ ||
         ((!need_turn || !writer_busy_) && send_window_ > 0);
}

// Waits until the stream may send (window open and, with need_turn, no other Write sending).
Error Stream::WaitWritable(std::unique_lock<std::mutex>& lk, bool need_turn) {
  for (;;) {
    if (closed_) return ErrClosed;
    if (state_ == StreamState::kReset) return ErrConnectionReset;
    if (fin_sent_) return ErrStreamClosed;
    if (session_closed_) return ErrSessionShutdown;
    TimePoint dl = write_deadline_;
    if (dl != kNoDeadline && clock_.Now() >= dl) return ErrDeadlineExceeded;
    if ((!need_turn || !writer_busy_) && send_window_ > 0) return {};
    std::uint32_t gen = write_gen_;
    auto ready = [&] { return WriteReadyLocked(need_turn) || write_gen_ != gen; };
    if (core_->SpinsWaits() && SpinLocked(lk, ready)) continue;
    WaitUntil(lk, write_cv_, clock_, dl, weak_from_this(), ready);
  }
}

Result<std::size_t> Stream::Write(ByteView buf) {
  std::unique_lock lk(mu_);
  if (Error e = WaitWritable(lk, true)) return Unexpected(e);
  if (buf.empty()) return 0;
  writer_busy_ = true;
  std::size_t done = 0;
  Error err;
  while (done < buf.size()) {
    if (done > 0 && (err = WaitWritable(lk, false))) break;
    std::uint32_t n = static_cast<std::uint32_t>(
        std::min<std::size_t>({send_window_, buf.size() - done, kMaxDataFrame}));
    send_window_ -= n;
    lk.unlock();
    err = core_->WriteData(StreamFrame(MsgType::kData, 0, id_, n), buf.subspan(done, n));
    lk.lock();
    if (err) break;
    done += n;
  }
  writer_busy_ = false;
  write_cv_.notify_all();
  if (err) return Unexpected(err);
  return done;
}

// ---- Closing ----

Error Stream::CloseWrite() {
  SendFin();
  return {};
}

Error Stream::Close() {
  bool reset = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // Unread data from a peer that is still sending: its writer may be waiting for window that
    // will never come, so reset instead of a FIN. A frame still arriving counts as unread data.
    reset = (buf_.size > 0 || recv_in_progress_) &&
            (state_ == StreamState::kSYNReceived || state_ == StreamState::kEstablished ||
             state_ == StreamState::kLocalClose);
    if (reset) state_ = StreamState::kReset;
    DropBufferLocked();
    read_cv_.notify_all();
    write_cv_.notify_all();
  }
  if (reset) {
    core_->ForgetStream(id_);
    (void)core_->SendControl(StreamFrame(MsgType::kWindowUpdate, kFlagRST, id_, 0),
                             SendMode::kInline);
    return {};
  }
  SendFin();
  return {};
}

void Stream::SendFin() {
  bool send = false, forget = false, watch = false;
  {
    std::lock_guard lk(mu_);
    switch (state_) {
      case StreamState::kSYNSent:
      case StreamState::kSYNReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kLocalClose;
        send = watch = true;
        break;
      case StreamState::kRemoteClose:
        state_ = StreamState::kClosed;
        send = forget = true;
        break;
      default:
        break;
    }
    if (send) {
      fin_sent_ = true;
      write_cv_.notify_all();
    }
  }
  if (send) {
    (void)core_->SendControl(StreamFrame(MsgType::kWindowUpdate, kFlagFIN, id_, 0),
                             SendMode::kInline);
  }
  if (watch) core_->WatchClose(*this);
  if (forget) core_->ForgetStream(id_);
}

// The peer did not close within the close time-out: reset the stream on both sides.
void Stream::OnCloseTimeout() {
  {
    std::lock_guard lk(mu_);
    if (state_ != StreamState::kLocalClose) return;
    state_ = StreamState::kReset;
    DropBufferLocked();
    read_cv_.notify_all();
    write_cv_.notify_all();
  }
  core_->ForgetStream(id_);
  (void)core_->SendControl(StreamFrame(MsgType::kWindowUpdate, kFlagRST, id_, 0), SendMode::kForce);
}

// ---- Called by the session ----

void Stream::SendAck() {
  std::uint32_t delta;
  {
    std::lock_guard lk(mu_);
    if (state_ == StreamState::kReset) return;
    if (state_ == StreamState::kSYNReceived) state_ = StreamState::kEstablished;
    const std::uint32_t max = core_->config().max_stream_window_size;
    delta = max - buf_.size - recv_window_;
    recv_window_ += delta;
  }
  (void)core_->SendControl(StreamFrame(MsgType::kWindowUpdate, kFlagACK, id_, delta),
                           SendMode::kInline);
}

void Stream::OnAck() {
  {
    std::lock_guard lk(mu_);
    if (state_ == StreamState::kSYNSent) state_ = StreamState::kEstablished;
  }
  core_->StreamEstablished(id_);
}

Error Stream::OnWindowUpdate(const Header& h) {
  if (h.Has(kFlagACK)) OnAck();
  {
    std::lock_guard lk(mu_);
    // The peer never grants more than its window; saturate rather than wrap on a bad peer.
    std::uint64_t w = std::uint64_t{send_window_} + h.length;
    send_window_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
  }
  write_cv_.notify_all();
  return OnCloseFlags(h.flags);
}

Error Stream::OnData(const Header& h) {
  if (h.Has(kFlagACK)) OnAck();
  const std::uint32_t len = h.length;
  MutableByteView parts[3];  // a waiting reader's buffer, then the ring's free space
  MutableByteView offer;     // the waiting reader's whole buffer, when taken
  std::uint32_t direct = 0;  // bytes going straight to the waiting reader
  bool discard = false, reset_peer = false;
  std::uint32_t gen = 0;
  if (len > 0) {
    std::unique_lock lk(mu_);
    if (state_ == StreamState::kReset) {
      discard = true;
    } else if (closed_) {
      // Nobody reads here any more: drop the data and stop the peer.
      discard = reset_peer = true;
      state_ = StreamState::kReset;
    } else if (len > recv_window_) {
      core_->Logf("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", id_,
                  recv_window_, len);
      return ErrRecvWindowExceeded;
    } else {
      if (!offered_.empty() && buf_.size == 0 && !reader_busy_ && core_->CanReadBodyNow()) {
        offer = offered_;
        direct = static_cast<std::uint32_t>(std::min<std::size_t>(len, offer.size()));
        parts[0] = offer.first(direct);
        offered_ = {};
        offered_filling_ = true;
      }
      if (len > direct) ReserveLocked(lk, len - direct, parts[1], parts[2]);
      recv_in_progress_ = true;
      gen = buf_gen_;
    }
  }
  if (discard) {
    if (Error e = core_->Discard(len)) return e;
    if (reset_peer) {
      core_->ForgetStream(id_);
      (void)core_->SendControl(StreamFrame(MsgType::kWindowUpdate, kFlagRST, id_, 0),
                               SendMode::kQueue);
      return {};
    }
  } else if (len > 0) {
    Error err;
    std::uint32_t got = 0;  // bytes the waiting reader gets
    // Ends the frame: what went to the ring is kept unless something dropped the buffer
    // meanwhile (Close, reset).
    auto finish = [&] {
      recv_in_progress_ = false;
      recv_window_ -= len - got;
      if (!err && gen == buf_gen_) buf_.size += len - direct;
      FreeDroppedLocked();
    };
    bool done = false;
    if (direct > 0) {
      // The reader's buffer takes only what has arrived already, so a peer that stalls in the
      // middle of the frame does not hold the reader: its deadline, Close and reset still work.
      err = core_->ReadBodyNow(parts);
      got = direct - static_cast<std::uint32_t>(parts[0].size());
      std::unique_lock lk(mu_);
      if (err) {
        got = 0;
      } else if (got < direct) {
        // The ring parts got nothing yet (parts fill in order): the rest of the frame goes to
        // the ring, in order after what the reader got.
        ReserveLocked(lk, len - got, parts[1], parts[2]);
        direct = got;
      }
      offered_filling_ = false;
      if (got > 0) {
        offered_got_ = got;
        // What the reader got leaves the window now; the rest once it is buffered.
        recv_window_ -= got;
      } else {
        // Nothing came: the offer stands, as if not taken.
        offered_ = offer;
      }
      done = err || (parts[1].empty() && parts[2].empty());
      if (done) finish();
      // The reader returns with what it got, or waits on.
      const bool wake = WakeReadersLocked();
      lk.unlock();
      if (wake) read_cv_.notify_all();
    }
    if (!done) {
      err = core_->ReadBody(std::span<MutableByteView>(parts).subspan(1));
      bool wake = false;
      {
        std::lock_guard lk(mu_);
        finish();
        wake = !err && WakeReadersLocked();
      }
      if (wake) read_cv_.notify_all();
    }
    if (err) return err;
  }
  return OnCloseFlags(h.flags);
}

// FIN and RST, applied after any data of the same frame is buffered.
Error Stream::OnCloseFlags(std::uint16_t flags) {
  bool forget = false;
  {
    std::lock_guard lk(mu_);
    if (flags & kFlagFIN) {
      switch (state_) {
        case StreamState::kSYNSent:
        case StreamState::kSYNReceived:
        case StreamState::kEstablished:
          state_ = StreamState::kRemoteClose;
          break;
        case StreamState::kLocalClose:
          state_ = StreamState::kClosed;
          forget = true;
          break;
        default:
          core_->Logf("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_));
          return ErrUnexpectedFlag;
      }
      read_cv_.notify_all();
      write_cv_.notify_all();
    }
    if (flags & kFlagRST) {
      state_ = StreamState::kReset;
      forget = true;
      DropBufferLocked();
      read_cv_.notify_all();
      write_cv_.notify_all();
    }
  }
  if (forget) core_->ForgetStream(id_);
  return {};
}

void Stream::OnSessionShutdown() {
  std::lock_guard lk(mu_);
  session_closed_ = true;
  read_cv_.notify_all();
  write_cv_.notify_all();
}

}  // namespace qel::yamux
