#include "screen/carrier/carrier.h"

#include <thread>
#include <vector>

#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {

const Error& ErrFrameDropped = *new Error("screen frame dropped");
const Error& errProbeTimeout = *new Error("screen: direct probe timed out");
const Error& errCarrierQueueFull = *new Error("carrier queue full");
const Error& errShortBuffer = *new Error("short buffer");
const Error& errNoProgress = *new Error("multiple Read calls return no data or error");
const Error& errDirectSilent = *new Error("screen: direct path silent");

namespace {

TimePoint realNow() {
  return std::chrono::steady_clock::now();
}

// Starts a task that keeps self alive while it runs.
template <class Fn>
void goTask(Fn fn) {
  std::thread(std::move(fn)).detach();
}

// One of the carrier's own u64 records, as a whole frame.
frameBuf record(std::uint8_t type, std::uint64_t v) {
  Bytes p;
  PutU64(p, v);
  return frameBuf(type, p);
}

// Frames of the screen picture, and those that hold a whole picture (an H.264 frame that is
// kept is a key frame: deltas are written droppable and never kept).
bool picture(const Bytes& frame) {
  return !frame.empty() &&
         (frame[0] == MsgFrame || frame[0] == MsgFrameV2 || frame[0] == MsgFrameRects);
}
bool wholePicture(const Bytes& frame) {
  return !frame.empty() && (frame[0] == MsgFrame || frame[0] == MsgFrameV2);
}

std::int64_t ticks(TimePoint t) {
  return t.time_since_epoch().count();
}

// Reads through to a connection and notes when bytes last arrived: a large frame on a slow
// path is traffic long before it is whole.
class stampedReader final : public Reader {
 public:
  stampedReader(Conn& c, const Clock& clock, std::atomic<std::int64_t>& at)
      : c_(c), clock_(clock), at_(at) {}
  Result<std::size_t> Read(MutableByteView buf) override {
    auto r = c_.Read(buf);
    if (r && *r > 0) at_.store(ticks(clock_.Now()));
    return r;
  }

 private:
  Conn& c_;
  const Clock& clock_;
  std::atomic<std::int64_t>& at_;
};

}  // namespace

// One direct connection offered to the carrier. Its reader runs from the offer on: while the
// proof runs it answers the other end's probes through the offer's own write lock, hands the
// replies to the proof and keeps any stream frame until promotion; once promoted it feeds the
// carrier's queue.
struct MsgCarrier::offer {
  ConnPtr conn;
  std::string kind;
  std::uint64_t gen = 0;
  std::mutex writeMu;      // the probe's write lock, until promotion
  Chan<Error> replies{8};  // a probe reply (no error) or the reader's failure
  std::mutex mu;           // guards promoted and held; held while handing frames over
  bool promoted = false;
  std::vector<std::pair<std::uint64_t, carrierFrame>> held;  // with their numbers (0: none)
  std::uint64_t rxNext = 0;            // number of the next data frame on it; 0 until the peer says
  std::atomic<bool> versioned{false};  // a probe answer carried a version: the peer confirms
  std::atomic<bool> answered{false};   // some probe answer came
  std::atomic<int> probesAnswered{0};  // the other end's probes this end has answered
  std::atomic<std::int64_t> lastRecv{0};

  Error writeEmpty(std::uint8_t type) {
    std::lock_guard lk(writeMu);
    const std::uint8_t v[] = {carrierVersion};
    return WriteMsg(*conn, type, ByteView(v, 1));
  }
};

MsgCarrier::MsgCarrier(ConnPtr relay, int queue, Clock& clock)
    : relay_(std::move(relay)),
      clock_(clock),
      in_(static_cast<std::size_t>(queue < 1 ? 1 : queue)) {}

MsgCarrier::~MsgCarrier() = default;

MsgCarrierPtr newCarrier(ConnPtr relay, int queue, Clock& clock) {
  auto c = std::make_shared<MsgCarrier>(std::move(relay), queue, clock);
  c->start();
  return c;
}

MsgCarrierPtr NewMsgCarrier(ConnPtr relay, Clock& clock) {
  return newCarrier(std::move(relay), carrierQueue, clock);
}

MsgCarrierPtr NewViewerCarrier(ConnPtr relay, Clock& clock) {
  return newCarrier(std::move(relay), viewerCarrierQueue, clock);
}

void MsgCarrier::start() {
  lastWrote_ = relay_;
  goTask([self = shared_from_this()] { self->relayLoop(); });
  goTask([self = shared_from_this()] { self->keepRelay(); });
  goTask([self = shared_from_this()] { self->ackLoop(); });
}

Logger MsgCarrier::logger() {
  std::lock_guard lk(mu_);
  return log_ ? *log_ : DefaultLogger();
}

void MsgCarrier::SetLogger(Logger log) {
  std::lock_guard lk(mu_);
  log_ = std::move(log);
}

void MsgCarrier::OnDetach(DetachFunc fn) {
  std::lock_guard lk(mu_);
  onDetach_ = std::move(fn);
}

void MsgCarrier::OnReady(KindFunc fn) {
  if (!fn) return;
  std::lock_guard lk(mu_);
  if (onReady_) {
    onReady_ = [prev = std::move(onReady_), next = std::move(fn)](std::string kind) {
      prev(kind);
      next(kind);
    };
  } else {
    onReady_ = std::move(fn);
  }
}

void MsgCarrier::OnUnproven(KindFunc fn) {
  std::lock_guard lk(mu_);
  onUnproven_ = std::move(fn);
}

bool MsgCarrier::ConsumeKeyframe() {
  return wantKey_.exchange(false);
}

bool MsgCarrier::Writing() const {
  return writing_.load();
}

// --- writing ------------------------------------------------------------------------------

Error MsgCarrier::WriteFrame(std::uint8_t type, ByteView payload) {
  return writeFrame(type, payload, false);
}

Error MsgCarrier::WriteFrameDroppable(std::uint8_t type, ByteView payload) {
  return writeFrame(type, payload, true);
}

Result<std::size_t> MsgCarrier::Write(ByteView buf) {
  // Every frame of the buffer is checked before any is sent.
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // offset, payload length
  std::size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < 5) return Unexpected(errShortBuffer);
    std::size_t n = (std::size_t{buf[off + 1]} << 24) | (std::size_t{buf[off + 2]} << 16) |
                    (std::size_t{buf[off + 3]} << 8) | std::size_t{buf[off + 4]};
    if (buf.size() - off - 5 < n) return Unexpected(errShortBuffer);
    frames.emplace_back(off, n);
    off += 5 + n;
  }
  if (frames.empty()) return Unexpected(errShortBuffer);
  for (auto [at, n] : frames) {
    if (auto err = WriteFrame(buf[at], buf.subspan(at + 5, n))) return Unexpected(err);
  }
  return buf.size();
}

Error MsgCarrier::writeFrame(std::uint8_t type, ByteView payload, bool droppable) {
  if (payload.size() > 0xFFFFFFFFu) return errFrameTooLarge;
  if (!droppable) {
    frameBuf frame(type, payload);
    writeOutcome out;
    do {
      acquireDataWrite();
      writing_.store(true);
      out = writeLocked(frame.Bytes(), false);
      writing_.store(false);
      writeMu_.release();
    } while (out.held);
    Error err = out.err;
    finishWrite(std::move(out));
    return err;
  }
  if (!writeMu_.try_acquire()) return ErrFrameDropped;
  if (directWritesHeld()) {
    writeMu_.release();
    return ErrFrameDropped;
  }
  writing_.store(true);
  auto frame = std::make_shared<frameBuf>(type, payload);
  goTask([self = shared_from_this(), frame] {
    auto out = self->writeLocked(frame->Bytes(), true);
    self->writing_.store(false);
    self->writeMu_.release();
    // A promotion came first: the frame is dropped as a busy one is; the promotion asks for a
    // key frame.
    if (!out.held) self->finishWrite(std::move(out));
  });
  return Error();
}

// A stream frame written on a promoted connection before the other end has had this end's
// answers to its probes there would sit ahead of them (a large one, or what is sent again, long
// enough to fail that end's proof): such writes wait, at most until that end's proof is over.
bool MsgCarrier::directWritesHeld() {
  std::lock_guard lk(mu_);
  return direct_ && !directWrites_ && !dead_.load();
}

void MsgCarrier::acquireDataWrite() {
  while (true) {
    {
      std::unique_lock lk(mu_);
      writesOpen_.wait(lk, [&] { return !direct_ || directWrites_ || dead_.load(); });
    }
    writeMu_.acquire();
    if (!directWritesHeld()) return;
    writeMu_.release();
  }
}

void MsgCarrier::finishWrite(writeOutcome out) {
  if (out.lost) out.lost();
  if (out.err) fail(out.err);
}

Error MsgCarrier::writeConn(Conn& c, ByteView frame, Duration wait) {
  (void)c.SetWriteDeadline(realNow() + wait);
  auto r = c.Write(frame);
  (void)c.SetWriteDeadline(kNoDeadline);
  return r ? Error() : r.error();
}

MsgCarrier::writeOutcome MsgCarrier::writeLocked(ByteView frame, bool droppable) {
  writeOutcome out;
  ConnPtr direct;
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    if (dead_.load()) {
      out.err = ErrClosedPipe;
      return out;
    }
    // Checked here, with the connection taken: a promotion may land after the caller's check.
    if (direct_ && !directWrites_) {
      out.held = true;
      return out;
    }
    direct = direct_;
    if (!frame.empty()) seq = keepLocked(frame, droppable);
  }
  if (direct) {
    Error err = sendOn(direct, frame, seq, carrierWriteWait);
    if (!err) return out;
    std::string kind;
    bool dropped = false;
    std::size_t queued = 0;
    {
      std::lock_guard lk(mu_);
      if (direct_ == direct) {
        kind = directKind_;
        TimePoint at = directAt_;
        if (auto onDetach = onDetach_) postLocked([onDetach, kind, at] { onDetach(kind, at); });
        direct_.reset();
        directKind_.clear();
        directWrites_ = false;
        fallbackWrite_ = true;
        queued = in_.Size();
        dropped = true;
      }
    }
    if (dropped) {
      writesOpen_.notify_all();
      wantKey_.store(true);
      (void)direct->Close();
      logger().Info("carrier direct closed", {{"queue", queued}, {"kind", kind}, {"err", err}});
      out.lost = [self = shared_from_this()] { self->dispatch(); };
    }
  }
  bool fellBack;
  std::size_t queued;
  {
    std::lock_guard lk(mu_);
    queued = in_.Size();
    fellBack = fallbackWrite_;
    fallbackWrite_ = false;
    if (dead_.load()) {
      out.err = ErrClosedPipe;
      return out;
    }
  }
  out.err = sendOn(relay_, frame, seq, carrierRelayWriteWait);
  if (fellBack || out.err) {
    logger().Info("carrier fallback to relay", {{"queue", queued}, {"err", out.err}});
  }
  return out;
}

std::uint64_t MsgCarrier::keepLocked(ByteView frame, bool droppable) {
  std::uint64_t seq = ++txSeq_;
  if (droppable || peer_ == confirms::no) return seq;
  kept_.push_back({seq, std::make_shared<const qel::Bytes>(frame.begin(), frame.end())});
  keptBytes_ += frame.size();
  if (peer_ == confirms::unknown && keptBytes_ > carrierKeepUnconfirmed) {
    // A peer that never confirms is an older carrier: nothing is kept for it.
    peer_ = confirms::no;
    kept_.clear();
    keptBytes_ = 0;
  }
  while (keptBytes_ > carrierKeepLimit && kept_.size() > 1) {
    keptBytes_ -= kept_.front().frame->size();
    kept_.pop_front();
  }
  return seq;
}

Error MsgCarrier::sendOn(const ConnPtr& c, ByteView frame, std::uint64_t seq, Duration wait) {
  if (c != lastWrote_) {
    // The stream moves to this connection: what the peer has not confirmed goes again first.
    lastWrote_ = c;
    nextOnConn_ = 0;
    std::vector<kept> again;
    {
      std::lock_guard lk(mu_);
      if (peer_ == confirms::yes) {
        // Pictures older than the newest whole picture are out of date: not sent again.
        std::uint64_t whole = 0;
        for (const auto& k : kept_)
          if ((seq == 0 || k.seq <= seq) && wholePicture(*k.frame)) whole = k.seq;
        for (const auto& k : kept_) {
          if (seq != 0 && k.seq >= seq) break;
          if (k.seq < whole && picture(*k.frame)) continue;
          again.push_back(k);
        }
      }
    }
    for (const auto& k : again) {
      if (Error e = sendSeq(*c, k.seq, *k.frame, wait)) return e;
    }
  }
  if (seq == 0) return {};
  return sendSeq(*c, seq, frame, wait);
}

Error MsgCarrier::sendSeq(Conn& c, std::uint64_t seq, ByteView frame, Duration wait) {
  if (seq != nextOnConn_) {
    auto mark = record(MsgCarrierSeq, seq);
    if (Error e = writeConn(c, mark.Bytes(), wait)) {
      nextOnConn_ = 0;
      return e;
    }
  }
  if (Error e = writeConn(c, frame, wait)) {
    nextOnConn_ = 0;
    return e;
  }
  nextOnConn_ = seq + 1;
  sendAckLocked(c, wait);
  return {};
}

// --- confirmations -------------------------------------------------------------------------

void MsgCarrier::sendAckLocked(Conn& c, Duration wait) {
  std::uint64_t n = rxSeen_.load();
  bool force = ackForce_.exchange(false);
  if (!force && n == ackSent_.load()) return;
  auto ack = record(MsgCarrierAck, n);
  if (writeConn(c, ack.Bytes(), wait)) {
    if (force) ackForce_.store(true);
    return;
  }
  ackSent_.store(n);
}

void MsgCarrier::noteAck(ByteView payload) {
  if (payload.size() < 8) return;
  std::uint64_t n = GetU64(payload, 0);
  std::lock_guard lk(mu_);
  peer_ = confirms::yes;
  txAcked_ = std::max(txAcked_, std::min(n, txSeq_));
  while (!kept_.empty() && kept_.front().seq <= txAcked_) {
    keptBytes_ -= kept_.front().frame->size();
    kept_.pop_front();
  }
}

std::size_t MsgCarrier::Unconfirmed() const {
  std::lock_guard lk(mu_);
  return kept_.size();
}

void MsgCarrier::kickAck() {
  ackKick_.TrySend(true);
}

void MsgCarrier::ackLoop() {
  while (true) {
    bool closed = false;
    Select().Recv(ackKick_).Wait(closed_, [&] { closed = true; }).Run();
    if (closed) return;
    // A write that ends within the wait carries the confirmation itself.
    std::this_thread::sleep_for(carrierAckDelay);
    while (!dead_.load() && (rxSeen_.load() != ackSent_.load() || ackForce_.load())) {
      if (writeMu_.try_acquire()) {
        writing_.store(true);
        ConnPtr c;
        {
          std::lock_guard lk(mu_);
          c = direct_ ? direct_ : relay_;
        }
        sendAckLocked(*c, c == relay_ ? carrierRelayWriteWait : carrierWriteWait);
        writing_.store(false);
        writeMu_.release();
        break;
      }
      std::this_thread::sleep_for(carrierAckDelay);
    }
  }
}

void MsgCarrier::resync() {
  goTask([self = shared_from_this()] {
    {
      std::lock_guard lk(self->mu_);
      if (self->peer_ != confirms::yes || self->kept_.empty() || self->dead_.load()) return;
    }
    writeOutcome out;
    do {
      // A held direct connection gets what is sent again only once its writes open.
      self->acquireDataWrite();
      self->writing_.store(true);
      out = self->writeLocked({}, false);
      self->writing_.store(false);
      self->writeMu_.release();
    } while (out.held);
    self->finishWrite(std::move(out));
  });
}

// --- reading ------------------------------------------------------------------------------

Result<std::size_t> MsgCarrier::Read(MutableByteView) {
  return Unexpected(errNoProgress);
}

Result<Msg> MsgCarrier::ReadFrame() {
  TimePoint deadline;
  {
    std::lock_guard lk(mu_);
    deadline = deadline_;
  }
  if (deadline != kNoDeadline && realNow() >= deadline) return Unexpected(ErrDeadlineExceeded);
  std::optional<carrierFrame> f = in_.TryRecv();
  bool timedOut = false, closed = false;
  if (!f) {
    Select sel;
    sel.Recv(in_, [&](std::optional<carrierFrame> v) { f = std::move(v); }).Wait(closed_, [&] {
      closed = true;
    });
    if (deadline != kNoDeadline) sel.Timeout(deadline - realNow(), [&] { timedOut = true; });
    sel.Run();
  }
  if (timedOut) return Unexpected(ErrDeadlineExceeded);
  if (closed && !f) {
    f = in_.TryRecv();
    if (!f || !f->err) {
      if (f && !f->err) return Msg{f->typ, std::move(f->payload)};
      return Unexpected(ErrEOF);
    }
  }
  if (!f) return Unexpected(ErrEOF);
  if (f->err) return Unexpected(f->err);
  return Msg{f->typ, std::move(f->payload)};
}

bool MsgCarrier::enqueue(carrierFrame f) {
  bool sent = false, closed = false;
  Signal timeout = clock_.After(carrierEnqueue);
  Select()
      .Send(in_, std::move(f), [&] { sent = true; })
      .Wait(closed_, [&] { closed = true; })
      .Wait(timeout)
      .Run();
  if (sent) return true;
  if (!closed) fail(errCarrierQueueFull);
  return false;
}

bool MsgCarrier::deliver(std::uint64_t seq, carrierFrame f) {
  {
    std::lock_guard lk(rxMu_);
    // A number already passed is a copy sent again after a path change, or a frame that an
    // old path delivers late: both are dropped, and confirmed again.
    if (seq == 0 || seq > rxDelivered_) {
      if (seq != 0) rxDelivered_ = seq;
      if (!enqueue(std::move(f))) return false;
      if (seq != 0) rxSeen_.store(seq);
    } else {
      ackForce_.store(true);
    }
  }
  kickAck();
  return true;
}

void MsgCarrier::relayLoop() {
  std::uint64_t next = 1;
  while (true) {
    auto msg = ReadMsg(*relay_);
    if (!msg) {
      fail(msg.error());
      return;
    }
    switch (msg->type) {
      case MsgPing:
      case MsgPong:
        continue;  // the other end's keep-alive
      case MsgCarrierAck:
        noteAck(msg->payload);
        continue;
      case MsgCarrierSeq:
        if (msg->payload.size() >= 8) next = GetU64(msg->payload, 0);
        continue;
      default:
        break;
    }
    if (!deliver(next++, {msg->type, std::move(msg->payload), {}})) return;
  }
}

void MsgCarrier::directLoop(std::shared_ptr<offer> o) {
  stampedReader in(*o->conn, clock_, o->lastRecv);
  while (true) {
    auto msg = ReadMsg(in);
    bool promoted;
    {
      std::lock_guard lk(o->mu);
      promoted = o->promoted;
    }
    if (!msg) {
      if (promoted) {
        detach(o->conn, msg.error());
      } else {
        o->replies.TrySend(msg.error());
      }
      return;
    }
    if (msg->type == MsgPing) {
      if (promoted) {
        writeMu_.acquire();
        writing_.store(true);
        const std::uint8_t v[] = {carrierVersion};
        (void)WriteMsg(*o->conn, MsgPong, ByteView(v, 1));
        writing_.store(false);
        writeMu_.release();
      } else if (auto err = o->writeEmpty(MsgPong)) {
        o->replies.TrySend(err);
        continue;
      }
      // Once the other end's probes are answered its proof has what it needs from this end.
      if (++o->probesAnswered >= carrierProveRounds) openDirectWrites(o);
      continue;
    }
    if (msg->type == MsgPong) {
      if (!promoted) {
        if (!msg->payload.empty()) o->versioned.store(true);
        o->answered.store(true);
        o->replies.TrySend(Error());
      }
      continue;
    }
    if (msg->type == MsgCarrierAck) {
      noteAck(msg->payload);
      continue;
    }
    if (msg->type == MsgCarrierSeq) {
      if (msg->payload.size() >= 8) o->rxNext = GetU64(msg->payload, 0);
      continue;
    }
    std::uint64_t seq = o->rxNext ? o->rxNext++ : 0;
    std::unique_lock lk(o->mu);
    if (!o->promoted) {
      // The other end moved first: its frames wait here until this end promotes the path.
      o->held.push_back({seq, {msg->type, std::move(msg->payload), {}}});
      continue;
    }
    bool current;
    {
      std::lock_guard ml(mu_);
      current = direct_ == o->conn;
    }
    // A connection that has been replaced or dropped delivers nothing more.
    if (!current) continue;
    if (!deliver(seq, {msg->type, std::move(msg->payload), {}})) return;
  }
}

// Drops a promoted direct connection that has gone silent; probes it once it is quiet, so an
// idle path still shows that it lives.
void MsgCarrier::watchDirect(std::shared_ptr<offer> o) {
  frameBuf ping(MsgPing, {});
  TimePoint pingAt{};
  while (true) {
    Signal tick = clock_.After(carrierDirectPing);
    bool closed = false;
    Select().Wait(tick).Wait(closed_, [&] { closed = true; }).Run();
    if (closed) return;
    {
      std::lock_guard lk(mu_);
      if (direct_ != o->conn) return;
    }
    Duration quiet = clock_.Now() - TimePoint(Duration(o->lastRecv.load()));
    // Dead only once a probe has gone unanswered for a while: a probe held up behind a long
    // write has not been asked yet.
    if (quiet >= carrierDirectDead && clock_.Now() - pingAt >= carrierDirectPing) {
      detach(o->conn, errDirectSilent);
      return;
    }
    if (quiet < carrierDirectPing) continue;
    writeMu_.acquire();
    writing_.store(true);
    bool current;
    {
      std::lock_guard lk(mu_);
      current = direct_ == o->conn && !dead_.load();
    }
    if (current) {
      (void)writeConn(*o->conn, ping.Bytes(), carrierWriteWait);
      pingAt = clock_.Now();
    }
    writing_.store(false);
    writeMu_.release();
  }
}

// --- direct paths ---------------------------------------------------------------------------

void MsgCarrier::AttachDirect(ConnPtr conn, std::string_view kind) {
  if (!conn) return;
  auto o = std::make_shared<offer>();
  o->conn = conn;
  o->kind = std::string(kind);
  std::shared_ptr<offer> prev;
  {
    std::lock_guard lk(mu_);
    o->gen = ++probeGen_;
    prev = std::move(probe_);
    probe_ = o;
  }
  if (prev && prev->conn != conn) (void)prev->conn->Close();
  goTask([self = shared_from_this(), o] { self->directLoop(o); });
  goTask([self = shared_from_this(), o] { self->proveDirect(o); });
}

Result<Duration> MsgCarrier::exchangeProbe(const std::shared_ptr<offer>& op, TimePoint end) {
  offer& o = *op;
  while (o.replies.TryRecv()) {
  }
  TimePoint start = clock_.Now();
  Duration left = end - start;
  if (left <= Duration::zero()) return Unexpected(errProbeTimeout);
  // The time limit is armed before the probe goes out, so a reply can never beat it.
  Signal timeout = clock_.After(left);
  goTask([op] { (void)op->writeEmpty(MsgPing); });
  std::optional<Error> got;
  Select()
      .Recv(o.replies, [&](std::optional<Error> e) { got = e.value_or(ErrClosed); })
      .Wait(timeout)
      .Wait(closed_, [&] { got = ErrClosedPipe; })
      .Run();
  if (!got) return Unexpected(errProbeTimeout);
  if (*got) return Unexpected(*got);
  return clock_.Now() - start;
}

void MsgCarrier::proveDirect(std::shared_ptr<offer> o) {
  TimePoint overall = clock_.Now() + carrierProveWait;
  Duration prev{};
  for (int round = 0; round < carrierProveRounds; ++round) {
    TimePoint end = std::min(clock_.Now() + carrierProveFast, overall);
    auto rtt = exchangeProbe(o, end);
    if (!rtt || *rtt > carrierProveFast || (round > 0 && *rtt > prev + carrierProveJump)) {
      abandonProbe(*o);
      return;
    }
    prev = *rtt;
  }
  promoteDirect(o);
}

void MsgCarrier::abandonProbe(offer& o) {
  {
    std::lock_guard lk(mu_);
    if (o.gen != probeGen_ || !probe_ || probe_.get() != &o) return;
    probe_.reset();
    if (auto onUnproven = onUnproven_)
      postLocked([onUnproven, kind = o.kind] { onUnproven(kind); });
  }
  dispatch();
  (void)o.conn->Close();
  logger().Info("carrier direct unproven", {{"kind", o.kind}});
}

bool MsgCarrier::promoteDirect(std::shared_ptr<offer> o) {
  (void)o->conn->SetReadDeadline(kNoDeadline);
  ConnPtr old;
  bool writesNow;
  {
    std::lock_guard lk(mu_);
    if (o->gen != probeGen_ || probe_ != o || dead_.load()) {
      (void)o->conn->Close();
      return false;
    }
    old = direct_;
    direct_ = o->conn;
    directKind_ = o->kind;
    directAt_ = clock_.Now();
    o->lastRecv.store(ticks(directAt_));
    probe_.reset();
    writesNow = o->probesAnswered.load() >= carrierProveRounds;
    directWrites_ = writesNow;
    // The probe answers tell whether the peer confirms deliveries (a version in its answers).
    if (o->versioned.load()) {
      peer_ = confirms::yes;
    } else if (o->answered.load() && peer_ != confirms::yes) {
      peer_ = confirms::no;
      kept_.clear();
      keptBytes_ = 0;
    }
    if (auto onReady = onReady_) postLocked([onReady, kind = o->kind] { onReady(kind); });
  }
  if (writesNow) {
    // Writers held on a connection this one replaced go on here.
    writesOpen_.notify_all();
  } else {
    // The other end's proof ends within its budget; a probe it never sends holds nothing back.
    clock_.AfterFunc(carrierProveWait,
                     [self = shared_from_this(), o] { self->openDirectWrites(o); });
  }
  {
    // Frames that came on the connection during the proof go first, in their order.
    std::lock_guard lk(o->mu);
    o->promoted = true;
    auto held = std::move(o->held);
    o->held.clear();
    for (auto& [seq, f] : held)
      if (!deliver(seq, std::move(f))) break;
  }
  wantKey_.store(true);
  if (old && old != o->conn) (void)old->Close();
  logger().Info("carrier direct ready", {{"kind", o->kind}});
  dispatch();
  goTask([self = shared_from_this(), o] { self->watchDirect(o); });
  if (writesNow) resync();
  return true;
}

void MsgCarrier::openDirectWrites(const std::shared_ptr<offer>& o) {
  {
    std::lock_guard lk(mu_);
    if (direct_ != o->conn || directWrites_ || dead_.load()) return;
    directWrites_ = true;
  }
  writesOpen_.notify_all();
  resync();
}

void MsgCarrier::detach(const ConnPtr& conn, Error why) {
  std::string kind;
  std::size_t queued;
  {
    std::lock_guard lk(mu_);
    if (direct_ != conn) return;
    kind = directKind_;
    TimePoint at = directAt_;
    if (auto onDetach = onDetach_) postLocked([onDetach, kind, at] { onDetach(kind, at); });
    direct_.reset();
    directKind_.clear();
    directWrites_ = false;
    fallbackWrite_ = true;
    queued = in_.Size();
  }
  writesOpen_.notify_all();
  wantKey_.store(true);
  (void)conn->Close();
  if (Is(why, errDirectSilent)) {
    logger().Info("carrier direct closed", {{"queue", queued}, {"kind", kind}, {"err", why}});
  } else {
    logger().Info("carrier direct closed", {{"queue", queued}, {"kind", kind}});
  }
  dispatch();
  resync();
}

void MsgCarrier::postLocked(std::function<void()> fn) {
  events_.push_back(std::move(fn));
}

void MsgCarrier::dispatch() {
  std::unique_lock lk(mu_);
  if (dispatching_) return;  // the task running them takes this one too, in order
  dispatching_ = true;
  while (!events_.empty()) {
    auto fn = std::move(events_.front());
    events_.pop_front();
    lk.unlock();
    fn();
    lk.lock();
  }
  dispatching_ = false;
}

void MsgCarrier::keepRelay() {
  while (true) {
    Signal tick = clock_.After(carrierPing);
    bool closed = false;
    Select().Wait(tick).Wait(closed_, [&] { closed = true; }).Run();
    if (closed) return;
    bool both;
    {
      std::lock_guard lk(mu_);
      both = direct_ && relay_;
    }
    if (!both) continue;
    frameBuf ping(MsgPing, {});
    writeMu_.acquire();
    writing_.store(true);
    Error err = writeConn(*relay_, ping.Bytes(), carrierRelayWriteWait);
    writing_.store(false);
    writeMu_.release();
    if (err) {
      fail(err);
      return;
    }
  }
}

// --- connection surface -------------------------------------------------------------------

void MsgCarrier::fail(Error err) {
  std::call_once(once_, [&] {
    // Writers see the failure at once; the error entry goes in before the signal, so a reader
    // woken by the signal finds it.
    dead_.store(true);
    {
      std::lock_guard lk(mu_);  // a writer waiting for a promoted path wakes to the failure
    }
    writesOpen_.notify_all();
    in_.TrySend({0, {}, err});
    closed_.Close();
    (void)relay_->Close();
  });
}

Error MsgCarrier::Close() {
  fail(ErrEOF);
  ConnPtr direct;
  std::shared_ptr<offer> probe;
  {
    std::lock_guard lk(mu_);
    direct = std::move(direct_);
    direct_.reset();
    probe = std::move(probe_);
    probe_.reset();
  }
  if (direct) (void)direct->Close();
  if (probe) (void)probe->conn->Close();
  return Error();
}

Addr MsgCarrier::LocalAddr() const {
  return relay_->LocalAddr();
}

Addr MsgCarrier::RemoteAddr() const {
  return relay_->RemoteAddr();
}

Error MsgCarrier::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  deadline_ = t;
  return Error();
}

Error MsgCarrier::SetWriteDeadline(TimePoint t) {
  return relay_->SetWriteDeadline(t);
}

Error MsgCarrier::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return relay_->SetWriteDeadline(t);
}

}  // namespace qel::screen
