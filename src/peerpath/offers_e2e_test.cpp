// A whole host session on loopback: the relay (an in-memory pipe), the default offers against the
// local STUN responder, and a viewer that proves the punched QUIC path and leaves the relay.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/pipe.h"
#include "controlserver/udp.h"
#include "peerpath/host.h"
#include "peerpath/path.h"
#include "peerpath/quic.h"
#include "peerpath/stun.h"
#include "peerpath/udp.h"
#include "peerpath/udprelay.h"
#include "yamux/session.h"

namespace qel::peerpath {
namespace {

Error echoRun(const Context&, StreamAcceptorPtr acc) {
  std::vector<std::jthread> ts;
  for (;;) {
    auto s = acc->Accept();
    if (!s) break;
    ts.emplace_back([c = *s] {
      Bytes b(4096);
      for (;;) {
        auto n = c->Read(b);
        if (!n || *n == 0) break;
        if (!c->Write(ByteView(b).first(*n))) break;
      }
      c->Close();
    });
  }
  return {};
}

bool echoes(Conn& c, std::string_view msg) {
  if (!c.Write(AsBytes(msg))) return false;
  Bytes got(msg.size());
  c.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  if (ReadFull(c, got)) return false;
  return AsString(got) == msg;
}

TEST(OffersE2E, SessionMovesFromTheRelayToThePunchedPath) {
  Bytes key(32, 0x5A);
  controlserver::UDPService::Options o;
  o.label = std::string(relayLabel());
  auto stun = controlserver::UDPService::Start(o);
  ASSERT_TRUE(stun.has_value());

  auto viewer_udp = DiscoverUDP(Context(), (*stun)->Address(), "127.0.0.1:0");
  ASSERT_TRUE(viewer_udp.has_value());

  Chan<ConnPtr> relay_ends(4);
  Chan<std::string> paths(16);
  Chan<std::string> host_udp(16);
  HostConfig cfg;
  cfg.SessionID = "e2e-session";
  cfg.PeerID = "e2e-peer";
  cfg.Key = key;
  cfg.Direct = true;
  cfg.STUN = (*stun)->Address();
  cfg.LAN.address = "127.0.0.1:0";
  cfg.LAN.interfaces = [] {
    return Result<std::vector<platform::InterfaceAddrs>>(std::vector<platform::InterfaceAddrs>{});
  };
  cfg.UDPLocal = "127.0.0.1:0";
  cfg.DialRelay = [&](const Context&) -> Result<ConnPtr> {
    auto [a, b] = Pipe();
    relay_ends.Send(ConnPtr(b));
    return ConnPtr(a);
  };
  cfg.Run = echoRun;
  cfg.OnPath = [&](std::string kind) { paths.Send(std::move(kind)); };
  cfg.Publish = [&](std::vector<std::string>, std::string udp) {
    if (!udp.empty()) host_udp.Send(udp);
  };
  cfg.ViewerUDP = [&](const Context&) { return viewer_udp->reflexive; };

  auto [ctx, cancel] = WithCancel(Context());
  Error served;
  std::jthread host([&, ctx = ctx] { served = ServeHost(ctx, cfg); });

  // The viewer starts on the relay.
  auto relay_end = relay_ends.RecvFor(5s);
  ASSERT_TRUE(relay_end.has_value());
  auto mux = yamux::Client(*relay_end);
  ASSERT_TRUE(mux.has_value());
  auto s = (*mux)->Open();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(echoes(**s, "on the relay"));
  EXPECT_EQ(paths.RecvFor(5s), std::optional<std::string>("relay"));

  // It punches toward the host's published address and proves the QUIC path with the hello.
  auto published = host_udp.RecvFor(5s);
  ASSERT_TRUE(published.has_value());
  auto host_addr = ResolveUDPAddr(*published);
  ASSERT_TRUE(host_addr.has_value());
  ASSERT_FALSE(Punch(*viewer_udp->sock, *host_addr, 3s));
  auto q = DialQUIC(Context(), viewer_udp->sock, *host_addr);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  auto sealed = Handshake(*q, key, "e2e-session", false);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();

  // Leaving the relay moves the session onto the direct path.
  (*s)->Close();
  (*mux)->Close();
  EXPECT_EQ(paths.RecvFor(5s), std::optional<std::string>("udp"));
  EXPECT_TRUE(echoes(**sealed, "on the punched path"));

  (*sealed)->Close();
  cancel();
  host.join();
}

}  // namespace
}  // namespace qel::peerpath
