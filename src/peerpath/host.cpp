#include "peerpath/host.h"

#include <thread>

#include "peerpath/netchange.h"
#include "peerpath/path.h"
#include "peerpath/quic.h"
#include "peerpath/stun.h"
#include "peerpath/udp.h"
#include "peerpath/udprelay.h"
#include "yamux/session.h"

namespace qel::peerpath {

namespace {

// The server side of a yamux session as a stream source.
class muxAcceptor final : public StreamAcceptor {
 public:
  explicit muxAcceptor(std::shared_ptr<yamux::Session> s) : s_(std::move(s)) {}
  Result<ConnPtr> Accept() override { return s_->Accept(); }
  Error Close() override { return s_->Close(); }
  const std::shared_ptr<yamux::Session>& session() const { return s_; }

 private:
  std::shared_ptr<yamux::Session> s_;
};

// Run on its own thread; done fires when it returns.
class runTask {
 public:
  runTask(const std::function<Error(const Context&, StreamAcceptorPtr)>& run, Context ctx,
          StreamAcceptorPtr src)
      : t_([this, run, ctx = std::move(ctx), src = std::move(src)] {
          // The path ends either way; its holder learns of the end through done.
          (void)run(ctx, src);
          done.Close();
        }) {}
  ~runTask() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }
  Signal done;

 private:
  std::thread t_;
};

Logger logOf(const HostConfig& cfg) {
  return cfg.Log ? *cfg.Log : DefaultLogger();
}

void logControlSilence(const HostConfig& cfg) {
  logOf(cfg).Info(
      "session path",
      {{"session_id", cfg.SessionID}, {"path", kPathRelay}, {"reason", "control_silence"}});
}

void closeTagged(const std::optional<tagged>& t) {
  if (t && t->conn) (void)t->conn->Close();
}

}  // namespace

OfferTasks defaultOfferTasks() {
  return {offerDirect, offerRelay};
}

yamux::Config defaultMuxConfig() {
  return yamux::DefaultConfig();
}

Result<StreamAcceptorPtr> openHostSession(ConnPtr conn, const std::optional<yamux::Config>& mux) {
  if (isRawStream(*conn)) return std::make_shared<singleStreamAcceptor>(std::move(conn));
  auto s = yamux::Server(std::move(conn), mux ? *mux : defaultMuxConfig());
  if (!s) return Unexpected(s.error());
  return std::make_shared<muxAcceptor>(std::move(*s));
}

std::shared_ptr<yamux::Session> yamuxSessionOf(const StreamAcceptorPtr& acceptor) {
  StreamAcceptorPtr a = acceptor;
  if (auto* h = dynamic_cast<holdSession*>(a.get())) a = h->inner();
  auto* m = dynamic_cast<muxAcceptor*>(a.get());
  return m ? m->session() : nullptr;
}

singleStreamAcceptor::singleStreamAcceptor(ConnPtr conn) : conn_(std::move(conn)) {
  if (auto done = connDoneOf(*conn_)) {
    watch_ = std::jthread([stop = stop_, done = *done] {
      Select().Wait(done).Wait(stop).Run();
      stop.Close();
    });
  }
}

singleStreamAcceptor::~singleStreamAcceptor() {
  stop_.Close();
  if (watch_.joinable()) watch_.join();
}

Result<ConnPtr> singleStreamAcceptor::Accept() {
  {
    std::lock_guard lk(mu_);
    if (!given_ && !stop_.IsClosed()) {
      given_ = true;
      return conn_;
    }
  }
  stop_.Wait();
  return Unexpected(ErrEOF);
}

Error singleStreamAcceptor::Close() {
  stop_.Close();
  return conn_->Close();
}

holdSession::holdSession(StreamAcceptorPtr inner, std::function<StreamHoldPtr(ConnPtr)> hold,
                         StreamHold::DetachFunc lost, StreamHold::KindFunc unproven,
                         StreamHold::KindFunc ready)
    : inner_(std::move(inner)),
      hold_fn_(std::move(hold)),
      lost_(std::move(lost)),
      unproven_(std::move(unproven)),
      ready_cb_(std::move(ready)) {}

Result<ConnPtr> holdSession::Accept() {
  auto s = inner_->Accept();
  if (!s) return s;
  std::lock_guard lk(mu_);
  if (hold_) return s;
  StreamHoldPtr h = hold_fn_(*s);
  if (!h) return s;
  h->OnDetach(lost_);
  if (unproven_) h->OnUnproven(unproven_);
  if (ready_cb_) h->OnReady(ready_cb_);
  hold_ = h;
  ready_.Close();
  return ConnPtr(h);
}

Error holdSession::Close() {
  return inner_->Close();
}

StreamHoldPtr holdSession::current(const Context& ctx, const Signal* also) {
  Select s;
  s.Wait(ready_).Done(ctx);
  if (also) s.Wait(*also);
  if (s.Run() != 0) return nullptr;
  std::lock_guard lk(mu_);
  return hold_;
}

std::unique_ptr<silenceWatch> silenceChan(const Context& ctx,
                                          const std::function<TimePoint()>& control_at,
                                          std::string_view kind, std::shared_ptr<lease> l,
                                          Clock& clock) {
  auto w = std::make_unique<silenceWatch>();
  if (kind == kPathRelay) return w;
  w->task = std::jthread([fired = w->fired, ctx, control_at, l = std::move(l), &clock] {
    for (;;) {
      Signal tick = clock.After(kSilenceCheck);
      int which = -1;
      Select s;
      s.Done(ctx).Wait(tick);
      if (l) s.Recv(l->ch);
      which = s.Run();
      if (which == 0) return;
      if (which == 2) break;  // a drop request
      if (control_at) {
        TimePoint t = control_at();
        if (t != TimePoint{} && clock.Now() - t > kControlSilence) break;
      }
    }
    fired.Close();
  });
  return w;
}

void noteFastClose(const HostConfig& cfg, directGate& gate, std::string_view kind,
                   TimePoint started) {
  Logger log = logOf(cfg);
  bool paused = false;
  if (gate.clock().Now() - started < kFastClose) {
    gate.block(kDirectBlock);
    paused = true;
  } else if (gate.noteClose(kind)) {
    paused = true;
  }
  if (paused) {
    log.Info("session path", {{"session_id", cfg.SessionID},
                              {"path", kPathRelay},
                              {"reason", "direct_closed"},
                              {"pause_s", 900}});
  } else {
    log.Info("session path",
             {{"session_id", cfg.SessionID}, {"path", kPathRelay}, {"reason", "direct_closed"}});
  }
}

void noteUnproven(const HostConfig& cfg, directGate& gate, std::string_view kind) {
  gate.block(kDirectBlock);
  logOf(cfg).Info("session path", {{"session_id", cfg.SessionID},
                                   {"path", kPathRelay},
                                   {"reason", "direct_unproven"},
                                   {"kind", kind},
                                   {"pause_s", 900}});
}

namespace {

Result<ConnPtr> hostHello(const Context& ctx, ConnPtr conn, const HostConfig& cfg);

// The state of one ServeHost call.
class hostSession {
 public:
  hostSession(const Context& ctx, HostConfig cfg)
      : ctx_(ctx), cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : RealClock()) {
    cfg_.clock = &clock_;
    if (!cfg_.Log) cfg_.Log = DefaultLogger();
  }

  Error serve() {
    lease_ = registerLease(cfg_.SessionID);
    WatchNetwork();
    gate_ = std::make_shared<directGate>(cfg_.PeerID, clock_);
    seal_relay_ = cfg_.Wrap && cfg_.Key.size() == kKeySize;
    startOffers();
    Error err = loop();
    stopOffers();
    unregisterLease(cfg_.SessionID, lease_);
    return err;
  }

 private:
  enum class next { kLoop, kReturn };

  void startOffers() {
    if (cfg_.Key.size() != kKeySize) return;
    OfferTasks tasks = cfg_.offers ? *cfg_.offers : defaultOfferTasks();
    auto [octx, cancel] = WithCancel(ctx_);
    offers_cancel_ = cancel;
    auto start = [&](const OfferTask& t) {
      if (!t) return;
      offers_.emplace_back(
          [t, octx = octx, cfg = cfg_, ch = direct_, gate = gate_] { t(octx, cfg, ch, gate); });
    };
    if (cfg_.Direct) start(tasks.direct);
    if (cfg_.Relay && !cfg_.STUN.empty()) start(tasks.relay);
  }

  // The offers end with the session; what they left in the channel is closed.
  void stopOffers() {
    if (offers_cancel_) offers_cancel_();
    for (auto& t : offers_) t.join();
    offers_.clear();
    closeTagged(direct_.TryRecv());
    closeTagged(pending_);
    pending_.reset();
  }

  void onPath(std::string_view kind) {
    if (cfg_.OnPath) cfg_.OnPath(std::string(kind));
  }

  Error loop() {
    while (!ctx_.Done()) {
      ConnPtr conn;
      std::string kind;
      if (pending_) {
        conn = pending_->conn;
        kind = pending_->kind;
        pending_.reset();
      } else {
        auto c = cfg_.DialRelay(ctx_);
        if (!c) return c.error();
        if (ctx_.Done()) {
          (void)(*c)->Close();
          return ctx_.Err();
        }
        conn = *c;
        if (seal_relay_) {
          // A session whose offer asks for sealing never goes on unsealed: a failed hello
          // ends it like a failed relay dial.
          auto s = hostHello(ctx_, conn, cfg_);
          if (!s) return Wrap(s.error(), "peerpath: sealed relay hello");
          conn = *s;
        }
        kind = kPathRelay;
      }
      onPath(kind);
      cfg_.Log->Info("session path", {{"session_id", cfg_.SessionID},
                                      {"path", kind},
                                      {"sealed", kind == kPathRelay && seal_relay_}});
      auto src = openHostSession(conn, cfg_.Mux);
      if (!src) {
        (void)conn->Close();
        return src.error();
      }
      StreamAcceptorPtr source = *src;
      std::shared_ptr<holdSession> hold;
      if (cfg_.Hold && kind == kPathRelay) {
        hold = makeHold(source);
        source = hold;
      }
      auto [rctx, rcancel] = WithCancel(ctx_);
      TimePoint started = clock_.Now();
      runTask run(cfg_.Run, rctx, source);
      auto leave = [&, rcancel = rcancel] {
        rcancel();
        (void)source->Close();
      };
      auto leaveAndWait = [&] {
        leave();
        run.join();
      };

      std::optional<Error> result;
      if (kind == kPathRelay) {
        result = onRelay(run, hold, leave, leaveAndWait);
      } else if (kind == kPathRelayUDP) {
        result = onRelayUDP(rctx, kind, started, run, leaveAndWait);
      } else {
        result = onDirect(rctx, kind, started, run, leaveAndWait);
      }
      if (result) return *result;
    }
    return ctx_.Err();
  }

  std::shared_ptr<holdSession> makeHold(StreamAcceptorPtr inner) {
    HostConfig cfg = cfg_;
    std::shared_ptr<directGate> gate = gate_;
    auto lost = [cfg, gate](std::string kind, TimePoint adopted_at) {
      noteFastClose(cfg, *gate, kind, adopted_at);
      if (cfg.OnPath) cfg.OnPath(std::string(kPathRelay));
    };
    auto unproven = [cfg, gate](std::string kind) { noteUnproven(cfg, *gate, kind); };
    auto ready = [cfg](std::string kind) {
      if (cfg.OnPath) cfg.OnPath(kind);
    };
    return std::make_shared<holdSession>(std::move(inner), cfg_.Hold, lost, unproven, ready);
  }

  // The relay path. Returns the result of ServeHost, or none to go on with the loop.
  template <class Leave, class LeaveWait>
  std::optional<Error> onRelay(runTask& run, const std::shared_ptr<holdSession>& hold, Leave& leave,
                               LeaveWait& leaveAndWait) {
    for (;;) {
      std::optional<tagged> got;
      int which = Select()
                      .Wait(run.done)
                      .Recv(direct_, [&](std::optional<tagged> v) { got = std::move(v); })
                      .Done(ctx_)
                      .Run();
      if (which == 1) {
        if (!got) continue;
        if (gate_->blocked()) {
          closeTagged(got);
          continue;
        }
        if (hold) {
          // The stream stays on this relay connection; the hold moves it.
          StreamHoldPtr h = hold->current(ctx_, &run.done);
          if (!h) {
            closeTagged(got);
            continue;
          }
          h->AttachDirect(got->conn, got->kind);
          continue;
        }
        // Switch when Run returns on its own.
        pending_ = std::move(got);
        if (Select().Wait(run.done).Done(ctx_).Run() == 0) {
          leaveAndWait();
          return std::nullopt;
        }
        leaveAndWait();
        return ctx_.Err();
      }
      if (which == 0) {
        leave();
        run.join();
        return grace();
      }
      leaveAndWait();
      return ctx_.Err();
    }
  }

  // The relay session ended: a direct path may still take over within 500 ms.
  std::optional<Error> grace() {
    std::optional<tagged> got;
    Signal timer = clock_.After(kRelayGrace);
    int which = Select()
                    .Recv(direct_, [&](std::optional<tagged> v) { got = std::move(v); })
                    .Wait(timer)
                    .Done(ctx_)
                    .Run();
    if (which == 0 && got) {
      if (gate_->blocked()) {
        closeTagged(got);
        return Error();
      }
      pending_ = std::move(got);
      return std::nullopt;
    }
    if (which == 2) return ctx_.Err();
    return Error();
  }

  template <class LeaveWait>
  std::optional<Error> onRelayUDP(const Context& rctx, std::string_view kind, TimePoint started,
                                  runTask& run, LeaveWait& leaveAndWait) {
    auto silence = silenceChan(rctx, cfg_.ControlAt, kind, lease_, clock_);
    for (;;) {
      std::optional<tagged> got;
      int which = Select()
                      .Wait(run.done)
                      .Wait(silence->fired)
                      .Recv(direct_, [&](std::optional<tagged> v) { got = std::move(v); })
                      .Done(ctx_)
                      .Run();
      switch (which) {
        case 0:
          leaveAndWait();
          noteFastClose(cfg_, *gate_, kind, started);
          return std::nullopt;
        case 1:
          logControlSilence(cfg_);
          leaveAndWait();
          return std::nullopt;
        case 2:
          if (got && (got->kind == kPathLAN || got->kind == kPathUDP) && !gate_->blocked()) {
            pending_ = std::move(got);
            leaveAndWait();
            return std::nullopt;
          }
          closeTagged(got);
          continue;
        default:
          leaveAndWait();
          return ctx_.Err();
      }
    }
  }

  template <class LeaveWait>
  std::optional<Error> onDirect(const Context& rctx, std::string_view kind, TimePoint started,
                                runTask& run, LeaveWait& leaveAndWait) {
    auto silence = silenceChan(rctx, cfg_.ControlAt, kind, lease_, clock_);
    int which = Select().Wait(run.done).Wait(silence->fired).Done(ctx_).Run();
    if (which == 0) {
      leaveAndWait();
      noteFastClose(cfg_, *gate_, kind, started);
      return std::nullopt;
    }
    if (which == 1) {
      logControlSilence(cfg_);
      leaveAndWait();
      return std::nullopt;
    }
    leaveAndWait();
    return ctx_.Err();
  }

  Context ctx_;
  HostConfig cfg_;
  Clock& clock_;
  std::shared_ptr<lease> lease_;
  std::shared_ptr<directGate> gate_;
  directChan direct_{1};
  bool seal_relay_ = false;
  std::optional<tagged> pending_;
  CancelFunc offers_cancel_;
  std::vector<std::thread> offers_;
};

}  // namespace

Error ServeHost(const Context& ctx, HostConfig cfg) {
  if (!cfg.DialRelay || !cfg.Run) return ErrRejected;
  hostSession s(ctx, std::move(cfg));
  return s.serve();
}

}  // namespace qel::peerpath

namespace qel::peerpath {

namespace {

constexpr Duration kPunchTick = std::chrono::milliseconds(300);
constexpr Duration kRelayRetry = std::chrono::seconds(1);

// The host hello, cut short when ctx ends.
Result<ConnPtr> hostHello(const Context& ctx, ConnPtr conn, const HostConfig& cfg) {
  auto unhook = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  HandshakeOptions o;
  o.clock = cfg.clock;
  auto r = Handshake(conn, cfg.Key, cfg.SessionID, true, o);
  unhook();
  return r;
}

// The host's QUIC accept, its limit on the session's clock.
Result<ConnPtr> serveQUICOn(const Context& ctx, const HostConfig& cfg,
                            std::shared_ptr<PacketConn> sock, const UDPAddr& peer) {
  quicOptions o;
  o.clock = cfg.clock;
  return serveQUICWith(ctx, std::move(sock), peer, o);
}

// Hands conn to ServeHost; at the context's end it is closed instead and false returned.
bool sendTagged(const Context& ctx, const directChan& direct, ConnPtr conn, std::string_view kind) {
  if (Select().Send(direct, tagged{conn, std::string(kind)}).Done(ctx).Run() == 0) return true;
  (void)conn->Close();
  return false;
}

}  // namespace

bool punchSeries::due(const std::string& v, TimePoint now) {
  if (v.empty()) return false;
  if (v != seen) {
    seen = v;
    attempts = 0;
    hold = false;
    next = {};
  }
  if (hold) return false;
  if (next != TimePoint{} && now < next) return false;
  if (attempts > 1) attempts = 0;
  return true;
}

bool punchSeries::listen(const std::string& v, TimePoint now) const {
  if (v.empty() || hold) return false;
  if (v != seen) return true;
  if (next != TimePoint{}) return now >= next;
  return true;
}

void punchSeries::failed(TimePoint now) {
  ++attempts;
  next = now + (attempts < 2 ? std::chrono::seconds(2) : std::chrono::seconds(30));
}

void punchSeries::handed() {
  hold = true;
  attempts = 2;
  next = {};
}

void punchSeries::dropped(TimePoint now) {
  hold = false;
  attempts = 0;
  next = now + std::chrono::seconds(1);
}

Error notifyClose::Close() {
  Error e = conn_->Close();
  closed_.Close();
  return e;
}

void offerDirect(const Context& ctx, HostConfig cfg, directChan direct,
                 std::shared_ptr<directGate> gate) {
  Logger log = logOf(cfg);
  std::shared_ptr<Listener> listener;
  std::vector<std::string> lan;
  if (auto l = ListenLAN(ctx, cfg.LAN)) {
    listener = l->listener;
    lan = l->addresses;
  } else {
    log.Warn("peer listen", {{"session_id", cfg.SessionID}, {"err", l.error().Message()}});
  }
  std::shared_ptr<PacketConn> sock;
  std::string reflexive;
  if (!cfg.STUN.empty()) {
    if (auto d = DiscoverUDP(ctx, cfg.STUN, cfg.UDPLocal)) {
      sock = d->sock;
      reflexive = d->reflexive;
    } else {
      log.Warn("peer stun", {{"session_id", cfg.SessionID}, {"err", d.error().Message()}});
    }
  }
  if (cfg.Publish && (!lan.empty() || !reflexive.empty())) cfg.Publish(lan, reflexive);
  std::jthread lan_task, udp_task;
  if (listener) lan_task = std::jthread([&] { acceptLAN(ctx, cfg, listener, direct, gate); });
  if (!cfg.STUN.empty() && cfg.ViewerUDP) {
    udp_task = std::jthread([&, sock] { serveDirectUDP(ctx, cfg, sock, lan, direct, gate); });
  } else if (sock) {
    (void)sock->Close();
  }
}

void acceptLAN(const Context& ctx, const HostConfig& cfg, std::shared_ptr<Listener> listener,
               directChan direct, std::shared_ptr<directGate> gate) {
  for (;;) {
    auto c = listener->Accept();
    if (!c) return;
    auto sealed = hostHello(ctx, *c, cfg);
    if (!sealed) continue;
    if (gate && gate->blocked()) {
      (void)(*sealed)->Close();
      continue;
    }
    if (!sendTagged(ctx, direct, *sealed, kPathLAN)) return;
  }
}

void serveDirectUDP(const Context& ctx, const HostConfig& cfg, std::shared_ptr<PacketConn> sock,
                    std::vector<std::string> lan, directChan direct,
                    std::shared_ptr<directGate> gate) {
  Logger log = logOf(cfg);
  Clock& clock = *cfg.clock;
  punchSeries series;
  struct closer {
    std::shared_ptr<PacketConn>& s;
    ~closer() {
      if (s) (void)s->Close();
    }
  } close_at_end{sock};
  while (clock.SleepUntilSignal(kPunchTick, ctx.DoneSignal())) {
    if (gate && gate->blocked()) continue;
    std::string v = cfg.ViewerUDP(ctx);
    if (!sock && series.listen(v, clock.Now())) {
      auto d = DiscoverUDP(ctx, cfg.STUN, cfg.UDPLocal);
      if (!d) {
        log.Warn("peer stun", {{"session_id", cfg.SessionID}, {"err", d.error().Message()}});
        continue;
      }
      sock = d->sock;
      if (cfg.Publish) cfg.Publish(lan, d->reflexive);
    }
    if (!sock || !series.due(v, clock.Now())) continue;
    auto peer = ResolveUDPAddr(v);
    if (!peer) continue;
    if (Punch(*sock, *peer, kPunchTimeout)) {
      series.failed(clock.Now());
      continue;
    }
    auto q = serveQUICOn(ctx, cfg, sock, *peer);
    if (!q) {
      log.Info("peer quic", {{"session_id", cfg.SessionID}, {"err", q.error().Message()}});
      (void)sock->Close();
      sock.reset();
      series.failed(clock.Now());
      continue;
    }
    sock.reset();  // the QUIC connection owns it now
    auto sealed = hostHello(ctx, *q, cfg);
    if (!sealed) {
      series.failed(clock.Now());
      continue;
    }
    series.handed();
    if (gate && gate->blocked()) {
      (void)(*sealed)->Close();
      series.dropped(clock.Now());
      continue;
    }
    auto done = connDoneOf(**sealed);
    if (!sendTagged(ctx, direct, *sealed, kPathUDP)) return;
    if (done) {
      Select().Wait(*done).Done(ctx).Run();
    } else {
      ctx.Wait();
    }
    if (ctx.Done()) return;
    series.dropped(clock.Now());
  }
}

Result<ConnPtr> serveRelayOnce(const Context& ctx, const HostConfig& cfg, const UDPAddr& relay) {
  auto sock = ListenUDP(cfg.UDPLocal);
  if (!sock) return Unexpected(sock.error());
  auto nonce = BindRelay(ctx, **sock, relay, cfg.Key, cfg.SessionID, kRelayRoleHost);
  if (!nonce) {
    (void)(*sock)->Close();
    return Unexpected(nonce.error());
  }
  auto q = serveQUICOn(ctx, cfg, *sock, relay);
  if (!q) {
    ReleaseRelay(relay, cfg.Key, cfg.SessionID, kRelayRoleHost, *nonce);
    (void)(*sock)->Close();
    return Unexpected(q.error());
  }
  auto sealed = hostHello(ctx, *q, cfg);
  if (!sealed) {
    ReleaseRelay(relay, cfg.Key, cfg.SessionID, kRelayRoleHost, *nonce);
    return Unexpected(sealed.error());
  }
  return sealed;
}

void offerRelay(const Context& ctx, HostConfig cfg, directChan direct,
                std::shared_ptr<directGate> gate) {
  Logger log = logOf(cfg);
  auto relay = RelayAddr(cfg.STUN);
  if (!relay) {
    log.Warn("udp relay", {{"session_id", cfg.SessionID}, {"err", relay.error().Message()}});
    return;
  }
  while (!ctx.Done() && (!gate || gate->wait(ctx))) {
    auto c = serveRelayOnce(ctx, cfg, *relay);
    if (!c) {
      if (ctx.Done()) return;
      log.Info("udp relay", {{"session_id", cfg.SessionID}, {"err", c.error().Message()}});
      if (!cfg.clock->SleepUntilSignal(kRelayRetry, ctx.DoneSignal())) return;
      continue;
    }
    auto nc = std::make_shared<notifyClose>(*c);
    if (!sendTagged(ctx, direct, nc, kPathRelayUDP)) return;
    Select().Wait(nc->closed()).Done(ctx).Run();
  }
}

}  // namespace qel::peerpath
