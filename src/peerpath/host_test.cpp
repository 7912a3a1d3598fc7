#include "peerpath/host.h"
#include "base/textwriter.h"
#include "peerpath/echo_testutil.h"
#include "peerpath/rawstream_testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/pipe.h"
#include "peerpath/path.h"
#include "yamux/session.h"

namespace qel::peerpath {
namespace {

using namespace std::chrono_literals;

Bytes TestKey() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True when the peer of c has closed its end (c reads end of stream or an error, not data).
bool PeerClosed(Conn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  Bytes b(64);
  for (;;) {
    auto n = c.Read(b);
    if (!n) return !IsTimeout(n.error());
  }
}

// Opens a stream on the viewer's side of a path and checks that it echoes.
bool Echoes(const std::shared_ptr<yamux::Session>& mux, std::string_view msg) {
  auto s = mux->Open();
  if (!s) return false;
  if (!(*s)->Write(AsBytes(msg))) return false;
  Bytes got(msg.size());
  if (ReadFull(**s, got)) return false;
  (void)(*s)->Close();
  return AsString(got) == msg;
}

// A host session under test with a relay of in-memory pipes, fake offers and a test clock.
class Host {
 public:
  explicit Host(std::string sid) {
    sink = std::make_shared<TextWriter>();
    cfg.Log = Logger(sink, LoggerOptions{LogFormat::kText, Level::kDebug});
    cfg.SessionID = sid;
    cfg.PeerID = "peer-" + sid;
    cfg.Key = TestKey();
    cfg.Direct = true;
    cfg.clock = &clock;
    cfg.DialRelay = [this](const Context&) -> Result<ConnPtr> {
      auto [a, b] = Pipe();
      ++dials;
      relay_ends.Send(b);
      return ConnPtr(a);
    };
    cfg.Run = [this](const Context& c, StreamAcceptorPtr acc) {
      ++runs;
      return testing::EchoRun(c, std::move(acc));
    };
    cfg.OnPath = [this](std::string kind) { paths.Send(std::move(kind)); };
    OfferTasks offers;
    offers.direct = [this](const Context& c, HostConfig, directChan ch,
                           std::shared_ptr<directGate> g) {
      {
        std::lock_guard lk(mu);
        direct = ch;
        gate = g;
      }
      ++offer_starts;
      offers_up.Close();
      c.Wait();
    };
    cfg.offers = offers;
    std::tie(ctx, cancel) = WithCancel(Context());
  }

  ~Host() {
    cancel();
    if (result.valid()) {
      EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    }
  }

  void Start() {
    result = std::async(std::launch::async, [this] { return ServeHost(ctx, cfg); });
  }

  // The viewer's end of the next relay dial.
  std::shared_ptr<PipeConn> NextRelay() {
    auto c = relay_ends.RecvFor(5s);
    EXPECT_TRUE(c.has_value()) << "no relay dial";
    return c ? *c : nullptr;
  }

  std::string NextPath() {
    auto p = paths.RecvFor(5s);
    return p ? *p : "<none>";
  }

  // Sends a direct connection as an offer would; returns the viewer's end.
  std::shared_ptr<PipeConn> OfferDirect(std::string kind) {
    EXPECT_TRUE(offers_up.WaitFor(5s));
    auto [a, b] = Pipe();
    directChan ch = channel();
    EXPECT_EQ(Select().Send(ch, tagged{a, std::move(kind)}).Timeout(5s).Run(), 0);
    // The host session has taken it (every state of these tests takes it at once).
    EXPECT_TRUE(Eventually([&] { return ch.Size() == 0; }));
    return b;
  }

  directChan channel() {
    std::lock_guard lk(mu);
    return direct;
  }
  std::shared_ptr<directGate> Gate() {
    std::lock_guard lk(mu);
    return gate;
  }

  bool Returned(Duration d = 5s) { return result.wait_for(d) == std::future_status::ready; }

  FakeClock clock;
  std::shared_ptr<TextWriter> sink;
  HostConfig cfg;
  Chan<std::shared_ptr<PipeConn>> relay_ends{16};
  Chan<std::string> paths{64};
  std::atomic<int> dials{0}, runs{0}, offer_starts{0};
  Signal offers_up;
  std::mutex mu;
  directChan direct;
  std::shared_ptr<directGate> gate;
  Context ctx;
  CancelFunc cancel;
  std::future<Error> result;
};

TEST(ServeHost, MissingDialRelayOrRunIsRejected) {
  Host h("sh-missing");
  HostConfig c = h.cfg;
  c.DialRelay = nullptr;
  EXPECT_TRUE(Is(ServeHost(h.ctx, c), ErrRejected));
  c = h.cfg;
  c.Run = nullptr;
  EXPECT_TRUE(Is(ServeHost(h.ctx, c), ErrRejected));
  EXPECT_EQ(h.dials, 0);
}

TEST(ServeHost, SealedRelayCarriesNoPlaintext) {
  Host h("sh-sealed");
  h.cfg.Wrap = true;
  h.Start();
  auto raw = h.NextRelay();
  // Everything the viewer receives is recorded below the sealing.
  struct tap final : public Conn {
    explicit tap(ConnPtr c) : c(std::move(c)) {}
    Result<std::size_t> Read(MutableByteView b) override {
      auto n = c->Read(b);
      if (n) {
        std::lock_guard lk(mu);
        seen.append(AsString(b.first(*n)));
      }
      return n;
    }
    Result<std::size_t> Write(ByteView b) override { return c->Write(b); }
    Error Close() override { return c->Close(); }
    Addr LocalAddr() const override { return c->LocalAddr(); }
    Addr RemoteAddr() const override { return c->RemoteAddr(); }
    Error SetReadDeadline(TimePoint t) override { return c->SetReadDeadline(t); }
    Error SetWriteDeadline(TimePoint t) override { return c->SetWriteDeadline(t); }
    ConnPtr c;
    std::mutex mu;
    std::string seen;
  };
  auto t = std::make_shared<tap>(raw);
  auto sealed = Handshake(t, TestKey(), "sh-sealed", false);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto mux = yamux::Client(*sealed);
  ASSERT_TRUE(mux);
  EXPECT_TRUE(Echoes(*mux, "secret-payload-0123456789"));
  EXPECT_EQ(h.NextPath(), "relay");
  EXPECT_TRUE(h.sink->Has("sealed=true"));
  {
    std::lock_guard lk(t->mu);
    EXPECT_EQ(t->seen.find("secret-payload"), std::string::npos);
  }
  h.cancel();
  ASSERT_TRUE(h.Returned());
  EXPECT_TRUE(Is(h.result.get(), ErrCanceled));
  EXPECT_EQ(h.dials, 1);
}

TEST(ServeHost, FailedSealedHelloEndsTheSessionWithoutPlaintext) {
  struct Case {
    std::string name;
    Bytes viewer_sends;  // after the host's hello has arrived
    bool advance_clock = false;
  } cases[] = {
      // A yamux client that does not seal: its first frame header.
      {"unsealed viewer", Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"other key", encodeHello(Bytes(32, 7), kRoleViewer, "sh-sealfail-1", HelloNonce{})},
      {"silent viewer", {}, true},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h("sh-sealfail-" + std::to_string(n++));
    h.cfg.Wrap = true;
    h.Start();
    auto raw = h.NextRelay();
    ASSERT_TRUE(raw);
    Bytes hello(kHelloFixedSize + h.cfg.SessionID.size());
    ASSERT_FALSE(ReadFull(*raw, hello));
    ASSERT_FALSE(WriteAll(*raw, c.viewer_sends));
    if (c.advance_clock) {
      ASSERT_TRUE(h.clock.WaitForTimers(1));
      h.clock.Advance(kHelloTimeout);
    }
    ASSERT_TRUE(h.Returned());
    Error err = h.result.get();
    EXPECT_TRUE(err);
    if (!c.advance_clock) {
      EXPECT_TRUE(Is(err, ErrRejected)) << err.Message();
    }
    EXPECT_EQ(h.dials, 1);  // no second, unsealed dial
    EXPECT_EQ(h.runs, 0);
    // After its hello the host wrote nothing before closing.
    (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
    Bytes b(64);
    auto r = raw->Read(b);
    ASSERT_FALSE(r) << *r << " bytes after the hello";
    EXPECT_TRUE(Is(r.error(), ErrEOF));
    EXPECT_FALSE(h.sink->Has("session path"));
  }
}

TEST(ServeHost, EndOfTheContextCutsTheSealedRelayHelloShort) {
  Host h("sh-hello-cancel");
  h.cfg.Wrap = true;
  h.Start();
  auto raw = h.NextRelay();
  ASSERT_TRUE(raw);
  Bytes hello(kHelloFixedSize + h.cfg.SessionID.size());
  ASSERT_FALSE(ReadFull(*raw, hello));
  // The viewer stays silent; the session ends long before the hello's own 8 s.
  h.cancel();
  ASSERT_TRUE(h.Returned(3s));
  EXPECT_EQ(h.runs, 0);
}

TEST(ServeHost, ShortKeyRunsUnsealedWithoutOffers) {
  Host h("sh-shortkey");
  h.cfg.Wrap = true;
  h.cfg.Key.resize(31);
  h.Start();
  auto raw = h.NextRelay();
  auto mux = yamux::Client(raw);
  ASSERT_TRUE(mux);
  EXPECT_TRUE(Echoes(*mux, "plain"));
  EXPECT_TRUE(h.sink->Has("sealed=false"));
  EXPECT_EQ(h.offer_starts, 0);
}

TEST(ServeHost, RelayEndGraceWindow) {
  struct Case {
    Duration after;
    bool taken;
  } cases[] = {{300ms, true}, {600ms, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Host h("sh-grace-" + std::to_string(n++));
    h.Start();
    auto raw = h.NextRelay();
    EXPECT_EQ(h.NextPath(), "relay");
    ASSERT_TRUE(h.offers_up.WaitFor(5s));
    (void)raw->Close();  // the relay session ends
    ASSERT_TRUE(h.clock.WaitForTimers(1));
    h.clock.Advance(c.after);
    if (!c.taken) {
      ASSERT_TRUE(h.Returned());
      EXPECT_FALSE(h.result.get());  // success
      continue;
    }
    auto lan = h.OfferDirect("lan");
    EXPECT_EQ(h.NextPath(), "lan");
    auto mux = yamux::Client(lan);
    EXPECT_TRUE(Echoes(*mux, "over lan"));
    EXPECT_FALSE(h.Returned(0s));
  }
}

TEST(ServeHost, DirectWithoutHoldWaitsForTheRelayRunToEnd) {
  Host h("sh-pending");
  h.Start();
  auto raw = h.NextRelay();
  auto relay_mux = yamux::Client(raw);
  EXPECT_EQ(h.NextPath(), "relay");
  auto lan = h.OfferDirect("lan");
  // The relay session is not cut.
  EXPECT_TRUE(Echoes(*relay_mux, "still relay"));
  EXPECT_FALSE(h.paths.RecvFor(50ms).has_value());
  (void)(*relay_mux)->Close();
  EXPECT_EQ(h.NextPath(), "lan");
  auto mux = yamux::Client(lan);
  EXPECT_TRUE(Echoes(*mux, "now lan"));
}

TEST(ServeHost, FastCloseOfDirectBlocksAndRedialsRelay) {
  Host h("sh-fastclose");
  h.Start();
  auto raw = h.NextRelay();
  EXPECT_EQ(h.NextPath(), "relay");
  auto lan = h.OfferDirect("lan");
  (void)raw->Close();
  EXPECT_EQ(h.NextPath(), "lan");
  h.clock.Advance(2s);
  (void)lan->Close();  // the LAN session ends 2 s after it started
  EXPECT_EQ(h.NextPath(), "relay");
  auto raw2 = h.NextRelay();
  EXPECT_EQ(h.dials, 2);
  ASSERT_TRUE(Eventually([&] { return h.sink->Has("pause_s=900"); }));
  EXPECT_TRUE(h.sink->Has("reason=direct_closed"));
  EXPECT_TRUE(h.Gate()->blocked());
  EXPECT_TRUE(BlockedUntil(h.cfg.PeerID, h.clock.Now()).has_value());
  // While blocked, a direct connection is closed at once and the session stays on the relay.
  auto lan2 = h.OfferDirect("lan");
  EXPECT_TRUE(PeerClosed(*lan2));
  auto mux = yamux::Client(raw2);
  EXPECT_TRUE(Echoes(*mux, "relay again"));
  EXPECT_FALSE(h.paths.RecvFor(50ms).has_value());
}

TEST(ServeHost, LongDirectSessionEndsWithoutBlock) {
  Host h("sh-longlan");
  h.Start();
  auto raw = h.NextRelay();
  EXPECT_EQ(h.NextPath(), "relay");
  auto lan = h.OfferDirect("lan");
  (void)raw->Close();
  EXPECT_EQ(h.NextPath(), "lan");
  ASSERT_TRUE(h.clock.WaitForTimers(1));  // the path has started: its silence task waits
  h.clock.Advance(10s);
  (void)lan->Close();
  EXPECT_EQ(h.NextPath(), "relay");
  ASSERT_TRUE(h.NextRelay());
  ASSERT_TRUE(Eventually([&] { return h.sink->Has("reason=direct_closed"); }));
  EXPECT_FALSE(h.sink->Has("pause_s"));
  EXPECT_FALSE(h.Gate()->blocked());
}

TEST(ServeHost, ControlSilenceLeavesDirectPath) {
  struct Case {
    Duration age;  // negative: ControlAt returns the zero time
    bool leaves;
  } cases[] = {{31s, true}, {-1s, false}, {10s, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Host h("sh-silence-" + std::to_string(n++));
    TimePoint seen = h.clock.Now() - c.age;
    h.cfg.ControlAt = [&] { return c.age < 0s ? TimePoint{} : seen; };
    h.Start();
    auto raw = h.NextRelay();
    EXPECT_EQ(h.NextPath(), "relay");
    auto lan = h.OfferDirect("lan");
    (void)raw->Close();
    EXPECT_EQ(h.NextPath(), "lan");
    // The silence task checks once a second.
    for (int i = 0; i < (c.leaves ? 1 : 3); ++i) {
      ASSERT_TRUE(h.clock.WaitForTimers(1));
      h.clock.Advance(1s);
    }
    if (c.leaves) {
      EXPECT_EQ(h.NextPath(), "relay");
      EXPECT_TRUE(PeerClosed(*lan));
      EXPECT_TRUE(h.sink->Has("reason=control_silence"));
      EXPECT_FALSE(h.Gate()->blocked());
    } else {
      EXPECT_FALSE(h.paths.RecvFor(50ms).has_value());
      EXPECT_EQ(h.dials, 1);
    }
  }
}

TEST(ServeHost, DropRequestLeavesTheNextDirectPath) {
  Host h("sh-drop");
  h.Start();
  auto raw = h.NextRelay();
  EXPECT_EQ(h.NextPath(), "relay");
  // Requested while on the relay: it waits in the lease and ends the next direct path.
  RequestDrop("sh-drop");
  auto lan = h.OfferDirect("lan");
  (void)raw->Close();
  EXPECT_EQ(h.NextPath(), "lan");
  EXPECT_EQ(h.NextPath(), "relay");
  EXPECT_TRUE(PeerClosed(*lan));
  auto raw2 = h.NextRelay();  // kept open: the relay session goes on
  ASSERT_TRUE(raw2);
  // Later requests in the same session do nothing.
  RequestDrop("sh-drop");
  auto lan2 = h.OfferDirect("udp");
  auto p = h.paths.RecvFor(50ms);
  EXPECT_FALSE(p.has_value()) << *p;  // pending until the relay run ends
}

TEST(ServeHost, RelayUDPIsReplacedByLANButNotByAnotherRelayUDP) {
  Host h("sh-relayudp");
  h.Start();
  auto raw = h.NextRelay();
  EXPECT_EQ(h.NextPath(), "relay");
  auto rudp = h.OfferDirect("relay_udp");
  (void)raw->Close();
  EXPECT_EQ(h.NextPath(), "relay_udp");
  auto rudp2 = h.OfferDirect("relay_udp");
  EXPECT_TRUE(PeerClosed(*rudp2));
  auto lan = h.OfferDirect("lan");
  EXPECT_EQ(h.NextPath(), "lan");
  EXPECT_TRUE(PeerClosed(*rudp));
  auto mux = yamux::Client(lan);
  EXPECT_TRUE(Echoes(*mux, "lan wins"));
}

// A hold that records what ServeHost asks of it.
class fakeHold final : public StreamHold {
 public:
  explicit fakeHold(ConnPtr s) : s_(std::move(s)) {}
  void AttachDirect(ConnPtr conn, std::string_view kind) override {
    attached.Send(tagged{std::move(conn), std::string(kind)});
  }
  void OnDetach(DetachFunc fn) override { detach = std::move(fn); }
  void OnReady(KindFunc fn) override { ready = std::move(fn); }
  void OnUnproven(KindFunc fn) override { unproven = std::move(fn); }
  Result<std::size_t> Read(MutableByteView b) override { return s_->Read(b); }
  Result<std::size_t> Write(ByteView b) override { return s_->Write(b); }
  Error Close() override { return s_->Close(); }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

  Chan<tagged> attached{4};
  DetachFunc detach;
  KindFunc ready, unproven;

 private:
  ConnPtr s_;
};

TEST(ServeHost, HoldTakesDirectConnectionsAfterTheFirstStream) {
  Host h("sh-hold");
  std::mutex mu;
  std::shared_ptr<fakeHold> hold;
  h.cfg.Hold = [&](ConnPtr s) -> StreamHoldPtr {
    std::lock_guard lk(mu);
    hold = std::make_shared<fakeHold>(std::move(s));
    return hold;
  };
  h.Start();
  auto raw = h.NextRelay();
  auto mux = yamux::Client(raw);
  EXPECT_EQ(h.NextPath(), "relay");
  // Arrives before the first stream: waits for the hold.
  auto udp = h.OfferDirect("udp");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(hold);
  EXPECT_TRUE(Echoes(*mux, "first stream"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return hold != nullptr;
  }));
  auto got = hold->attached.RecvFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "udp");
  // The session stays on the relay; the hold reports the moves.
  hold->ready("udp");
  EXPECT_EQ(h.NextPath(), "udp");
  TimePoint adopted = h.clock.Now();
  h.clock.Advance(1s);
  hold->detach("udp", adopted);  // lost after 1 s: too early
  EXPECT_EQ(h.NextPath(), "relay");
  ASSERT_TRUE(Eventually([&] { return h.Gate() && h.Gate()->blocked(); }));
  EXPECT_TRUE(h.sink->Has("pause_s=900"));
  EXPECT_EQ(h.dials, 1);
}

TEST(ServeHost, UnprovenDirectBlocks) {
  Host h("sh-unproven");
  std::shared_ptr<fakeHold> hold;
  h.cfg.Hold = [&](ConnPtr s) -> StreamHoldPtr {
    hold = std::make_shared<fakeHold>(std::move(s));
    return hold;
  };
  h.Start();
  auto mux = yamux::Client(h.NextRelay());
  EXPECT_TRUE(Echoes(*mux, "stream"));
  ASSERT_TRUE(h.offers_up.WaitFor(5s));
  auto lan = h.OfferDirect("lan");
  auto got = hold->attached.RecvFor(5s);
  ASSERT_TRUE(got);
  hold->unproven("lan");
  EXPECT_TRUE(h.Gate()->blocked());
  EXPECT_TRUE(h.sink->Has("reason=direct_unproven"));
  EXPECT_TRUE(h.sink->Has("kind=lan"));
}

TEST(ServeHost, HoldWaitEndsWhenRelayRunEndsFirst) {
  Host h("sh-holdhang");
  h.cfg.Hold = [](ConnPtr s) -> StreamHoldPtr { return std::make_shared<fakeHold>(s); };
  h.Start();
  auto raw = h.NextRelay();
  EXPECT_EQ(h.NextPath(), "relay");
  auto udp = h.OfferDirect("udp");  // waits for a hold that never comes
  std::this_thread::sleep_for(20ms);
  (void)raw->Close();  // the relay run ends before any stream was accepted
  EXPECT_TRUE(PeerClosed(*udp));
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(kRelayGrace);
  ASSERT_TRUE(h.Returned());
  EXPECT_FALSE(h.result.get());
}

using testing::RawStreamConn;

TEST(SingleStreamAcceptor, FirstAcceptThenWaitForTransportEnd) {
  auto [a, b] = Pipe();
  auto raw = std::make_shared<RawStreamConn>(a);
  auto src = openHostSession(raw, std::nullopt);
  ASSERT_TRUE(src);
  EXPECT_EQ(yamuxSessionOf(*src), nullptr);
  auto first = (*src)->Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get(), raw.get());
  auto second = std::async(std::launch::async, [&] { return (*src)->Accept(); });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  raw->done.Close();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Is(second.get().error(), ErrEOF));
}

TEST(SingleStreamAcceptor, CloseEndsTheWaitAndClosesTheStream) {
  auto [a, b] = Pipe();
  auto src = std::make_shared<singleStreamAcceptor>(a);
  ASSERT_TRUE(src->Accept());
  auto second = std::async(std::launch::async, [&] { return src->Accept(); });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  (void)src->Close();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(PeerClosed(*b));
}

TEST(ServeHost, RawDirectStreamGoesToRunUnmultiplexed) {
  Host h("sh-raw");
  Chan<ConnPtr> accepted{4};
  h.cfg.Run = [&](const Context&, StreamAcceptorPtr acc) -> Error {
    for (;;) {
      auto s = acc->Accept();
      if (!s) return s.error();
      accepted.Send(*s);
    }
  };
  h.Start();
  auto raw = h.NextRelay();
  EXPECT_EQ(h.NextPath(), "relay");
  ASSERT_TRUE(h.offers_up.WaitFor(5s));
  auto [a, b] = Pipe();
  auto stream = std::make_shared<RawStreamConn>(a);
  ASSERT_EQ(Select().Send(h.channel(), tagged{stream, "udp"}).Timeout(5s).Run(), 0);
  ASSERT_TRUE(Eventually([&] { return h.channel().Size() == 0; }));
  (void)raw->Close();
  EXPECT_EQ(h.NextPath(), "udp");
  auto got = accepted.RecvFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), stream.get());
  // The transport ends after 5 s: the single-stream run returns, the host goes to the relay.
  h.clock.Advance(5s);
  stream->done.Close();
  EXPECT_EQ(h.NextPath(), "relay");
}

}  // namespace
}  // namespace qel::peerpath
