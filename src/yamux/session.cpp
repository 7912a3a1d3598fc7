#include "yamux/session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "yamux/session_core.h"

namespace qel::yamux {

namespace {

// Read buffer of the receive loop; bodies at least this large are read straight into the stream.
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kDirectRead = 4 * 1024;
// What a body's read takes along into the read buffer when the connection reads vectors: the
// next frame's header and the start of what follows, in the same call (more would only be copied
// again).
constexpr std::size_t kReadAhead = 4 * 1024;
// Wakes a holder of the wake chain's baton makes before it passes the baton on with the last.
constexpr int kWakesPerHand = 3;
// Queued control frames (12 bytes each) beyond which the receive loop waits for the writer.
constexpr std::size_t kMaxControlBytes = 64 * 1024;
// Data bodies up to this size are copied behind their header and written in one call (when the
// connection cannot write vectors).
constexpr std::size_t kCoalesceBody = 64 * 1024;
// Data frames written in one call at most.
constexpr std::size_t kMaxBatch = 32;

std::int64_t Ticks(TimePoint t) {
  return t.time_since_epoch().count();
}

Header Control(MsgType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  Header h;
  h.type = type;
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  return h;
}

// Errors of a connection that ended in an ordinary way, not worth a log line.
// A read that ends with the connection's normal end is no fault to log: end of stream, a close
// here, a reset, or a websocket carrier closed normally (1000) or going away (1001).
bool QuietReadError(const Error& e) {
  const std::string m = e.Message();
  return Is(e, ErrEOF) || Is(e, ErrClosed) || m.find("reset by peer") != std::string::npos ||
         m.find("websocket: close 1000 ") != std::string::npos ||
         m.find("websocket: close 1001 ") != std::string::npos;
}

}  // namespace

// ---- SessionCore: set-up and shutdown ----

SessionCore::SessionCore(ConnPtr conn, Config config, bool client)
    : conn_(std::move(conn)),
      config_(std::move(config)),
      client_(client),
      next_id_(client ? 1 : 2),
      vector_(Capability<VectorWriter>(*conn_)),
      vector_reader_(Capability<VectorReader>(*conn_)),
      log_(config_.log_output,
           LoggerOptions{
               .format = LogFormat::kPlain, .min_level = Level::kDebug, .clock = config_.clock}) {
  opens_.after = config_.stream_open_timeout;
  closes_.after = config_.stream_close_timeout;
}

SessionCore::~SessionCore() = default;

void SessionCore::Start() {
  std::lock_guard lk(mu_);
  if (config_.enable_keep_alive) ArmKeepAlive();
  ArmWatchdog();
}

Error SessionCore::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

int SessionCore::NumStreams() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(streams_.size());
}

void SessionCore::Shutdown(Error cause) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return;
    err_ = cause ? cause : ErrSessionShutdown;
    shutdown_ = true;
    streams.reserve(streams_.size());
    for (auto& [id, e] : streams_) streams.push_back(e.stream);
    streams_.clear();
    stream_count_.store(0, std::memory_order_relaxed);
    backlog_.clear();
    pings_.clear();
    opens_.items.clear();
    closes_.items.clear();
    for (auto* t :
         {&keepalive_timer_, &keepalive_timeout_, &watchdog_, &opens_.timer, &closes_.timer}) {
      if (*t) (*t)->Stop();
      t->reset();
    }
    cv_.notify_all();
  }
  {
    // Every stream's readers are woken below; the queue lets go of its streams (QueueWake
    // queues none from here on).
    std::lock_guard lk(wake_mu_);
    wakes_.clear();
  }
  close_signal_.Close();
  (void)conn_->Close();
  {
    std::lock_guard lk(wmu_);
    for (WriteWaiter* w : waiters_) w->parker.Post(WriteWaiter::kLook);
    wcv_.notify_all();
  }
  for (auto& s : streams) s->OnSessionShutdown();
}

Error SessionCore::Close() {
  if (shutdown_) return {};
  {
    std::lock_guard lk(mu_);
    local_go_away_ = true;
  }
  // Tell the peer before the connection goes; the write watchdog bounds the wait.
  {
    std::unique_lock lk(wmu_);
    QueueAndWaitLocked(lk, Control(MsgType::kGoAway, 0, 0, kGoAwayNormal));
  }
  Shutdown(ErrSessionShutdown);
  return {};
}

Error SessionCore::GoAway() {
  {
    std::lock_guard lk(mu_);
    local_go_away_ = true;
  }
  return SendControl(Control(MsgType::kGoAway, 0, 0, kGoAwayNormal), SendMode::kInline);
}

void SessionCore::Log(std::string_view line) {
  log_.Print(line);
}

// ---- Streams ----

Result<std::shared_ptr<Stream>> SessionCore::OpenStream(const Context& ctx) {
  std::weak_ptr<SessionCore> weak = weak_from_this();
  auto unregister = AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->cv_.notify_all();
    }
  });
  std::shared_ptr<Stream> s;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (shutdown_) return Unexpected(ErrSessionShutdown);
      if (remote_go_away_) return Unexpected(ErrRemoteGoAway);
      if (ctx.Done()) return Unexpected(ctx.Err());
      if (inflight_ < config_.accept_backlog) break;
      cv_.wait(lk);
    }
    std::uint32_t id = next_id_;
    if (id >= std::numeric_limits<std::uint32_t>::max() - 1) {
      return Unexpected(ErrStreamsExhausted);
    }
    next_id_ += 2;
    s = std::make_shared<Stream>(Stream::Key{}, shared_from_this(), id, StreamState::kSYNSent);
    streams_[id] = Entry{s, true};
    stream_count_.store(static_cast<int>(streams_.size()), std::memory_order_relaxed);
    ++inflight_;
    WatchLocked(TimeoutKind::kOpen, id, s.get());
  }
  unregister();
  // The SYN grants the peer the whole window at once.
  std::uint32_t delta = config_.max_stream_window_size - kInitialStreamWindow;
  {
    std::lock_guard lk(s->mu_);
    s->recv_window_ += delta;
  }
  if (Error e = SendControl(Control(MsgType::kWindowUpdate, kFlagSYN, s->id_, delta),
                            SendMode::kInline)) {
    return Unexpected(e);
  }
  return s;
}

Result<std::shared_ptr<Stream>> SessionCore::AcceptStream(const Context& ctx) {
  std::weak_ptr<SessionCore> weak = weak_from_this();
  auto unregister = AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->cv_.notify_all();
    }
  });
  std::shared_ptr<Stream> s;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return shutdown_ || !backlog_.empty() || ctx.Done(); });
    if (shutdown_) return Unexpected(ErrSessionShutdown);
    if (backlog_.empty()) return Unexpected(ctx.Err());
    s = std::move(backlog_.front());
    backlog_.pop_front();
  }
  unregister();
  s->SendAck();
  return s;
}

void SessionCore::ForgetStream(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second.syn_inflight) {
    --inflight_;
    cv_.notify_all();
  }
  streams_.erase(it);
  stream_count_.store(static_cast<int>(streams_.size()), std::memory_order_relaxed);
  PruneLocked(TimeoutKind::kOpen);
  PruneLocked(TimeoutKind::kClose);
}

void SessionCore::StreamEstablished(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.syn_inflight) return;
  it->second.syn_inflight = false;
  --inflight_;
  cv_.notify_all();
  PruneLocked(TimeoutKind::kOpen);
}

void SessionCore::WatchClose(const Stream& s) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(s.id_);
  if (it != streams_.end() && it->second.stream.get() == &s) {
    WatchLocked(TimeoutKind::kClose, s.id_, &s);
  }
}

// ---- Stream open and close time-outs ----

// Called with mu_ held.
void SessionCore::WatchLocked(TimeoutKind kind, std::uint32_t id, const Stream* s) {
  TimeoutQueue& q = Queue(kind);
  if (q.after <= Duration::zero() || shutdown_) return;
  q.items.push_back({clock().Now() + q.after, id, s});
  if (!q.timer) ArmTimeoutLocked(kind);
}

// Called with mu_ held: a timer for the first item.
void SessionCore::ArmTimeoutLocked(TimeoutKind kind) {
  TimeoutQueue& q = Queue(kind);
  if (q.items.empty() || shutdown_) return;
  std::weak_ptr<SessionCore> weak = weak_from_this();
  Duration left = std::max(q.items.front().due - clock().Now(), Duration::zero());
  q.timer = clock().AfterFunc(left, [weak, kind] {
    if (auto self = weak.lock()) self->OnTimeouts(kind);
  });
}

// Called with mu_ held: whether the item's stream still waits (for an ACK, or is still known
// for a close).
bool SessionCore::PendingLocked(TimeoutKind kind, const TimeoutQueue::Item& item) const {
  auto it = streams_.find(item.id);
  if (it == streams_.end() || it->second.stream.get() != item.stream) return false;
  return kind == TimeoutKind::kClose || it->second.syn_inflight;
}

// Called with mu_ held: drops settled items from the front, so the queue stays short.
void SessionCore::PruneLocked(TimeoutKind kind) {
  TimeoutQueue& q = Queue(kind);
  while (!q.items.empty() && !PendingLocked(kind, q.items.front())) q.items.pop_front();
}

void SessionCore::OnTimeouts(TimeoutKind kind) {
  std::vector<std::shared_ptr<Stream>> due;
  {
    std::lock_guard lk(mu_);
    TimeoutQueue& q = Queue(kind);
    q.timer.reset();
    TimePoint now = clock().Now();
    while (!q.items.empty() && q.items.front().due <= now) {
      if (PendingLocked(kind, q.items.front())) {
        due.push_back(streams_[q.items.front().id].stream);
      }
      q.items.pop_front();
    }
    PruneLocked(kind);
    ArmTimeoutLocked(kind);
  }
  for (auto& s : due) {
    if (kind == TimeoutKind::kClose) {
      s->OnCloseTimeout();  // a no-op unless the stream still waits for the peer's FIN
      continue;
    }
    Logf("[ERR] yamux: aborted stream open (destination={}): i/o deadline reached",
         conn_->RemoteAddr().String());
    Shutdown(ErrTimeout);
    return;
  }
}

// ---- Pings and keep-alive ----

Result<Duration> SessionCore::Ping() {
  std::uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return Unexpected(ErrSessionShutdown);
    id = next_ping_id_++;
    pings_[id] = false;
  }
  TimePoint start = clock().Now();
  if (Error e = SendControl(Control(MsgType::kPing, kFlagSYN, 0, id), SendMode::kInline)) {
    return Unexpected(e);
  }
  std::unique_lock lk(mu_);
  auto answered = [&] {
    auto it = pings_.find(id);
    return shutdown_ || (it != pings_.end() && it->second);
  };
  bool ok = WaitUntil(lk, cv_, clock(), start + config_.connection_write_timeout, weak_from_this(),
                      answered);
  pings_.erase(id);
  if (shutdown_) return Unexpected(ErrSessionShutdown);
  if (!ok) return Unexpected(ErrTimeout);
  return clock().Now() - start;
}

// Called with mu_ held.
void SessionCore::ArmKeepAlive() {
  if (shutdown_) return;
  std::weak_ptr<SessionCore> weak = weak_from_this();
  keepalive_timer_ = clock().AfterFunc(config_.keep_alive_interval, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->wmu_);
      self->ping_due_ = true;
      self->wcv_.notify_all();
    }
  });
}

// Send thread: queues the keep-alive ping and starts waiting for its answer.
void SessionCore::StartKeepAlivePing() {
  std::uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return;
    id = next_ping_id_++;
    keepalive_ping_ = id;
    keepalive_pending_ = true;
    std::weak_ptr<SessionCore> weak = weak_from_this();
    keepalive_timeout_ = clock().AfterFunc(config_.connection_write_timeout, [weak, id] {
      if (auto self = weak.lock()) self->KeepAliveTimeout(id);
    });
  }
  (void)SendControl(Control(MsgType::kPing, kFlagSYN, 0, id), SendMode::kForce);
}

void SessionCore::KeepAliveTimeout(std::uint32_t id) {
  {
    std::lock_guard lk(mu_);
    if (!keepalive_pending_ || keepalive_ping_ != id) return;
    keepalive_pending_ = false;
  }
  Log("[ERR] yamux: keepalive failed: i/o deadline reached");
  Shutdown(ErrKeepAliveTimeout);
}

// Called with mu_ held. A write blocked in the connection is a matter of the operating system's
// progress, so the watchdog runs on real time, whatever clock the session uses.
void SessionCore::ArmWatchdog() {
  if (shutdown_) return;
  Duration period = std::max<Duration>(config_.connection_write_timeout / 4, 1ms);
  std::weak_ptr<SessionCore> weak = weak_from_this();
  watchdog_ = RealClock().AfterFunc(period, [weak] {
    if (auto self = weak.lock()) self->CheckWrite();
  });
}

// A write that has not finished within the connection write time-out ends the session, which
// closes the connection and so unblocks the write.
void SessionCore::CheckWrite() {
  std::int64_t started = write_started_.load();
  if (started != 0 &&
      RealClock().Now() - TimePoint(Duration(started)) >= config_.connection_write_timeout) {
    Log("[ERR] yamux: connection write timeout");
    Shutdown(ErrConnectionWriteTimeout);
    return;
  }
  std::lock_guard lk(mu_);
  ArmWatchdog();
}

// ---- Send side ----

// Called with wmu_ held: hands the connection to the next data writer (its frame stays first in
// the queue), or to the send thread.
void SessionCore::ReleaseWriteLocked() {
  if (!waiters_.empty() && !shutdown_) {
    WriteWaiter* w = waiters_.front();
    w->turn = true;
    w->parker.Post(WriteWaiter::kLook);
    return;
  }
  writing_ = false;
  if (!control_.empty()) wcv_.notify_all();
}

// Called with wmu_ held: moves the queued control frames into out; returns their sequence.
std::uint64_t SessionCore::TakeControlLocked(Bytes& out) {
  out.clear();
  out.swap(control_);
  if (out.size() >= kMaxControlBytes) wcv_.notify_all();  // room for waiting senders
  return control_seq_;
}

// Writes out_ and then body, with no lock held; the watchdog sees how long it takes.
Error SessionCore::FlushOut(ByteView body) {
  write_started_.store(Ticks(RealClock().Now()));
  Error err = WriteAll(*conn_, out_);
  if (!err && !body.empty()) err = WriteAll(*conn_, body);
  write_started_.store(0);
  return err;
}

void SessionCore::FinishWrite(std::unique_lock<std::mutex>& lk, std::uint64_t seq,
                              const Error& err) {
  if (!err) {
    flushed_seq_ = std::max(flushed_seq_, seq);
    if (flush_waiters_ > 0) wcv_.notify_all();
  }
  ReleaseWriteLocked();
  if (err) {
    lk.unlock();
    Shutdown(Wrap(err, "yamux: write"));
  }
}

// Writes out_ (the control frames) and then the frames, with no lock held. A connection that
// writes vectors gets the bodies as they are; otherwise bodies up to kCoalesceBody are copied
// behind their headers so that small frames go in one call.
Error SessionCore::FlushFrames(std::span<WriteWaiter* const> frames) {
  write_started_.store(Ticks(RealClock().Now()));
  Error err;
  if (vector_) {
    iov_.clear();
    iov_.push_back(out_);
    for (WriteWaiter* w : frames) {
      iov_.push_back(ByteView(w->header));
      iov_.push_back(w->body);
    }
    err = vector_->WriteVec(iov_);
  } else {
    for (std::size_t i = 0; i < frames.size() && !err; ++i) {
      WriteWaiter* w = frames[i];
      out_.insert(out_.end(), w->header.begin(), w->header.end());
      bool coalesce = w->body.size() <= kCoalesceBody;
      if (coalesce) out_.insert(out_.end(), w->body.begin(), w->body.end());
      if (coalesce && i + 1 < frames.size() && out_.size() < kCoalesceBody) continue;
      err = WriteAll(*conn_, out_);
      out_.clear();
      if (!err && !coalesce) err = WriteAll(*conn_, w->body);
    }
    if (!err && !out_.empty()) err = WriteAll(*conn_, out_);
  }
  write_started_.store(0);
  return err;
}

// Data frames are written in arrival order. The thread whose turn it is writes its own frame
// together with every frame queued before it is written (up to kMaxBatch) in one call, then
// tells their threads; one wake-up per batch hands the connection on, instead of one per frame.
Error SessionCore::WriteData(const Header& h, ByteView body) {
  std::unique_lock lk(wmu_);
  if (shutdown_) return ErrSessionShutdown;
  WriteWaiter w;
  w.header = EncodeHeader(h);
  w.body = body;
  waiters_.push_back(&w);
  if (writing_) {
    // A frame taken into a batch waits for that write even when the session ends meanwhile:
    // the writer still uses its header and body. A written frame's thread returns without
    // wmu_ (err was set before the post), so it does not queue for wmu_ behind the others.
    for (;;) {
      lk.unlock();
      if (w.parker.Wait() == WriteWaiter::kWritten) {
        if (!w.err) return {};
        return shutdown_ ? Err() : w.err;
      }
      lk.lock();
      // kLook comes with wmu_ held, so none is lost between here and Wait. A frame found done
      // here still waits for its kWritten: the writer posts it after letting go of wmu_.
      w.parker.Forget(WriteWaiter::kLook);
      if (w.turn || (shutdown_ && !w.taken)) break;
    }
    if (!w.turn) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      return ErrSessionShutdown;
    }
  } else {
    writing_ = true;
  }
  Error err;
  while (!w.done) {
    std::uint64_t seq = TakeControlLocked(out_);
    batch_.clear();
    while (!waiters_.empty() && batch_.size() < kMaxBatch) {
      batch_.push_back(waiters_.front());
      batch_.back()->taken = true;
      waiters_.pop_front();
    }
    lk.unlock();
    err = FlushFrames(batch_);
    // A failed write ends the session before the frames' threads learn of it, so that each of
    // them returns the session's error.
    if (err) Shutdown(Wrap(err, "yamux: write"));
    lk.lock();
    for (WriteWaiter* o : batch_) {
      o->done = true;
      o->err = err;
    }
    // The frames' threads are woken without wmu_, so that writers arriving meanwhile queue their
    // frames instead of waiting for the lock; batch_ is only this thread's while it writes.
    lk.unlock();
    for (WriteWaiter* o : batch_) {
      if (o != &w) o->parker.Post(WriteWaiter::kWritten);  // o may be gone once this returns
    }
    lk.lock();
    if (err) break;
    flushed_seq_ = std::max(flushed_seq_, seq);
    if (flush_waiters_ > 0) wcv_.notify_all();
  }
  ReleaseWriteLocked();
  if (!err) return {};
  lk.unlock();
  return shutdown_ ? Err() : err;
}

Error SessionCore::SendControl(const Header& h, SendMode mode) {
  std::unique_lock lk(wmu_);
  if (mode != SendMode::kForce) {
    wcv_.wait(lk, [&] { return shutdown_ || control_.size() < kMaxControlBytes; });
  }
  if (shutdown_) return ErrSessionShutdown;
  auto b = EncodeHeader(h);
  control_.insert(control_.end(), b.begin(), b.end());
  ++control_seq_;
  if (writing_ || !waiters_.empty()) return {};  // the writer in turn takes it along
  if (mode != SendMode::kInline) {
    wcv_.notify_all();  // the send thread writes it
    return {};
  }
  writing_ = true;
  std::uint64_t seq = TakeControlLocked(out_);
  lk.unlock();
  Error err = FlushOut({});
  lk.lock();
  FinishWrite(lk, seq, err);
  return err;
}

void SessionCore::SendLoop() {
  std::unique_lock lk(wmu_);
  for (;;) {
    wcv_.wait(lk, [&] {
      return shutdown_ || ping_due_ || (!control_.empty() && !writing_ && waiters_.empty());
    });
    if (shutdown_) return;
    if (ping_due_) {
      ping_due_ = false;
      lk.unlock();
      StartKeepAlivePing();
      lk.lock();
      continue;
    }
    writing_ = true;
    std::uint64_t seq = TakeControlLocked(out_);
    lk.unlock();
    Error err = FlushOut({});
    lk.lock();
    FinishWrite(lk, seq, err);
    if (err) return;
  }
}

// ---- Receive side ----

bool SessionCore::QueueWake(Stream& s) {
  std::lock_guard lk(wake_mu_);
  if (chain_ && !shutdown_) {
    wakes_.push_back(s.shared_from_this());
    return true;
  }
  chain_ = true;
  return false;
}

void SessionCore::PassWakes() {
  for (int made = 0;;) {
    std::shared_ptr<Stream> s;
    bool last;
    {
      std::lock_guard lk(wake_mu_);
      if (wakes_.empty()) {
        chain_ = false;  // the next wake the receive loop makes itself
        return;
      }
      s = std::move(wakes_.front());
      wakes_.pop_front();
      last = wakes_.empty();
    }
    // The baton goes with the last wake of this hand; a stream whose readers stopped waiting
    // meanwhile takes none, and the chain goes on here.
    const bool baton = last || made + 1 >= kWakesPerHand;
    if (s->WakeQueued(baton)) {
      if (baton) return;
      ++made;
    }
  }
}

// Moves what the read buffer holds, as far as it goes, to the front of dst; false when empty.
bool SessionCore::TakeBuffered(MutableByteView& dst) {
  if (rpos_ == rend_) return false;
  std::size_t n = std::min(dst.size(), rend_ - rpos_);
  std::memcpy(dst.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  dst = dst.subspan(n);
  return true;
}

Result<std::size_t> SessionCore::SpinRead(std::span<const MutableByteView> bufs) {
  if (!vector_reader_ || !SpinsWaits()) return 0;
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (int tries = 0;; ++tries) {
    auto n = vector_reader_->ReadVecNow(bufs);
    if (!n || *n > 0) return n;
    if (tries >= kSpinTries || std::chrono::steady_clock::now() >= until) return 0;
    std::this_thread::yield();
  }
}

Error SessionCore::ReadFull(MutableByteView dst) {
  while (!dst.empty()) {
    if (TakeBuffered(dst)) continue;
    if (dst.size() >= kDirectRead) {
      auto n = conn_->Read(dst);
      if (!n) return n.error();
      dst = dst.subspan(*n);
      continue;
    }
    const MutableByteView refill = MutableByteView(rbuf_).first(refill_);
    auto spun = SpinRead({&refill, 1});
    if (!spun) return spun.error();
    if (*spun > 0) {
      rpos_ = 0;
      rend_ = *spun;
      continue;
    }
    auto n = conn_->Read(refill);
    if (!n) return n.error();
    rpos_ = 0;
    rend_ = *n;
  }
  return {};
}

Error SessionCore::ReadBody(std::span<MutableByteView> parts) {
  if (!vector_reader_) {
    for (auto& p : parts) {
      if (Error e = ReadFull(p)) return e;
      p = {};
    }
    return {};
  }
  std::size_t first = 0;  // the first part not yet filled
  for (;;) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) return {};
    MutableByteView& d = parts[first];
    if (TakeBuffered(d)) continue;
    std::size_t left = 0;
    for (std::size_t i = first; i < parts.size(); ++i) left += parts[i].size();
    if (left < kDirectRead) {  // a small rest goes through the read buffer
      if (Error e = ReadFull(d)) return e;
      d = {};
      continue;
    }
    // Straight into the parts, with the start of what follows into the read buffer.
    if (Error e = ReadParts(parts, first, kReadAhead, false)) return e;
  }
}

Error SessionCore::ReadBodyNow(std::span<MutableByteView> parts) {
  std::size_t first = 0;  // the first part not yet filled
  for (;;) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) return {};
    if (!TakeBuffered(parts[first])) break;
  }
  if (!vector_reader_) return {};
  // The read buffer is empty: one non-waiting read into the parts, with the start of what
  // follows into the read buffer.
  return ReadParts(parts, first, refill_, true);
}

Error SessionCore::ReadParts(std::span<MutableByteView> parts, std::size_t first, std::size_t ahead,
                             bool now) {
  constexpr std::size_t kMaxParts = 3;
  MutableByteView bufs[kMaxParts + 1];
  std::size_t n = 0;
  for (std::size_t i = first; i < parts.size() && n < kMaxParts; ++i) bufs[n++] = parts[i];
  bufs[n++] = MutableByteView(rbuf_).first(ahead);
  std::span<const MutableByteView> v(bufs, n);
  auto r = now ? vector_reader_->ReadVecNow(v) : SpinRead(v);
  if (r && *r == 0 && !now) r = vector_reader_->ReadVec(v);
  if (!r) return r.error();
  std::size_t got = *r;
  for (std::size_t i = first; i < parts.size() && got > 0 && i < first + kMaxParts; ++i) {
    std::size_t k = std::min(got, parts[i].size());
    parts[i] = parts[i].subspan(k);
    got -= k;
  }
  rpos_ = 0;
  rend_ = got;
  return {};
}

Error SessionCore::Discard(std::size_t n) {
  while (n > 0) {
    if (rpos_ == rend_) {
      auto r = conn_->Read(rbuf_);
      if (!r) return r.error();
      rpos_ = 0;
      rend_ = *r;
    }
    std::size_t k = std::min(n, rend_ - rpos_);
    rpos_ += k;
    n -= k;
  }
  return {};
}

void SessionCore::RecvLoop() {
  Error err = RecvFrames();
  if (shutdown_) return;
  if (!QuietReadError(err)) Logf("[ERR] yamux: Failed to read header: {}", err);
  Shutdown(err);
}

Error SessionCore::RecvFrames() {
  rbuf_.resize(kReadBufferSize);
  refill_ = kReadBufferSize;
  HeaderBytes hb;
  for (;;) {
    if (Error e = ReadFull(hb)) return e;
    Header h = DecodeHeader(hb);
    // After a large body the next frame is likely large too: the next refill takes only its
    // header and the start of its body, the rest going straight into its stream.
    refill_ = vector_reader_ && h.type == MsgType::kData && h.length >= kDirectRead
                  ? kReadAhead
                  : kReadBufferSize;
    if (h.version != kProtoVersion) {
      Logf("[ERR] yamux: Invalid protocol version: {}", h.version);
      return ErrInvalidVersion;
    }
    Error err;
    switch (h.type) {
      case MsgType::kData:
      case MsgType::kWindowUpdate:
        err = HandleStreamFrame(h);
        break;
      case MsgType::kPing:
        err = HandlePing(h);
        break;
      case MsgType::kGoAway:
        err = HandleGoAway(h);
        break;
      default:
        Logf("[ERR] yamux: Invalid message type: {}", static_cast<int>(h.type));
        return ErrInvalidMsgType;
    }
    if (err) return err;
  }
}

// Tells the peer why the session ends and gives the frame a chance to leave before the
// connection closes (bounded by the write watchdog).
void SessionCore::ProtocolError(std::uint32_t code) {
  std::unique_lock lk(wmu_);
  QueueAndWaitLocked(lk, Control(MsgType::kGoAway, 0, 0, code));
}

// Called with wmu_ held: queues h for the send thread and waits until it has been written or
// the session ends.
void SessionCore::QueueAndWaitLocked(std::unique_lock<std::mutex>& lk, const Header& h) {
  if (shutdown_) return;
  auto b = EncodeHeader(h);
  control_.insert(control_.end(), b.begin(), b.end());
  std::uint64_t seq = ++control_seq_;
  ++flush_waiters_;
  wcv_.notify_all();
  wcv_.wait(lk, [&] { return shutdown_ || flushed_seq_ >= seq; });
  --flush_waiters_;
}

Error SessionCore::HandleStreamFrame(const Header& h) {
  if (h.Has(kFlagSYN)) {
    if (Error e = IncomingStream(h.stream_id)) return e;
  }
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) s = it->second.stream;
  }
  if (!s) {
    // Frames for a stream that was reset or already closed.
    if (h.type == MsgType::kData && h.length > 0) {
      Logf("[WARN] yamux: Discarding data for stream: {}", h.stream_id);
      return Discard(h.length);
    }
    if (!h.Has(kFlagRST)) Logf("[WARN] yamux: frame for missing stream: {}", HeaderString(h));
    return {};
  }
  Error err = h.type == MsgType::kWindowUpdate ? s->OnWindowUpdate(h) : s->OnData(h);
  if (err && (Is(err, ErrRecvWindowExceeded) || Is(err, ErrUnexpectedFlag))) {
    ProtocolError(kGoAwayProtoErr);
  }
  return err;
}

Error SessionCore::IncomingStream(std::uint32_t id) {
  Header rst = Control(MsgType::kWindowUpdate, kFlagRST, id, 0);
  {
    std::unique_lock lk(mu_);
    if (local_go_away_) {
      lk.unlock();
      return SendControl(rst, SendMode::kQueue);
    }
    bool ours = (id % 2 == 1) == client_;
    if (id == 0 || ours) {
      lk.unlock();
      Logf("[ERR] yamux: invalid stream id: {}", id);
      ProtocolError(kGoAwayProtoErr);
      return ErrInvalidStreamID;
    }
    if (streams_.contains(id)) {
      lk.unlock();
      Logf("[ERR] yamux: duplicate stream declared");
      ProtocolError(kGoAwayProtoErr);
      return ErrDuplicateStream;
    }
    if (backlog_.size() < static_cast<std::size_t>(config_.accept_backlog)) {
      auto s = std::make_shared<Stream>(Stream::Key{}, shared_from_this(), id,
                                        StreamState::kSYNReceived);
      streams_[id] = Entry{s, false};
      stream_count_.store(static_cast<int>(streams_.size()), std::memory_order_relaxed);
      backlog_.push_back(std::move(s));
      cv_.notify_all();
      return {};
    }
  }
  Logf("[WARN] yamux: backlog exceeded, forcing connection reset");
  return SendControl(rst, SendMode::kQueue);
}

Error SessionCore::HandlePing(const Header& h) {
  if (h.Has(kFlagSYN)) {
    return SendControl(Control(MsgType::kPing, kFlagACK, 0, h.length), SendMode::kQueue);
  }
  std::lock_guard lk(mu_);
  if (keepalive_pending_ && keepalive_ping_ == h.length) {
    keepalive_pending_ = false;
    if (keepalive_timeout_) keepalive_timeout_->Stop();
    keepalive_timeout_.reset();
    ArmKeepAlive();
    return {};
  }
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second = true;
    cv_.notify_all();
  }
  return {};
}

Error SessionCore::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      std::lock_guard lk(mu_);
      remote_go_away_ = true;
      cv_.notify_all();
      return {};
    }
    case kGoAwayProtoErr:
      Logf("[ERR] yamux: received protocol error go away");
      return ErrProtocol;
    case kGoAwayInternalErr:
      Logf("[ERR] yamux: received internal error go away");
      return ErrRemoteInternal;
    default:
      Logf("[ERR] yamux: received unexpected go away");
      return ErrUnexpectedGoAway;
  }
}

// ---- Session ----

Session::Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {
  core_->Start();
  recv_ = std::jthread([c = core_] { c->RecvLoop(); });
  send_ = std::jthread([c = core_] { c->SendLoop(); });
}

Session::~Session() {
  (void)core_->Close();
}

Result<std::shared_ptr<Stream>> Session::OpenStream(const Context& ctx) {
  return core_->OpenStream(ctx);
}

Result<ConnPtr> Session::Open(const Context& ctx) {
  auto s = core_->OpenStream(ctx);
  if (!s) return Unexpected(s.error());
  return ConnPtr(std::move(*s));
}

Result<std::shared_ptr<Stream>> Session::AcceptStream(const Context& ctx) {
  return core_->AcceptStream(ctx);
}

Result<ConnPtr> Session::Accept(const Context& ctx) {
  auto s = core_->AcceptStream(ctx);
  if (!s) return Unexpected(s.error());
  return ConnPtr(std::move(*s));
}

Error Session::Close() {
  return core_->Close();
}
Error Session::GoAway() {
  return core_->GoAway();
}
Result<Duration> Session::Ping() {
  return core_->Ping();
}
bool Session::IsClosed() const {
  return core_->IsClosed();
}
Signal Session::CloseSignal() const {
  return core_->CloseSignal();
}
Error Session::Err() const {
  return core_->Err();
}
int Session::NumStreams() const {
  return core_->NumStreams();
}
Addr Session::LocalAddr() const {
  return core_->conn()->LocalAddr();
}
Addr Session::RemoteAddr() const {
  return core_->conn()->RemoteAddr();
}

namespace {

Result<std::shared_ptr<Session>> NewSession(ConnPtr conn, const Config& config, bool client) {
  if (!conn) return Unexpected(Error("yamux: no connection"));
  if (Error e = VerifyConfig(config)) return Unexpected(e);
  return std::make_shared<Session>(std::make_shared<SessionCore>(std::move(conn), config, client));
}

}  // namespace

Result<std::shared_ptr<Session>> Client(ConnPtr conn, const Config& config) {
  return NewSession(std::move(conn), config, true);
}

Result<std::shared_ptr<Session>> Server(ConnPtr conn, const Config& config) {
  return NewSession(std::move(conn), config, false);
}

}  // namespace qel::yamux
