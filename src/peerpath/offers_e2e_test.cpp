// A whole host session on loopback: the relay (an in-memory pipe), the default offers against the
// local STUN responder and UDP relay, and a viewer that proves one direct path (LAN, punched UDP
// or relayed UDP) and leaves the relay for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/pipe.h"
#include "controlserver/udp.h"
#include "peerpath/echo_testutil.h"
#include "peerpath/host.h"
#include "peerpath/lan.h"
#include "peerpath/path.h"
#include "peerpath/quic.h"
#include "peerpath/stun.h"
#include "peerpath/udp.h"
#include "peerpath/udprelay.h"
#include "yamux/session.h"

namespace qel::peerpath {
namespace {

constexpr std::string_view kSession = "e2e-session";

bool echoes(Conn& c, std::string_view msg) {
  if (!c.Write(AsBytes(msg))) return false;
  Bytes got(msg.size());
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  if (ReadFull(c, got)) return false;
  return AsString(got) == msg;
}

// One host session with every offer switched on, and what it published.
struct Session {
  Session(std::string_view name, bool viewer_publishes_udp) : key(32, 0x5A) {
    controlserver::UDPService::Options o;
    o.label = std::string(relayLabel());
    o.relay_key = [k = key](const std::string& id) -> std::optional<Bytes> {
      if (id == kSession) return k;
      return std::nullopt;
    };
    auto s = controlserver::UDPService::Start(o);
    if (!s) return;
    udp_service = std::move(*s);
    if (viewer_publishes_udp) {
      auto d = DiscoverUDP(Context(), udp_service->Address(), "127.0.0.1:0");
      if (d) viewer_udp = *d;
    }

    cfg.SessionID = std::string(kSession);
    // Blocks after a short direct path are remembered process-wide per peer: each session has
    // a peer of its own.
    static std::atomic<int> peers{0};
    cfg.PeerID = "e2e-peer-" + std::string(name) + "-" + std::to_string(++peers);
    cfg.Key = key;
    cfg.Direct = true;
    cfg.Relay = true;
    cfg.STUN = udp_service->Address();
    // One adapter with a documentation address: published, never dialled (the viewer connects
    // to the published port on loopback).
    cfg.LAN.address = "127.0.0.1:0";
    cfg.LAN.interfaces = [] {
      return Result<std::vector<platform::InterfaceAddrs>>(
          std::vector<platform::InterfaceAddrs>{{"eth-test", true, false, {"198.51.100.7/24"}}});
    };
    cfg.UDPLocal = "127.0.0.1:0";
    cfg.DialRelay = [this](const Context&) -> Result<ConnPtr> {
      auto [a, b] = Pipe();
      relay_ends.Send(ConnPtr(b));
      return ConnPtr(a);
    };
    cfg.Run = testing::EchoRun;
    cfg.OnPath = [this](std::string kind) { paths.Send(std::move(kind)); };
    cfg.Publish = [this](std::vector<std::string> lan, std::string udp) {
      if (!lan.empty()) host_lan.Send(lan.front());
      if (!udp.empty()) host_udp.Send(udp);
    };
    // Without a published viewer address the host never punches.
    cfg.ViewerUDP = [this](const Context&) {
      return viewer_udp ? viewer_udp->reflexive : std::string();
    };
    std::tie(ctx, cancel) = WithCancel(Context());
    host = std::jthread([this] { served = ServeHost(ctx, cfg); });
  }
  ~Session() {
    cancel();
    if (host.joinable()) host.join();
  }

  Bytes key;
  std::unique_ptr<controlserver::UDPService> udp_service;
  std::optional<Discovered> viewer_udp;
  HostConfig cfg;
  Chan<ConnPtr> relay_ends{4};
  Chan<std::string> paths{16};
  Chan<std::string> host_lan{16};
  Chan<std::string> host_udp{16};
  Context ctx;
  CancelFunc cancel;
  Error served;
  std::jthread host;
};

// The viewer's proven connection on each path, built from the calls the viewer side uses.
Result<ConnPtr> proveLAN(Session& s) {
  auto published = s.host_lan.RecvFor(5s);
  if (!published) return Unexpected(Error("no LAN address published"));
  auto port = SplitHostPort(*published);
  if (!port) return Unexpected(port.error());
  auto c = DialLAN(Context(), {"127.0.0.1:" + port->second}, kLANDialTimeout);
  if (!c) return c;
  return Handshake(*c, s.key, kSession, false);
}

Result<ConnPtr> proveUDP(Session& s) {
  auto published = s.host_udp.RecvFor(5s);
  if (!published) return Unexpected(Error("no UDP address published"));
  auto host_addr = ResolveUDPAddr(*published);
  if (!host_addr) return Unexpected(host_addr.error());
  if (Error e = Punch(*s.viewer_udp->sock, *host_addr, 3s)) return Unexpected(e);
  auto q = DialQUIC(Context(), s.viewer_udp->sock, *host_addr);
  if (!q) return q;
  return Handshake(*q, s.key, kSession, false);
}

Result<ConnPtr> proveRelayUDP(Session& s) {
  // The host binds first; the viewer then binds and dials the relay.
  auto end = std::chrono::steady_clock::now() + 5s;
  auto hostBound = [&] {
    for (auto& b : s.udp_service->Bindings()) {
      if (b.role == kRelayRoleHost) return true;
    }
    return false;
  };
  while (!hostBound() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  if (!hostBound()) return Unexpected(Error("host never bound at the relay"));
  auto relay = RelayAddr(s.cfg.STUN);
  if (!relay) return Unexpected(relay.error());
  auto sock = ListenUDP("127.0.0.1:0");
  if (!sock) return Unexpected(sock.error());
  auto [bctx, bcancel] = WithTimeout(Context(), 4s);
  auto nonce = BindRelay(bctx, **sock, *relay, s.key, kSession, kRelayRoleViewer);
  bcancel();
  if (!nonce) return Unexpected(nonce.error());
  auto q = DialQUIC(Context(), *sock, *relay);
  if (!q) return q;
  return Handshake(*q, s.key, kSession, false);
}

struct PathCase {
  std::string_view kind;
  Result<ConnPtr> (*prove)(Session&);
  bool viewer_publishes_udp;
};

class OffersE2E : public ::testing::TestWithParam<PathCase> {};

TEST_P(OffersE2E, SessionMovesFromTheRelayToTheProvenPath) {
  const PathCase& pc = GetParam();
  Session s(pc.kind, pc.viewer_publishes_udp);
  ASSERT_TRUE(s.udp_service);
  if (pc.viewer_publishes_udp) {
    ASSERT_TRUE(s.viewer_udp.has_value());
  }

  // The viewer starts on the relay.
  auto relay_end = s.relay_ends.RecvFor(5s);
  ASSERT_TRUE(relay_end.has_value());
  auto mux = yamux::Client(*relay_end);
  ASSERT_TRUE(mux.has_value());
  auto stream = (*mux)->Open();
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(echoes(**stream, "on the relay"));
  EXPECT_EQ(s.paths.RecvFor(5s), std::optional<std::string>("relay"));

  // It proves the direct path with the hello.
  auto sealed = pc.prove(s);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();

  // Leaving the relay moves the session onto that path, which carries the session's streams.
  (void)(*stream)->Close();
  (void)(*mux)->Close();
  EXPECT_EQ(s.paths.RecvFor(5s), std::optional<std::string>(pc.kind));
  if (isRawStream(**sealed)) {
    EXPECT_TRUE(echoes(**sealed, "on the direct path"));
  } else {
    auto dm = yamux::Client(*sealed);
    ASSERT_TRUE(dm.has_value());
    auto ds = (*dm)->Open();
    ASSERT_TRUE(ds.has_value());
    EXPECT_TRUE(echoes(**ds, "on the direct path"));
    (void)(*dm)->Close();
  }
  (void)(*sealed)->Close();
}

INSTANTIATE_TEST_SUITE_P(Paths, OffersE2E,
                         ::testing::Values(PathCase{kPathLAN, proveLAN, false},
                                           PathCase{kPathUDP, proveUDP, true},
                                           PathCase{kPathRelayUDP, proveRelayUDP, false}),
                         [](const auto& info) {
                           std::string n(info.param.kind);
                           std::erase(n, '_');
                           return n;
                         });

}  // namespace
}  // namespace qel::peerpath
