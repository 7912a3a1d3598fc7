#include "tunnel/rdp.h"
#include "base/textwriter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "base/net.h"
#include "base/pipe.h"
#include "fixtures/flood.h"
#include "yamux/session.h"

namespace qel::tunnel {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred pred, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Both sides of one multiplexed tunnel: the gate's client session and the host's server one.
struct tunnelPair {
  std::shared_ptr<yamux::Session> client, server;
};
tunnelPair NewTunnel() {
  auto [a, b] = Pipe();
  tunnelPair t;
  t.client = *yamux::Client(a, RDPYamuxConfig());
  t.server = *yamux::Server(b, RDPYamuxConfig());
  return t;
}

// A stand-in for the local RDP service: each connection runs the handler on its own thread.
class fakeRDP {
 public:
  explicit fakeRDP(std::function<void(ConnPtr)> handler) : handler_(std::move(handler)) {
    ln_ = std::move(*ListenTCP("127.0.0.1:0"));
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        conns_.emplace_back([this, c = *c] { handler_(c); });
      }
    });
  }
  ~fakeRDP() {
    (void)ln_->Close();
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Address() const { return ln_->Address().address; }

 private:
  std::function<void(ConnPtr)> handler_;
  std::unique_ptr<Listener> ln_;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// A tunnel whose host side serves the RDP service at rdp, and the gate on its client side.
struct gatedTunnel {
  tunnelPair t = NewTunnel();
  std::future<Error> accept;
  std::shared_ptr<RDPGate> gate;
  std::uint16_t port = 0;
};
std::unique_ptr<gatedTunnel> GateOver(const Context& ctx, std::string rdp) {
  auto g = std::make_unique<gatedTunnel>();
  g->accept = std::async(std::launch::async, [ctx, server = g->t.server, rdp = std::move(rdp)] {
    return AcceptRDP(ctx, server, rdp);
  });
  auto l = ListenLocalRDP(ctx);
  EXPECT_TRUE(l) << l.error().Message();
  if (l) {
    std::tie(g->gate, g->port) = *l;
    g->gate->SetSession(g->t.client);
  }
  return g;
}

ConnPtr DialGate(std::uint16_t port) {
  auto c = DialTCP(Context(), "127.0.0.1:" + std::to_string(port), 5s);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// True when c reads end of stream (or an error) within 3 s and no data.
bool ReadsEnd(Conn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  Bytes b(16);
  auto n = c.Read(b);
  return !n && !IsTimeout(n.error());
}

Bytes Pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * seed + seed);
  return b;
}

TEST(RDPYamuxConfig, LongerWriteTimeoutOnly) {
  yamux::Config c = RDPYamuxConfig();
  yamux::Config d = yamux::DefaultConfig();
  EXPECT_EQ(c.connection_write_timeout, 240s);
  EXPECT_EQ(c.accept_backlog, 256);
  EXPECT_TRUE(c.enable_keep_alive);
  EXPECT_EQ(c.keep_alive_interval, 30s);
  EXPECT_EQ(c.max_stream_window_size, 256u * 1024);
  EXPECT_EQ(c.stream_open_timeout, 75s);
  EXPECT_EQ(c.stream_close_timeout, 300s);
  EXPECT_EQ(d.connection_write_timeout, 10s);
  EXPECT_TRUE(c.log_output);
}

TEST(RDPGate, ClientBeforeSessionIsDisconnected) {
  auto [ctx, cancel] = WithCancel(Context());
  auto g = ListenLocalRDP(ctx);
  ASSERT_TRUE(g);
  auto [gate, port] = *g;
  EXPECT_GT(port, 0);
  EXPECT_EQ(gate->Address().address, "127.0.0.1:" + std::to_string(port));
  auto c = DialGate(port);
  EXPECT_TRUE(ReadsEnd(*c));
  EXPECT_EQ(gate->Active(), 0);
  EXPECT_FALSE(gate->ConsumeLost());
  cancel();
}

TEST(RDPGate, TenMebibytesBothWaysAndCleanClose) {
  constexpr std::size_t kSize = 10 << 20;
  const Bytes up = Pattern(kSize, 7), down = Pattern(kSize, 11);
  std::promise<Bytes> service_got;
  fakeRDP rdp([&](ConnPtr c) {
    std::thread w([&, c] { (void)WriteAll(*c, down); });
    Bytes got(kSize);
    Error e = ReadFull(*c, got);
    w.join();
    EXPECT_FALSE(e) << e.Message();
    // The client's close reaches the service as end of stream.
    EXPECT_TRUE(ReadsEnd(*c));
    service_got.set_value(std::move(got));
    (void)c->Close();
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto g = GateOver(ctx, rdp.Address());
  auto& [t, accept, gate, port] = *g;

  auto c = DialGate(port);
  std::thread w([&] { (void)WriteAll(*c, up); });
  Bytes got(kSize);
  ASSERT_FALSE(ReadFull(*c, got));
  w.join();
  EXPECT_EQ(got, down);
  EXPECT_EQ(gate->Active(), 1);
  (void)c->Close();
  auto sg = service_got.get_future();
  ASSERT_EQ(sg.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sg.get(), up);
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 0; }));
  EXPECT_FALSE(gate->ConsumeLost());  // the session still runs: nothing was lost

  (void)t.client->Close();
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(accept.get());  // the accept error
  cancel();
}

TEST(RDPGate, ServiceCloseEndsTheClientConnection) {
  // The RDP service hangs up after a greeting: the client is not left half-open.
  fakeRDP rdp([](ConnPtr c) {
    (void)WriteString(*c, "bye");
    (void)c->Close();
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto g = GateOver(ctx, rdp.Address());
  auto& [t, accept, gate, port] = *g;
  auto c = DialGate(port);
  Bytes b(3);
  ASSERT_FALSE(ReadFull(*c, b));
  EXPECT_EQ(AsString(b), "bye");
  EXPECT_TRUE(ReadsEnd(*c));
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 0; }));
  cancel();
  (void)t.client->Close();
  accept.wait_for(5s);
}

TEST(RDPGate, NewSessionEndsOldBridgesAndCountsThemLost) {
  fakeRDP rdp([](ConnPtr c) {
    Bytes b(64);
    while (c->Read(b)) {
    }
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto t1 = NewTunnel(), t2 = NewTunnel();
  auto a1 = std::async(std::launch::async,
                       [&, ctx = ctx] { return AcceptRDP(ctx, t1.server, rdp.Address()); });
  auto a2 = std::async(std::launch::async,
                       [&, ctx = ctx] { return AcceptRDP(ctx, t2.server, rdp.Address()); });
  auto [gate, port] = *ListenLocalRDP(ctx);
  gate->SetSession(t1.client);
  gate->SetSession(t1.client);  // the same session: kept open
  EXPECT_FALSE(t1.client->IsClosed());
  auto c1 = DialGate(port), c2 = DialGate(port);
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 2; }));
  EXPECT_FALSE(gate->ConsumeLost());

  gate->SetSession(t2.client);
  EXPECT_TRUE(t1.client->IsClosed());
  EXPECT_TRUE(ReadsEnd(*c1));
  EXPECT_TRUE(ReadsEnd(*c2));
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 0; }));
  EXPECT_TRUE(gate->ConsumeLost());
  EXPECT_FALSE(gate->ConsumeLost());

  // New connections go over the new session.
  auto c3 = DialGate(port);
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 1; }));
  EXPECT_TRUE(Eventually([&] { return t2.server->NumStreams() == 1; }));
  // Lost while a connection is active: reset, but false.
  auto t3 = NewTunnel();
  gate->SetSession(t3.client);
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 0; }));
  auto c4 = DialGate(port);  // nobody accepts on t3: the bridge stays active
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 1; }));
  EXPECT_FALSE(gate->ConsumeLost());
  EXPECT_FALSE(gate->ConsumeLost());
  cancel();
  (void)c4->Close();
  (void)t1.client->Close();
  (void)t2.client->Close();
  a1.wait_for(5s);
  a2.wait_for(5s);
}

TEST(RDPGate, WaitQuiet) {
  fakeRDP rdp([](ConnPtr c) {
    Bytes b(64);
    while (c->Read(b)) {
    }
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto g = GateOver(ctx, rdp.Address());
  auto& [t, accept, gate, port] = *g;
  auto start = std::chrono::steady_clock::now();
  gate->WaitQuiet(ctx, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // nothing active: at once

  auto c = DialGate(port);
  ASSERT_TRUE(Eventually([&] { return gate->Active() == 1; }));
  start = std::chrono::steady_clock::now();
  gate->WaitQuiet(ctx, 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);

  // Returns when the connection ends.
  auto w = std::async(std::launch::async, [&] { gate->WaitQuiet(ctx, 10s); });
  (void)c->Close();
  EXPECT_EQ(w.wait_for(5s), std::future_status::ready);
  cancel();
  (void)t.client->Close();
  accept.wait_for(5s);
}

TEST(RDPGate, ContextEndClosesTheListener) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [gate, port] = *ListenLocalRDP(ctx);
  cancel();
  EXPECT_TRUE(Eventually(
      [&, port = port] { return !DialTCP(Context(), "127.0.0.1:" + std::to_string(port), 1s); }));
  gate->Close();  // a second close does nothing
}

// Floods of the gate's port from another process: one user takes half the host's streams at
// most, so the other user's RDP client still gets through.
TEST(RDPGate, FloodOfOneUserLeavesTheOtherItsStreams) {
  fakeRDP rdp([](ConnPtr c) {
    std::uint8_t b[64];
    for (;;) {
      auto n = c->Read(b);
      if (!n || WriteAll(*c, ByteView(b, *n))) break;
    }
    (void)c->Close();
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto g = GateOver(ctx, rdp.Address());
  auto& [t, accept, gate, port] = *g;
  auto own = [&, port = port] {
    auto c = DialTCP(Context(), "127.0.0.1:" + std::to_string(port), 2s);
    if (!c) return false;
    (void)(*c)->SetDeadline(RealClock().Now() + 2s);
    Bytes got(4);
    bool ok = !WriteString(**c, "ping") && !ReadFull(**c, got) && AsString(got) == "ping";
    (void)(*c)->Close();
    return ok;
  };
  const fixtures::FloodCase cases[] = {
      {.name = "another user",
       .mode = "silent",
       .count = 50,
       .user = fixtures::kOtherUser,
       .held = 8},
      {.name = "this user", .mode = "silent", .count = 50, .held = 8, .own_served = false},
  };
  for (const auto& c : cases) {
    auto r =
        fixtures::RunFlood(c, "tcp:127.0.0.1:" + std::to_string(port), own, fixtures::OwnFigures);
    if (!r && c.user) {
      std::cout << "left out " << c.name << ": " << r.error().Message() << "\n";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::cout << r->Report(c) << "\n";
    EXPECT_EQ(r->held, c.held) << c.name;
    EXPECT_EQ(r->own_served, c.own_served) << c.name;
    EXPECT_TRUE(Eventually([&] { return gate->Active() == 0; })) << c.name;
    EXPECT_TRUE(own()) << c.name;
    // The bridge of that request ends a little after its close; until it has, it holds one of
    // this user's slots, and the next case's flood would find one slot fewer.
    EXPECT_TRUE(Eventually([&] { return gate->Active() == 0; })) << c.name;
  }
  (void)t.client->Close();
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  cancel();
}

TEST(AcceptRDP, ServiceDownLogsEachStreamAndKeepsAccepting) {
  auto sink = std::make_shared<TextWriter>();
  Logger old = DefaultLogger();
  SetDefaultLogger(Logger(sink));
  // A port with nothing listening.
  auto ln = *ListenTCP("127.0.0.1:0");
  std::string addr = ln->Address().address;
  (void)ln->Close();

  auto [ctx, cancel] = WithCancel(Context());
  auto t = NewTunnel();
  auto accept =
      std::async(std::launch::async, [&, ctx = ctx] { return AcceptRDP(ctx, t.server, addr); });
  for (int i = 0; i < 2; ++i) {
    auto s = t.client->Open();
    ASSERT_TRUE(s);
    EXPECT_TRUE(ReadsEnd(**s));  // the stream is closed
  }
  EXPECT_EQ(accept.wait_for(0s), std::future_status::timeout);
  EXPECT_GE(sink->Count("local RDP dial failed"), 2);
  EXPECT_TRUE(sink->Has("addr=" + addr));
  (void)t.client->Close();
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  cancel();
  SetDefaultLogger(old);
}

TEST(AcceptRDP, StreamsPastTheLimitAreClosedAndLogged) {
  auto sink = std::make_shared<TextWriter>();
  Logger old = DefaultLogger();
  SetDefaultLogger(Logger(sink));
  // The service holds each connection until the client ends it.
  fakeRDP rdp([](ConnPtr c) {
    std::uint8_t b[64];
    while (c->Read(b)) {
    }
    (void)c->Close();
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto t = NewTunnel();
  auto accept = std::async(std::launch::async,
                           [&, ctx = ctx] { return AcceptRDP(ctx, t.server, rdp.Address(), 2); });
  std::vector<ConnPtr> held;
  for (int i = 0; i < 2; ++i) {
    auto s = t.client->Open();
    ASSERT_TRUE(s);
    ASSERT_FALSE(WriteString(**s, "x"));
    held.push_back(*s);
  }
  auto third = t.client->Open();
  ASSERT_TRUE(third);
  EXPECT_TRUE(ReadsEnd(**third));
  EXPECT_TRUE(Eventually([&] { return sink->Count("rdp stream refused") == 1; }));
  EXPECT_TRUE(sink->Has("limit=2 refused=1"));
  // A stream that ends makes room for the next.
  (void)held[0]->Close();
  ConnPtr next;
  ASSERT_TRUE(Eventually([&] {
    auto s = t.client->Open();
    if (!s) return false;
    (void)WriteString(**s, "x");
    (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    std::uint8_t b[1];
    auto n = (*s)->Read(b);
    if (!n && IsTimeout(n.error())) {  // still open: served
      next = *s;
      return true;
    }
    return false;
  }));
  (void)t.client->Close();
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  cancel();
  SetDefaultLogger(old);
}

}  // namespace
}  // namespace qel::tunnel
