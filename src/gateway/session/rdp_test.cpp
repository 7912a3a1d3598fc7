// RDP sessions against the local control server: a scripted host on the relay's host end bridges
// each stream to a loopback echo service standing in for the host's RDP port.
#include "gateway/session/rdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "fixtures/echo.h"
#include "fixtures/environment.h"
#include "gateway/api/api.h"
#include "gateway/session/rdp_testutil.h"
#include "netutil/http.h"
#include "netutil/websocket.h"
#include "peerpath/host.h"
#include "platform/knownfolders.h"
#include "relay/wsconn.h"
#include "tunnel/rdp.h"
#include "yamux/session.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;

// The host end of one RDP session: dials the relay's host end (sealed when the offer asks),
// serves the RDP streams to rdp_addr, and dials again whenever its connection is dropped.
class rdpHost {
 public:
  rdpHost(controlserver::ControlServer& cs, controlserver::Device dev, std::string rdp_addr)
      : cs_(cs), dev_(std::move(dev)), rdp_(std::move(rdp_addr)) {
    task_ = std::thread([this] { run(); });
  }
  ~rdpHost() {
    stop_ = true;
    Drop();
    task_.join();
  }
  // Ends the host's current relay connection (a lost tunnel).
  void Drop() {
    std::lock_guard lk(mu_);
    if (mux_) (void)mux_->Close();
    if (conn_) (void)conn_->Close();
  }
  int Dials() const { return dials_; }
  // The host dials no more once its current tunnel ends (a session about to be closed).
  void StopRedialling() { stop_ = true; }
  // Whether the engine's end of the host's current tunnel answers a ping.
  bool TunnelAnswers() {
    std::shared_ptr<yamux::Session> mux;
    {
      std::lock_guard lk(mu_);
      mux = mux_;
    }
    return mux && !mux->IsClosed() && mux->Ping().has_value();
  }
  std::string sessionID() {
    std::lock_guard lk(mu_);
    return sid_;
  }

 private:
  void run() {
    auto req = cs_.WaitRequest(
        [](const controlserver::RequestRecord& r) {
          return r.method == "GET" && r.path.ends_with("/peer");
        },
        10s);
    if (!req) return;
    std::string p = req->path;
    std::string sid = p.substr(14, p.size() - 14 - 5);
    {
      std::lock_guard lk(mu_);
      sid_ = sid;
    }
    auto s = cs_.GetSession(sid);
    if (!s) return;
    auto key = Base64Decode(s->peer.key);
    while (!stop_) {
      netutil::Dialer d{.handshake_timeout = 5s};
      netutil::Header h;
      h.Set("X-Agent-Token", dev_.token);
      auto ws = d.Dial(Context(), cs_.WSURL() + "/ws/tunnel/" + sid + "/host", h);
      if (!ws) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      dials_++;
      ConnPtr conn = std::make_shared<relay::WSConn>(ws->conn);
      if (s->peer.relay_wrap) {
        auto sealed = peerpath::Handshake(conn, *key, sid, true);
        if (!sealed) continue;
        conn = *sealed;
      }
      auto mux = yamux::Server(conn, tunnel::RDPYamuxConfig());
      if (!mux) continue;
      {
        std::lock_guard lk(mu_);
        mux_ = *mux;
        conn_ = conn;
      }
      if (stop_) break;
      (void)tunnel::AcceptRDP(Context(), *mux, rdp_);
      (void)conn->Close();
    }
  }

  controlserver::ControlServer& cs_;
  controlserver::Device dev_;
  std::string rdp_;
  std::mutex mu_;
  std::string sid_;
  std::shared_ptr<yamux::Session> mux_;
  ConnPtr conn_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dials_{0};
  std::thread task_;
};

class RDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
    auto d = cs_->CreateDevice({"dev-1", "", "PC-1"});
    ASSERT_TRUE(d);
    dev_ = *d;
    auto c = api::Client::New(cs_->HTTPURL());
    ASSERT_TRUE(c->Login("op@example.org", "secret1", ""));
    token_ = c->Token();
    auto echo = fixtures::EchoServer::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
    sys_ = *platform::EnsureKnownFolder(platform::KnownFolder::kSystem);
  }
  ConnectOptions options(bool launch = false) {
    ConnectOptions o;
    o.Server = cs_->HTTPURL();
    o.Token = token_;
    o.DeviceID = dev_.id;
    o.Mode = "rdp";
    o.LaunchRDP = launch;
    o.RDPUser = "admin";
    o.RDPPassword = "pw";
    return o;
  }
  void InstallStandIn() { ASSERT_FALSE(clients_.Install(sys_)); }
  std::vector<std::string> Runs() {
    std::vector<std::string> out;
    std::ifstream in(sys_ / "runs.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void ExitRun(std::size_t i) {
    std::string pid = Runs().at(i).substr(0, Runs().at(i).find(' '));
    ASSERT_FALSE(WriteFileAtomic(sys_ / ("exit-" + pid), std::string_view("x")));
  }
  bool serverSessionClosed(const std::string& sid) {
    auto s = cs_->GetSession(sid);
    return !s || s->status == "closed";
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  controlserver::Device dev_;
  std::string token_;
  std::unique_ptr<fixtures::EchoServer> echo_;
  std::filesystem::path sys_;
  standInClients clients_;  // ends the clients before the root goes
};

TEST_F(RDPTest, TheGateCarriesEachConnectionToTheHostsRDPPort) {
  rdpHost host(*cs_, dev_, echo_->Address());
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Mode, "rdp");
  ASSERT_TRUE((*s)->LocalAddr.starts_with("127.0.0.1:")) << (*s)->LocalAddr;
  std::vector<std::thread> clients;
  std::vector<Error> errs(2);
  for (int i = 0; i < 2; i++) {
    clients.emplace_back([&, i] {
      auto c = DialTCP(Context(), (*s)->LocalAddr, 5s);
      if (!c) {
        errs[i] = c.error();
        return;
      }
      (void)(*c)->SetDeadline(RealClock().Now() + 30s);
      errs[i] = fixtures::EchoRoundTrip(*c, 1 << 20);
      (void)(*c)->Close();
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(echo_->Connections(), 2);
  std::string sid = (*s)->SessionID();
  host.StopRedialling();
  (*s)->Close();
  EXPECT_TRUE((*s)->Done().IsClosed());
  EXPECT_TRUE(serverSessionClosed(sid));
  EXPECT_TRUE(eventually([&] { return !DialTCP(Context(), (*s)->LocalAddr, 1s); }))
      << "the gate stops listening";
  EXPECT_TRUE(cs_->Faults().empty()) << cs_->Faults()[0];
}

TEST_F(RDPTest, ALossIsRedialledAndRestartsTheClientOnlyWhenItsConnectionBroke) {
  InstallStandIn();
  rdpHost host(*cs_, dev_, echo_->Address());
  auto s = Connect(Context(), options(true));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(eventually([&] { return Runs().size() == 1; }));
  EXPECT_NE(Runs()[0].find(".rdp"), std::string::npos) << Runs()[0];

  // A loss while no client connection is open: re-dialled, the client stays.
  host.Drop();
  std::string sid = (*s)->SessionID();
  // The engine's end of the new tunnel answers: its keeper has it and installs it on the gate
  // straight away.
  ASSERT_TRUE(eventually([&] {
    return cs_->Relay(sid).viewer_connections == 2 && host.Dials() == 2 && host.TunnelAnswers();
  }));
  auto c = DialTCP(Context(), (*s)->LocalAddr, 5s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(RealClock().Now() + 30s);
  EXPECT_FALSE(fixtures::EchoRoundTrip(*c, 64 << 10));
  EXPECT_EQ(Runs().size(), 1u);

  // A loss that breaks the client's connection restarts the client once the tunnel stands.
  host.Drop();
  ASSERT_TRUE(eventually([&] { return Runs().size() == 2; })) << "client restarted";
  EXPECT_EQ(host.Dials(), 3);
  EXPECT_FALSE((*s)->Done().IsClosed()) << "the replaced client does not end the session";
  auto again = DialTCP(Context(), (*s)->LocalAddr, 5s);
  ASSERT_TRUE(again);
  (void)(*again)->SetDeadline(RealClock().Now() + 30s);
  EXPECT_FALSE(fixtures::EchoRoundTrip(*again, 64 << 10));

  // The operator closes the client: the session ends and the server session is deleted.
  ExitRun(1);
  EXPECT_TRUE((*s)->Done().WaitFor(10s));
  EXPECT_TRUE(eventually([&] { return serverSessionClosed(sid); }));
}

TEST_F(RDPTest, AClientThatCannotStartFailsTheOpen) {
  // A client program that cannot be run.
  ASSERT_FALSE(WriteFileAtomic(sys_ / "mstsc.exe", std::string_view("x"), 0644));
  rdpHost host(*cs_, dev_, echo_->Address());
  auto s = Connect(Context(), options(true));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("не удалось запустить RDP: ")) << s.error().Message();
  EXPECT_TRUE(eventually([&] { return !host.sessionID().empty(); }));
  EXPECT_TRUE(serverSessionClosed(host.sessionID()));
}

TEST_F(RDPTest, ASessionDeletedOnTheServerEndsAtTheNextRedial) {
  rdpHost host(*cs_, dev_, echo_->Address());
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE(cs_->CloseSession((*s)->SessionID()));
  host.Drop();
  EXPECT_TRUE((*s)->Done().WaitFor(10s));
}

// Both ends of a loopback TCP connection.
std::pair<ConnPtr, ConnPtr> connPair() {
  auto ln = ListenTCP("127.0.0.1:0");
  auto near = DialTCP(Context(), (*ln)->Address().address, 5s);
  auto far = (*ln)->Accept();
  return {*near, *far};
}

// A yamux client session over one end of a loopback TCP pair (the other end is kept open).
struct muxPair {
  rdpTunnel t;
  ConnPtr far;
  static muxPair Make() {
    auto [near, far] = connPair();
    auto mux = yamux::Client(near, tunnel::RDPYamuxConfig());
    return {{*mux, near}, far};
  }
};

std::string currentKindForTest(const peerLinkPtr& p) {
  std::lock_guard lk(p->mu);
  return p->kind;
}

// A link on a path kind; paused: its direct hunt waits long enough to count as paused.
peerLinkPtr linkOn(std::string kind, bool paused = false) {
  auto p = std::make_shared<peerLink>();
  p->kind = std::move(kind);
  if (paused) p->directAfter = p->clock->Now() + std::chrono::minutes(1);
  return p;
}

TEST_F(RDPTest, AStagedDirectConnectionIsTakenInsteadOfTheRelay) {
  auto [near, far] = connPair();
  auto link = linkOn("relay");
  link->client = api::Client::New(cs_->HTTPURL());
  link->client->SetToken(token_);
  link->stage(near, "lan");
  rdpRoute r;
  r.peer = link;
  r.base = "ws://127.0.0.1:1";  // a relay dial would fail
  r.sessionID = "s-1";
  auto host = std::thread([far = far, echo = echo_->Address()] {
    auto mux = yamux::Server(far, tunnel::RDPYamuxConfig());
    if (mux) (void)tunnel::AcceptRDP(Context(), *mux, echo);
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto t = dialRDPYamux(ctx, r, 1s);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(link->take()) << "the staged connection was handed over";
  EXPECT_EQ(currentKindForTest(link), "lan");
  auto stream = t->mux->Open();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(fixtures::EchoRoundTrip(*stream, 64 << 10));
  cancel();  // the session's end closes the connection
  host.join();
  EXPECT_TRUE(eventually([&] { return t->mux->IsClosed(); }));
}

TEST(HoldRDPTest, OnlyARelayedUDPTunnelIsHeldAndADirectOneReplacesIt) {
  rdpTiming fast;
  fast.holdGrace = 150ms;
  fast.holdDeadline = 400ms;
  struct {
    peerLinkPtr peer;
    bool stageLAN;
    int swaps;
    bool keepsFirst;
  } cases[] = {
      {nullptr, false, 0, true},
      {linkOn("relay"), true, 0, true},
      {linkOn("lan"), true, 0, true},
      {linkOn("relay_udp", /*paused=*/true), true, 0, true},
      {linkOn("relay_udp"), false, 0, true},  // held until the grace time, then kept
      {linkOn("relay_udp"), true, 1, false},  // a LAN connection staged meanwhile is taken
  };
  for (auto& c : cases) {
    muxPair first = muxPair::Make();
    muxPair second = muxPair::Make();
    rdpRoute r;
    r.peer = c.peer;
    r.timing = fast;
    int swaps = 0;
    std::thread stager;
    if (c.stageLAN && c.peer) {
      stager = std::thread([p = c.peer, conn = second.far] {
        std::this_thread::sleep_for(50ms);
        p->stage(conn, "lan");
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto got = holdRDP(Context(), r, first.t, [&]() -> Result<rdpTunnel> {
      swaps++;
      if (c.peer) (void)c.peer->take();
      c.peer->note("lan");
      return second.t;
    });
    auto took = std::chrono::steady_clock::now() - start;
    if (stager.joinable()) stager.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(swaps, c.swaps) << (c.peer ? c.peer->kind : "no link");
    EXPECT_EQ(got->mux == first.t.mux, c.keepsFirst);
    EXPECT_EQ(first.t.mux->IsClosed(), !c.keepsFirst) << "a replaced tunnel is closed";
    EXPECT_LT(took, 2s);
  }
}

}  // namespace
}  // namespace qel::session
