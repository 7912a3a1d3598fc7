// The host's direct offers on loopback: the retry rules of punching, LAN, direct UDP through a
// local STUN responder, and the UDP relay, each proven by a viewer built from the same calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/pipe.h"
#include "base/textwriter.h"
#include "controlserver/udp.h"
#include "peerpath/host.h"
#include "peerpath/lan.h"
#include "peerpath/path.h"
#include "peerpath/quic.h"
#include "peerpath/stun.h"
#include "peerpath/udp.h"
#include "peerpath/udprelay.h"

namespace qel::peerpath {
namespace {

Bytes offerKey() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x11 * i);
  return k;
}

TEST(PunchSeries, Rules) {
  TimePoint t0 = TimePoint(std::chrono::hours(1));
  punchSeries s;
  EXPECT_FALSE(s.due("", t0));
  EXPECT_FALSE(s.listen("", t0));
  EXPECT_TRUE(s.listen("1.2.3.4:5", t0));  // a new address
  EXPECT_TRUE(s.due("1.2.3.4:5", t0));     // at once
  s.failed(t0);
  EXPECT_FALSE(s.due("1.2.3.4:5", t0 + 1999ms));
  EXPECT_FALSE(s.listen("1.2.3.4:5", t0 + 1999ms));
  EXPECT_TRUE(s.listen("1.2.3.4:5", t0 + 2s));
  EXPECT_TRUE(s.due("1.2.3.4:5", t0 + 2s));  // 2 s after the first failure
  s.failed(t0 + 2s);
  EXPECT_FALSE(s.due("1.2.3.4:5", t0 + 31s));
  EXPECT_TRUE(s.due("1.2.3.4:5", t0 + 32s));  // 30 s after the second
  EXPECT_EQ(s.attempts, 0);                   // and the pattern starts over
  s.failed(t0 + 32s);
  EXPECT_EQ(s.next, t0 + 34s);
  // A changed address starts a fresh series at once.
  EXPECT_TRUE(s.listen("5.6.7.8:9", t0 + 32s));
  EXPECT_TRUE(s.due("5.6.7.8:9", t0 + 32s));
  EXPECT_EQ(s.seen, "5.6.7.8:9");
  s.handed();
  EXPECT_FALSE(s.due("5.6.7.8:9", t0 + 40s));
  EXPECT_FALSE(s.listen("5.6.7.8:9", t0 + 40s));
  s.dropped(t0 + 40s);
  EXPECT_FALSE(s.listen("5.6.7.8:9", t0 + 40s));
  EXPECT_TRUE(s.listen("5.6.7.8:9", t0 + 41s));
  EXPECT_TRUE(s.due("5.6.7.8:9", t0 + 41s));
}

TEST(NotifyClose, FiresOnceAfterTheWrappedClose) {
  auto [a, b] = Pipe();
  auto n = std::make_shared<notifyClose>(ConnPtr(a));
  EXPECT_FALSE(n->closed().IsClosed());
  EXPECT_FALSE(isRawStream(*n));
  EXPECT_FALSE(n->Close());
  EXPECT_TRUE(n->closed().IsClosed());
  std::uint8_t x;
  EXPECT_FALSE(b->Read(MutableByteView(&x, 1)).has_value());  // the wrapped end is closed
  (void)n->Close();
  EXPECT_TRUE(n->closed().IsClosed());
}

// One host offer under test: the configuration pinned to loopback, the direct channel, and what
// the host published.
struct OfferHarness {
  OfferHarness() {
    sink = std::make_shared<TextWriter>();
    cfg.Log = Logger(sink, LoggerOptions{LogFormat::kText, Level::kDebug});
    cfg.SessionID = "sess-1";
    cfg.Key = offerKey();
    cfg.Direct = true;
    cfg.LAN.address = "127.0.0.1:0";
    // One adapter with a documentation address: published, never dialled.
    cfg.LAN.interfaces = [] {
      return Result<std::vector<platform::InterfaceAddrs>>(
          std::vector<platform::InterfaceAddrs>{{"eth-test", true, false, {"198.51.100.7/24"}}});
    };
    cfg.UDPLocal = "127.0.0.1:0";
    cfg.Publish = [this](std::vector<std::string> lan, std::string udp) {
      std::lock_guard lk(mu);
      published.push_back({std::move(lan), std::move(udp)});
    };
    // Blocks are remembered process-wide per peer: every harness has a peer of its own.
    static std::atomic<int> peers{0};
    gate = std::make_shared<directGate>("offers-peer-" + std::to_string(++peers));
    std::tie(ctx, cancel) = WithCancel(Context());
  }
  ~OfferHarness() {
    cancel();
    if (task.joinable()) task.join();
  }
  void start(OfferTask t) {
    task = std::thread([this, t] { t(ctx, cfg, direct, gate); });
  }
  std::optional<std::pair<std::vector<std::string>, std::string>> lastPublished(Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(mu);
        if (!published.empty()) return published.back();
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  std::optional<tagged> next(Duration limit = 10s) { return direct.RecvFor(limit); }

  std::shared_ptr<TextWriter> sink;
  HostConfig cfg;
  std::shared_ptr<directGate> gate;
  directChan direct{1};
  Context ctx;
  CancelFunc cancel;
  std::thread task;
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::string>> published;
};

// The host's sealed end and the viewer's talk to each other.
void expectTalk(Conn& host, Conn& viewer) {
  ASSERT_TRUE(viewer.Write(AsBytes("ping")).has_value());
  Bytes got(4);
  (void)host.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(ReadFull(host, got));
  EXPECT_EQ(AsString(got), "ping");
  ASSERT_TRUE(host.Write(AsBytes("pong")).has_value());
  (void)viewer.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(ReadFull(viewer, got));
  EXPECT_EQ(AsString(got), "pong");
}

TEST(Offers, LANOnlyWithoutSTUN) {
  OfferHarness h;
  h.start(offerDirect);
  auto pub = h.lastPublished(5s);
  ASSERT_TRUE(pub.has_value());
  ASSERT_EQ(pub->first.size(), 1u);
  EXPECT_TRUE(pub->first[0].starts_with("198.51.100.7:")) << pub->first[0];
  EXPECT_EQ(pub->second, "");
  std::string port = SplitHostPort(pub->first[0])->second;
  // A connection that fails its hello is dropped; the next one is handed over as "lan".
  auto bad = DialLAN(Context(), {"127.0.0.1:" + port});
  ASSERT_TRUE(bad.has_value());
  (void)(*bad)->Write(AsBytes(std::string(64, 'x')));
  auto c = DialLAN(Context(), {"127.0.0.1:" + port});
  ASSERT_TRUE(c.has_value());
  auto viewer = Handshake(*c, offerKey(), "sess-1", false);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().Message();
  auto t = h.next();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, kPathLAN);
  expectTalk(*t->conn, **viewer);
  (void)t->conn->Close();
  (void)(*viewer)->Close();
  (void)(*bad)->Close();
}

TEST(Offers, NothingToPublishWithoutLANOrSTUN) {
  OfferHarness h;
  h.cfg.LAN.address = "203.0.113.1:0";  // not an address of this machine: cannot listen
  h.start(offerDirect);
  h.task.join();  // nothing runs, so the task ends at once
  EXPECT_FALSE(h.lastPublished(50ms).has_value());
  EXPECT_TRUE(h.sink->Has("peer listen"));
}

TEST(Offers, DirectUDPThroughLocalSTUN) {
  controlserver::UDPService::Options o;
  o.label = std::string(relayLabel());
  auto stun = controlserver::UDPService::Start(o);
  ASSERT_TRUE(stun.has_value());
  OfferHarness h;
  h.cfg.STUN = (*stun)->Address();
  auto vd = DiscoverUDP(Context(), h.cfg.STUN, "127.0.0.1:0");
  ASSERT_TRUE(vd.has_value());
  std::atomic<int> asked{0};
  h.cfg.ViewerUDP = [&](const Context&) {
    ++asked;
    return vd->reflexive;
  };
  h.start(offerDirect);
  auto pub = h.lastPublished(5s);
  ASSERT_TRUE(pub.has_value());
  ASSERT_FALSE(pub->second.empty());
  auto host_addr = ResolveUDPAddr(pub->second);
  ASSERT_TRUE(host_addr.has_value());
  ASSERT_FALSE(Punch(*vd->sock, *host_addr, 3s));
  auto q = DialQUIC(Context(), vd->sock, *host_addr);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  auto viewer = Handshake(*q, offerKey(), "sess-1", false);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().Message();
  auto t = h.next();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, kPathUDP);
  EXPECT_TRUE(isRawStream(*t->conn));
  expectTalk(*t->conn, **viewer);
  (void)t->conn->Close();
  (void)(*viewer)->Close();
  // After the path ended the host discovers a fresh socket and publishes it again.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lk(h.mu);
      if (h.published.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lk(h.mu);
  ASSERT_GE(h.published.size(), 2u);
  EXPECT_NE(h.published.back().second, pub->second);
}

TEST(Offers, BlockedGateStopsDirectUDP) {
  controlserver::UDPService::Options o;
  o.label = std::string(relayLabel());
  auto stun = controlserver::UDPService::Start(o);
  ASSERT_TRUE(stun.has_value());
  OfferHarness h;
  h.cfg.STUN = (*stun)->Address();
  std::atomic<int> asked{0};
  h.cfg.ViewerUDP = [&](const Context&) {
    ++asked;
    return std::string("127.0.0.1:9");
  };
  h.gate->block(std::chrono::seconds(60));
  h.start(offerDirect);
  std::this_thread::sleep_for(700ms);  // two ticks of the task
  EXPECT_EQ(asked.load(), 0);
}

TEST(Offers, RelayedUDPThroughTheLocalRelay) {
  Bytes key = offerKey();
  controlserver::UDPService::Options o;
  o.label = std::string(relayLabel());
  o.relay_key = [&](const std::string& id) -> std::optional<Bytes> {
    if (id == "sess-1") return key;
    return std::nullopt;
  };
  auto relay = controlserver::UDPService::Start(o);
  ASSERT_TRUE(relay.has_value());
  OfferHarness h;
  h.cfg.STUN = (*relay)->Address();
  h.cfg.Relay = true;
  h.start(offerRelay);
  // Wait until the host is bound, then come through the relay as the viewer.
  auto end = std::chrono::steady_clock::now() + 5s;
  while ((*relay)->Bindings().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ((*relay)->Bindings().size(), 1u);
  auto raddr = RelayAddr(h.cfg.STUN);
  auto vs = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(vs.has_value());
  auto [bctx, bcancel] = WithTimeout(Context(), 4s);
  auto nonce = BindRelay(bctx, **vs, *raddr, key, "sess-1", kRelayRoleViewer);
  ASSERT_TRUE(nonce.has_value()) << nonce.error().Message();
  auto q = DialQUIC(Context(), *vs, *raddr);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  auto viewer = Handshake(*q, key, "sess-1", false);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().Message();
  auto t = h.next();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, kPathRelayUDP);
  expectTalk(*t->conn, **viewer);
  (void)(*viewer)->Close();
  (void)t->conn->Close();
}

TEST(Offers, SilentLANPeerHoldsTheAcceptorUntilItsHelloTimesOut) {
  FakeClock clock;
  OfferHarness h;
  h.cfg.clock = &clock;
  h.start(offerDirect);
  auto pub = h.lastPublished(5s);
  ASSERT_TRUE(pub.has_value());
  std::string addr = "127.0.0.1:" + SplitHostPort(pub->first.at(0))->second;
  auto silent = DialLAN(Context(), {addr});
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(clock.WaitForTimers(1));  // the host's hello on it has started
  // A proper viewer queues behind it.
  auto c = DialLAN(Context(), {addr});
  ASSERT_TRUE(c.has_value());
  Result<ConnPtr> viewer = Unexpected(Error("unset"));
  std::thread v([&] { viewer = Handshake(*c, offerKey(), "sess-1", false); });

  // The host's own hello may arrive first; open means that the read then waits.
  auto stillOpen = [](Conn& conn) {
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    Bytes b(256);
    for (int i = 0; i < 16; ++i) {
      auto r = conn.Read(b);
      if (!r) return IsTimeout(r.error());
    }
    return false;
  };
  clock.Advance(kHelloTimeout - 1ms);
  EXPECT_TRUE(stillOpen(**silent));
  EXPECT_FALSE(h.next(100ms).has_value());

  clock.Advance(1ms);  // 8 s: the silent peer is dropped and the viewer's hello runs
  auto t = h.next();
  v.join();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, kPathLAN);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().Message();
  EXPECT_FALSE(stillOpen(**silent));
  expectTalk(*t->conn, **viewer);
  (void)t->conn->Close();
  (void)(*viewer)->Close();
  (void)(*silent)->Close();
}

TEST(Offers, UnansweredRelayBindIsReleasedAndRenewedAfterAPause) {
  Bytes key = offerKey();
  std::mutex mu;
  std::vector<std::string> events;
  controlserver::UDPService::Options o;
  o.label = std::string(relayLabel());
  o.relay_key = [&](const std::string& id) -> std::optional<Bytes> {
    if (id == "sess-1") return key;
    return std::nullopt;
  };
  o.event = [&](std::string e) {
    std::lock_guard lk(mu);
    if (e.starts_with("udp relay: bound") || e.starts_with("udp relay: released")) {
      events.push_back(e.substr(11, e.find(' ', 11) - 11));
    }
  };
  auto relay = controlserver::UDPService::Start(o);
  ASSERT_TRUE(relay.has_value());
  auto seen = [&] {
    std::lock_guard lk(mu);
    return events;
  };
  auto waitFor = [&](std::size_t n) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (seen().size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    return seen();
  };
  using V = std::vector<std::string>;

  FakeClock clock;
  OfferHarness h;
  h.cfg.clock = &clock;
  h.cfg.STUN = (*relay)->Address();
  h.cfg.Relay = true;
  h.start(offerRelay);
  ASSERT_EQ(waitFor(1), V{"bound"});
  auto first = (*relay)->Bindings();
  ASSERT_EQ(first.size(), 1u);
  // No viewer comes: the QUIC accept waits its 5 s, then the binding is released.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kQUICLimit - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen(), V{"bound"});
  clock.Advance(1ms);
  EXPECT_EQ(waitFor(2), (V{"bound", "released"}));
  EXPECT_TRUE((*relay)->Bindings().empty());
  // A pause of 1 s, then a fresh bind.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen().size(), 2u);
  clock.Advance(1ms);
  EXPECT_EQ(waitFor(3), (V{"bound", "released", "bound"}));
  auto again = (*relay)->Bindings();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].nonce, first[0].nonce);
  EXPECT_TRUE(h.sink->Has("udp relay"));
}

TEST(Offers, RelayAddressMissing) {
  OfferHarness h;
  h.cfg.STUN = "";
  h.start(offerRelay);
  h.task.join();
  EXPECT_TRUE(h.sink->Has("udp relay"));
}

}  // namespace
}  // namespace qel::peerpath
