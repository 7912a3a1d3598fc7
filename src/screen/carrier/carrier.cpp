#include "screen/carrier/carrier.h"

#include <thread>
#include <vector>

#include "screen/protocol/types.h"

namespace qel::screen {

const Error& ErrFrameDropped = *new Error("screen frame dropped");
const Error& errProbeTimeout = *new Error("screen: direct probe timed out");
const Error& errCarrierQueueFull = *new Error("carrier queue full");
const Error& errShortBuffer = *new Error("short buffer");
const Error& errNoProgress = *new Error("multiple Read calls return no data or error");

namespace {

TimePoint realNow() {
  return std::chrono::steady_clock::now();
}

// Starts a task that keeps self alive while it runs.
template <class Fn>
void goTask(Fn fn) {
  std::thread(std::move(fn)).detach();
}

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
  std::vector<carrierFrame> held;

  Error writeEmpty(std::uint8_t type) {
    std::lock_guard lk(writeMu);
    return WriteMsg(*conn, type, {});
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
  goTask([self = shared_from_this()] { self->relayLoop(); });
  goTask([self = shared_from_this()] { self->keepRelay(); });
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
    writeMu_.acquire();
    writing_.store(true);
    auto out = writeLocked(frame.Bytes());
    writing_.store(false);
    writeMu_.release();
    Error err = out.err;
    finishWrite(std::move(out));
    return err;
  }
  if (!writeMu_.try_acquire()) return ErrFrameDropped;
  writing_.store(true);
  auto frame = std::make_shared<frameBuf>(type, payload);
  goTask([self = shared_from_this(), frame] {
    auto out = self->writeLocked(frame->Bytes());
    self->writing_.store(false);
    self->writeMu_.release();
    self->finishWrite(std::move(out));
  });
  return Error();
}

void MsgCarrier::finishWrite(writeOutcome out) {
  if (out.lost) out.lost();
  if (out.err) fail(out.err);
}

Error MsgCarrier::writeConn(Conn& c, ByteView frame, Duration wait) {
  c.SetWriteDeadline(realNow() + wait);
  auto r = c.Write(frame);
  c.SetWriteDeadline(kNoDeadline);
  return r ? Error() : r.error();
}

MsgCarrier::writeOutcome MsgCarrier::writeLocked(ByteView frame) {
  writeOutcome out;
  ConnPtr direct;
  {
    std::lock_guard lk(mu_);
    if (dead_.load()) {
      out.err = ErrClosedPipe;
      return out;
    }
    direct = direct_;
  }
  if (direct) {
    Error err = writeConn(*direct, frame, carrierWriteWait);
    if (!err) return out;
    std::string kind;
    TimePoint at;
    DetachFunc onDetach;
    bool dropped = false;
    std::size_t queued = 0;
    {
      std::lock_guard lk(mu_);
      if (direct_ == direct) {
        kind = directKind_;
        at = directAt_;
        onDetach = onDetach_;
        direct_.reset();
        directKind_.clear();
        fallbackWrite_ = true;
        queued = in_.Size();
        dropped = true;
      }
    }
    if (dropped) {
      direct->Close();
      logger().Info("carrier direct closed", {{"queue", queued}, {"kind", kind}, {"err", err}});
      if (onDetach) out.lost = [onDetach, kind, at] { onDetach(kind, at); };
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
  out.err = writeConn(*relay_, frame, carrierRelayWriteWait);
  if (fellBack || out.err) {
    logger().Info("carrier fallback to relay", {{"queue", queued}, {"err", out.err}});
  }
  return out;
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

void MsgCarrier::relayLoop() {
  while (true) {
    auto msg = ReadMsg(*relay_);
    if (!msg) {
      fail(msg.error());
      return;
    }
    if (msg->type == MsgPing || msg->type == MsgPong) continue;  // the other end's keep-alive
    if (!enqueue({msg->type, std::move(msg->payload), {}})) return;
  }
}

void MsgCarrier::directLoop(std::shared_ptr<offer> o) {
  while (true) {
    auto msg = ReadMsg(*o->conn);
    bool promoted;
    {
      std::lock_guard lk(o->mu);
      promoted = o->promoted;
    }
    if (!msg) {
      if (promoted) {
        detach(o->conn);
      } else {
        o->replies.TrySend(msg.error());
      }
      return;
    }
    if (msg->type == MsgPing) {
      if (promoted) {
        writeMu_.acquire();
        writing_.store(true);
        (void)WriteMsg(*o->conn, MsgPong, {});
        writing_.store(false);
        writeMu_.release();
      } else if (auto err = o->writeEmpty(MsgPong)) {
        o->replies.TrySend(err);
      }
      continue;
    }
    if (msg->type == MsgPong) {
      if (!promoted) o->replies.TrySend(Error());
      continue;
    }
    std::unique_lock lk(o->mu);
    if (!o->promoted) {
      // The other end moved first: its frames wait here until this end promotes the path.
      o->held.push_back({msg->type, std::move(msg->payload), {}});
      continue;
    }
    if (!enqueue({msg->type, std::move(msg->payload), {}})) return;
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
  if (prev && prev->conn != conn) prev->conn->Close();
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
  KindFunc onUnproven;
  {
    std::lock_guard lk(mu_);
    if (o.gen != probeGen_ || !probe_ || probe_.get() != &o) return;
    probe_.reset();
    onUnproven = onUnproven_;
  }
  if (onUnproven) onUnproven(o.kind);
  o.conn->Close();
  logger().Info("carrier direct unproven", {{"kind", o.kind}});
}

bool MsgCarrier::promoteDirect(std::shared_ptr<offer> o) {
  o->conn->SetReadDeadline(kNoDeadline);
  ConnPtr old;
  KindFunc onReady;
  {
    std::lock_guard lk(mu_);
    if (o->gen != probeGen_ || probe_ != o || dead_.load()) {
      o->conn->Close();
      return false;
    }
    old = direct_;
    direct_ = o->conn;
    directKind_ = o->kind;
    directAt_ = clock_.Now();
    probe_.reset();
    onReady = onReady_;
  }
  {
    // Frames that came on the connection during the proof go first, in their order.
    std::lock_guard lk(o->mu);
    o->promoted = true;
    auto held = std::move(o->held);
    o->held.clear();
    for (auto& f : held)
      if (!enqueue(std::move(f))) break;
  }
  wantKey_.store(true);
  if (old && old != o->conn) old->Close();
  logger().Info("carrier direct ready", {{"kind", o->kind}});
  if (onReady) onReady(o->kind);
  return true;
}

void MsgCarrier::detach(const ConnPtr& conn) {
  std::string kind;
  TimePoint at;
  DetachFunc onDetach;
  std::size_t queued;
  {
    std::lock_guard lk(mu_);
    if (direct_ != conn) return;
    kind = directKind_;
    at = directAt_;
    onDetach = onDetach_;
    direct_.reset();
    directKind_.clear();
    fallbackWrite_ = true;
    queued = in_.Size();
  }
  conn->Close();
  logger().Info("carrier direct closed", {{"queue", queued}, {"kind", kind}});
  if (onDetach) onDetach(kind, at);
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
    in_.TrySend({0, {}, err});
    closed_.Close();
    relay_->Close();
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
  if (direct) direct->Close();
  if (probe) probe->conn->Close();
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
  SetReadDeadline(t);
  return relay_->SetWriteDeadline(t);
}

}  // namespace qel::screen
