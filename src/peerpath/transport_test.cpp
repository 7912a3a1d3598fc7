// LAN addresses and dials, STUN, hole punching and the UDP relay's packets, on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "controlserver/udp.h"
#include "peerpath/lan.h"
#include "peerpath/path.h"
#include "peerpath/stun.h"
#include "peerpath/udp.h"
#include "peerpath/udprelay.h"

namespace qel::peerpath {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes testKey() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

std::shared_ptr<PacketConn> udp() {
  auto s = ListenUDP("127.0.0.1:0");
  EXPECT_TRUE(s.has_value());
  return *s;
}

// --- STUN ---

TEST(STUN, BindingRequestBytes) {
  STUNTransaction tid{};
  for (int i = 0; i < 12; ++i) tid[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(stunBindingRequest(tid), hex("000100002112a442a0a1a2a3a4a5a6a7a8a9aaab"));
}

TEST(STUN, ParseXORMappedTable) {
  STUNTransaction tid{};
  for (int i = 0; i < 12; ++i) tid[i] = static_cast<std::uint8_t>(i + 1);
  std::string t = "0102030405060708090a0b0c";
  // 192.0.2.1:54321 XORed: port 0xd431^0x2112 = 0xf523, address bytes XOR the cookie.
  std::string v4 =
      "00200008"
      "0001f523"
      "e112a643";
  struct Case {
    std::string name, packet;
    std::optional<std::string> want;
  } cases[] = {
      {"plain",
       "01010000"
       "2112a442" +
           t + v4,
       "192.0.2.1:54321"},
      {"wrong transaction",
       "01010000"
       "2112a442"
       "ff02030405060708090a0b0c" +
           v4,
       std::nullopt},
      {"error response type",
       "01110000"
       "2112a442" +
           t + v4,
       std::nullopt},
      {"ipv6 only",
       "01010000"
       "2112a442" +
           t +
           "00200014"
           "0002f523" +
           std::string(32, '0'),
       std::nullopt},
      {"short",
       "0101000"
       "02112a442",
       std::nullopt},
      // A first attribute of length 5 is padded to 8: the next header is at 20 + 4 + 8.
      {"padded first attribute",
       "01010000"
       "2112a442" +
           t +
           "80220005"
           "6162636465000000" +
           v4,
       "192.0.2.1:54321"},
      {"other attributes first",
       "01010000"
       "2112a442" +
           t +
           "00010004"
           "00000000" +
           v4,
       "192.0.2.1:54321"},
      {"truncated value",
       "01010000"
       "2112a442" +
           t +
           "00200008"
           "0001f523",
       std::nullopt},
      {"value under 8 bytes skipped",
       "01010000"
       "2112a442" +
           t +
           "00200004"
           "0001f523" +
           v4,
       "192.0.2.1:54321"},
  };
  for (const auto& c : cases) {
    Bytes p = hex(c.packet);
    EXPECT_EQ(parseXORMapped(p, tid), c.want) << c.name;
  }
}

TEST(STUN, DiscoverAgainstLocalResponder) {
  controlserver::UDPService::Options o;
  o.label = std::string(relayLabel());
  auto svc = controlserver::UDPService::Start(o);
  ASSERT_TRUE(svc.has_value());
  auto d = DiscoverUDP(Context(), (*svc)->Address(), "127.0.0.1:0");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->reflexive, d->sock->LocalAddr().String());
  (void)d->sock->Close();
}

TEST(STUN, Failures) {
  auto empty = DiscoverUDP(Context(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "peerpath: stun address empty");

  // A server that answers with garbage: "peerpath: stun response".
  auto server = udp();
  std::jthread answer([&] {
    std::uint8_t buf[64];
    (void)server->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto got = server->ReadFrom(MutableByteView(buf, sizeof buf));
    if (got) (void)server->WriteTo(hex("0101000c2112a442000000000000000000000000"), got->second);
  });
  auto bad = DiscoverUDP(Context(), server->LocalAddr().String(), "127.0.0.1:0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "peerpath: stun response");

  // A silent server: the context's earlier deadline ends the wait.
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto silent = DiscoverUDP(ctx, server->LocalAddr().String(), "127.0.0.1:0");
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(IsTimeout(silent.error())) << silent.error().Message();
}

// --- hole punch ---

TEST(Punch, BothSidesOnLoopback) {
  auto a = udp(), b = udp();
  Error eb;
  std::jthread tb([&] { eb = Punch(*b, a->LocalAddr(), 2s); });
  EXPECT_FALSE(Punch(*a, b->LocalAddr(), 2s)) << "a";
  tb.join();
  EXPECT_FALSE(eb) << eb.Message();
}

TEST(Punch, OnlyTheProbeFromThePeerEndsIt) {
  auto me = udp(), peer = udp(), stranger = udp();
  auto send = [](PacketConn& from, const UDPAddr& to, std::string_view text) {
    (void)from.WriteTo(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                       to);
  };
  // Another address's probe and a 4-byte non-probe from the peer are dropped.
  send(*stranger, me->LocalAddr(), "QELP");
  send(*peer, me->LocalAddr(), "QELX");
  EXPECT_TRUE(Is(Punch(*me, peer->LocalAddr(), 300ms), ErrRejected));
  // A probe with more bytes after it from the peer ends the punch.
  send(*peer, me->LocalAddr(), "QELP-and-more");
  EXPECT_FALSE(Punch(*me, peer->LocalAddr(), 1s));
  // The peer got at least the first probe and the 3 after success.
  (void)peer->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  int probes = 0;
  std::uint8_t buf[64];
  while (auto got = peer->ReadFrom(MutableByteView(buf, sizeof buf))) {
    if (got->first == 4 && std::memcmp(buf, "QELP", 4) == 0) ++probes;
  }
  EXPECT_GE(probes, 4);
}

TEST(Punch, SilentPeerProbesEvery200ms) {
  auto me = udp(), peer = udp();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Is(Punch(*me, peer->LocalAddr(), 650ms), ErrRejected));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  (void)peer->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  int probes = 0;
  std::uint8_t buf[64];
  while (peer->ReadFrom(MutableByteView(buf, sizeof buf))) ++probes;
  EXPECT_GE(probes, 3);
  EXPECT_LE(probes, 5);
}

// --- UDP relay ---

TEST(Relay, PacketGoldenBytes) {
  if (relayLabel() != "qel-relay-1") GTEST_SKIP() << "golden bytes are for the default label";
  Bytes key = testKey();
  EXPECT_EQ(relayPacket(kRelayBind, 'h', 0x0102030405060708, key, "s1"),
            hex("00b1680102030405060708027331f7dc07fef8b68dc079a74032c5535aaa"));
  EXPECT_EQ(relayPacket(kRelayRelease, 'v', 1, key, "abc"),
            hex("00b376000000000000000103616263ca48c534d2749e8fbf44545ebbb6ce06"));
}

TEST(Relay, PacketMatchesTheServersMACAndBounds) {
  Bytes key = testKey();
  Bytes p = relayPacket(kRelayBind, 'v', 42, key, "session-x");
  auto parsed = controlserver::ParseRelayPacket(p);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->nonce, 42u);
  EXPECT_EQ(parsed->session_id, "session-x");
  auto mac = controlserver::RelayMAC(relayLabel(), key, parsed->signed_part);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), parsed->mac.begin()));
  Bytes other_key(32, 7);
  auto wrong = controlserver::RelayMAC(relayLabel(), other_key, parsed->signed_part);
  EXPECT_FALSE(std::equal(wrong.begin(), wrong.end(), parsed->mac.begin()));

  EXPECT_TRUE(relayPacket(kRelayBind, 'h', 1, Bytes(31), "s").empty());
  EXPECT_TRUE(relayPacket(kRelayBind, 'h', 1, key, "").empty());
  EXPECT_TRUE(relayPacket(kRelayBind, 'h', 1, key, std::string(256, 's')).empty());
  EXPECT_EQ(relayPacket(kRelayBind, 'h', 1, key, std::string(255, 's')).size(), 28u + 255u);
}

TEST(Relay, ReplyForms) {
  struct Case {
    std::string packet;
    bool want;
  } cases[] = {{"00b201", true},  {"00b2010000000000000001", true},
               {"40", true},      {"c3000001", true},
               {"00b2", false},   {"00b202", false},
               {"00b101", false}, {"", false},
               {"3f", false}};
  for (const auto& c : cases) EXPECT_EQ(isRelayReply(hex(c.packet)), c.want) << c.packet;
}

TEST(Relay, AddrErrors) {
  auto e = RelayAddr("");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "peerpath: relay address empty");
  auto ok = RelayAddr("127.0.0.1:3478");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->String(), "127.0.0.1:3478");
}

TEST(Relay, BindAckAndReleaseWithTheLocalRelay) {
  Bytes key = testKey();
  controlserver::UDPService::Options o;
  o.label = std::string(relayLabel());
  o.relay_key = [&](const std::string& id) -> std::optional<Bytes> {
    if (id == "sess") return key;
    return std::nullopt;
  };
  std::vector<std::string> faults;
  std::mutex mu;
  o.fault = [&](std::string f) {
    std::lock_guard lk(mu);
    faults.push_back(f);
  };
  auto svc = controlserver::UDPService::Start(o);
  ASSERT_TRUE(svc.has_value());
  auto relay = RelayAddr((*svc)->Address());
  ASSERT_TRUE(relay.has_value());
  auto sock = udp();
  auto [ctx, cancel] = WithTimeout(Context(), 3s);
  auto nonce = BindRelay(ctx, *sock, *relay, key, "sess", kRelayRoleHost);
  ASSERT_TRUE(nonce.has_value()) << nonce.error().Message();
  EXPECT_NE(*nonce, 0u);
  auto b = (*svc)->Bindings();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].role, 'h');
  EXPECT_EQ(b[0].addr, sock->LocalAddr());
  EXPECT_EQ(b[0].nonce, *nonce);

  ReleaseRelay(*relay, key, "sess", kRelayRoleHost, *nonce);
  for (int i = 0; i < 200 && !(*svc)->Bindings().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*svc)->Bindings().empty());
  std::lock_guard lk(mu);
  EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST(Relay, SilentRelayGetsOneBindASecondAndForeignAcksAreIgnored) {
  auto relay = udp(), other = udp();
  Bytes key = testKey();
  auto sock = udp();
  // An ack from another port of the same host does not count.
  std::jthread foreign([&] {
    std::uint8_t buf[1500];
    (void)relay->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    if (auto got = relay->ReadFrom(MutableByteView(buf, sizeof buf))) {
      std::uint8_t ack[] = {0x00, 0xB2, 0x01};
      (void)other->WriteTo(ByteView(ack, 3), got->second);
    }
  });
  auto [ctx, cancel] = WithTimeout(Context(), 1200ms);
  auto r = BindRelay(ctx, *sock, relay->LocalAddr(), key, "s", kRelayRoleViewer);
  foreign.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrContextDeadline)) << r.error().Message();
  // The first bind went to the foreign-ack thread; one more was sent a second later.
  (void)relay->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  int binds = 0;
  std::uint8_t buf[1500];
  while (auto got = relay->ReadFrom(MutableByteView(buf, sizeof buf))) {
    if (got->first == 29 && buf[1] == kRelayBind && buf[2] == 'v') ++binds;
  }
  EXPECT_EQ(binds, 1);
}

// A socket whose reads time out at once and whose deadline, when set from another thread than
// the binding one, is held there a while (the end of a context racing the bind's return).
class RacingWakeSock final : public PacketConn {
 public:
  Result<std::pair<std::size_t, UDPAddr>> ReadFrom(MutableByteView) override {
    std::this_thread::sleep_for(1ms);
    return Unexpected(ErrDeadlineExceeded);
  }
  Error WriteTo(ByteView, const UDPAddr&) override {
    std::lock_guard lk(mu);
    ++writes;
    cv.notify_all();
    return {};
  }
  Error Close() override { return {}; }
  UDPAddr LocalAddr() const override { return {"127.0.0.1", 1}; }
  Error SetReadDeadline(TimePoint) override {
    if (std::this_thread::get_id() == binder) return {};
    std::unique_lock lk(mu);
    cv.wait_for(lk, 300ms, [&] { return returned; });
    touched_after_return = returned;
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  std::thread::id binder = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;
  bool returned = false, touched_after_return = false;
};

TEST(Relay, AnEndingContextNeverTouchesTheSocketOnceTheBindHasReturned) {
  RacingWakeSock sock;
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread ender([&, cancel = cancel] {
    {
      std::unique_lock lk(sock.mu);
      sock.cv.wait_for(lk, 5s, [&] { return sock.writes > 0; });
    }
    cancel();
  });
  auto r = BindRelay(ctx, sock, UDPAddr{"127.0.0.1", 9}, testKey(), "s", kRelayRoleHost);
  {
    std::lock_guard lk(sock.mu);
    sock.returned = true;
    sock.cv.notify_all();
  }
  ender.join();
  EXPECT_FALSE(r.has_value());
  std::lock_guard lk(sock.mu);
  EXPECT_FALSE(sock.touched_after_return);
}

TEST(Relay, BindRefusesBadArguments) {
  auto sock = udp();
  Bytes key = testKey();
  UDPAddr relay{"127.0.0.1", 9};
  EXPECT_TRUE(Is(BindRelay(Context(), *sock, relay, Bytes(16), "s", 'h').error(), ErrRejected));
  EXPECT_TRUE(Is(BindRelay(Context(), *sock, relay, key, "", 'h').error(), ErrRejected));
  EXPECT_TRUE(Is(BindRelay(Context(), *sock, {}, key, "s", 'h').error(), ErrRejected));
}

TEST(Relay, ReleaseSendsNothingForBadArguments) {
  auto relay = udp();
  Bytes key = testKey();
  ReleaseRelay(relay->LocalAddr(), key, "s", 'h', 0);
  ReleaseRelay(relay->LocalAddr(), key, std::string(256, 's'), 'h', 5);
  ReleaseRelay(relay->LocalAddr(), key, "s", 'h', 5);  // this one arrives
  (void)relay->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  std::uint8_t buf[1500];
  auto got = relay->ReadFrom(MutableByteView(buf, sizeof buf));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(buf[1], kRelayRelease);
  EXPECT_EQ(buf[10], 5);
  (void)relay->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  EXPECT_FALSE(relay->ReadFrom(MutableByteView(buf, sizeof buf)).has_value());
}

// --- LAN ---

TEST(LAN, PrivateIPv4FromInjectedInterfaces) {
  using platform::InterfaceAddrs;
  InterfaceSource src = [] {
    return Result<std::vector<InterfaceAddrs>>(std::vector<InterfaceAddrs>{
        {"lo", true, true, {"127.0.0.1/8", "::1/128"}},
        {"eth0", true, false, {"203.0.113.7/24", "169.254.3.4/16", "fe80::1/64"}},
        {"down0", false, false, {"10.9.9.9/8"}},
        {"eth1", true, false, {"::ffff:192.168.5.5/120", "203.0.113.7/24", "0.0.0.0/0"}},
    });
  };
  EXPECT_EQ(PrivateIPv4(src),
            (std::vector<std::string>{"203.0.113.7", "169.254.3.4", "192.168.5.5"}));
  InterfaceSource broken = [] {
    return Result<std::vector<InterfaceAddrs>>(Unexpected(Error("no interfaces")));
  };
  EXPECT_TRUE(PrivateIPv4(broken).empty());
}

TEST(LAN, LoopbackAddressesOnlyFromASimulatedAdapter) {
  using platform::InterfaceAddrs;
  auto list = [](bool given) {
    return [given] {
      std::vector<InterfaceAddrs> l{{"eth0", true, false, {"127.0.0.2/8", "198.51.100.4/24"}},
                                    {"lo", true, true, {"127.0.0.1/8"}}};
      for (auto& i : l) i.given = given;
      return Result<std::vector<InterfaceAddrs>>(l);
    };
  };
  // The machine's own adapters never publish loopback, whatever their flags say.
  EXPECT_EQ(PrivateIPv4(list(false)), (std::vector<std::string>{"198.51.100.4"}));
  // An adapter of the interface file does; a loopback adapter still does not.
  EXPECT_EQ(PrivateIPv4(list(true)), (std::vector<std::string>{"127.0.0.2", "198.51.100.4"}));
}

TEST(LAN, ListenPublishesInjectedAddressesWithThePort) {
  using platform::InterfaceAddrs;
  LANListenOptions o;
  o.address = "127.0.0.1:0";
  o.interfaces = [] {
    return Result<std::vector<InterfaceAddrs>>(
        std::vector<InterfaceAddrs>{{"eth0", true, false, {"198.51.100.2/24"}}});
  };
  auto [ctx, cancel] = WithCancel(Context());
  auto ln = ListenLAN(ctx, o);
  ASSERT_TRUE(ln.has_value());
  auto port = SplitHostPort(ln->listener->Address().String())->second;
  EXPECT_EQ(ln->addresses, std::vector<std::string>{"198.51.100.2:" + port});
  cancel();
  EXPECT_FALSE(ln->listener->Accept().has_value());  // closed with the context
}

TEST(LAN, DialTriesInOrder) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto refused = ListenTCP("127.0.0.1:0");
  std::string dead = (*refused)->Address().String();
  (void)(*refused)->Close();
  std::jthread acc([&] { (void)(*ln)->Accept(); });
  auto c = DialLAN(Context(), {dead, (*ln)->Address().String()});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().String(), (*ln)->Address().String());
  (void)(*ln)->Close();

  auto none = DialLAN(Context(), {dead, (*ln)->Address().String()});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find((*ln)->Address().String()), std::string::npos)
      << none.error().Message();
  EXPECT_TRUE(Is(DialLAN(Context(), {}).error(), ErrRejected));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(DialLAN(ctx, {dead}).error(), ErrCanceled));
}

}  // namespace
}  // namespace qel::peerpath
