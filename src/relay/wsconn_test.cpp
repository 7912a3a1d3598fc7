#include "relay/wsconn.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "base/sync.h"
#include "fixtures/http_server.h"
#include "peerpath/host.h"
#include "peerpath/path.h"
#include "yamux/session.h"

namespace qel::relay {
namespace {

using namespace std::chrono_literals;

// A websocket that hands out queued messages and records the read deadlines it is given.
class fakeSocket final : public netutil::WebSocket {
 public:
  Result<netutil::Message> ReadMessage() override {
    std::lock_guard lk(mu);
    ++reads;
    if (in.empty()) return Unexpected(ErrDeadlineExceeded);
    auto m = std::move(in.front());
    in.pop_front();
    return m;
  }
  Error WriteMessage(netutil::MessageType type, ByteView data) override {
    std::lock_guard lk(mu);
    out.push_back({type, Bytes(data.begin(), data.end())});
    return {};
  }
  Error WriteControl(netutil::MessageType, ByteView, TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu);
    deadlines.push_back(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  void SetPingHandler(ControlHandler) override {}
  void SetPongHandler(ControlHandler) override {}
  void SetCloseHandler(CloseHandler) override {}
  void SetReadLimit(std::size_t) override {}
  Error Close() override {
    closed = true;
    return {};
  }
  ConnPtr UnderlyingConn() const override { return nullptr; }
  std::string Subprotocol() const override { return ""; }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }

  std::mutex mu;
  std::deque<netutil::Message> in;
  std::vector<netutil::Message> out;
  std::vector<TimePoint> deadlines;
  int reads = 0;
  bool closed = false;
};

netutil::Message Msg(std::string_view s, netutil::MessageType t = netutil::MessageType::kBinary) {
  return {t, Bytes(s.begin(), s.end())};
}

TEST(WSConn, ReadsAcrossMessagesWithIdleLimitOnlyBetweenThem) {
  FakeClock clock;
  auto ws = std::make_shared<fakeSocket>();
  ws->in.push_back(Msg("hello world"));
  ws->in.push_back(Msg("", netutil::MessageType::kBinary));
  ws->in.push_back(Msg("text too", netutil::MessageType::kText));
  WSConn c(ws, clock);

  std::array<std::uint8_t, 4> buf{};
  auto n = c.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(AsString(ByteView(buf).first(*n)), "hell");
  ASSERT_EQ(ws->deadlines.size(), 1u);
  EXPECT_EQ(ws->deadlines[0], clock.Now() + 90s);
  clock.Advance(10s);
  // The rest of the message comes without a new read of the websocket or a new deadline.
  EXPECT_EQ(*c.Read(buf), 4u);
  EXPECT_EQ(*c.Read(buf), 3u);  // a read never spans two messages
  EXPECT_EQ(ws->reads, 1);
  EXPECT_EQ(ws->deadlines.size(), 1u);
  EXPECT_EQ(*c.Read(buf), 0u);  // the empty message
  EXPECT_EQ(ws->deadlines.back(), clock.Now() + 90s);
  EXPECT_EQ(*c.Read(buf), 4u);  // text messages are data too
  EXPECT_EQ(*c.Read(buf), 4u);
  // No message within the limit: the websocket's time-out is returned as it is.
  auto r = c.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
}

TEST(WSConn, DeadlinesAreIgnoredAndAddressesFixed) {
  FakeClock clock;
  auto ws = std::make_shared<fakeSocket>();
  ws->in.push_back(Msg("x"));
  WSConn c(ws, clock);
  EXPECT_FALSE(c.SetReadDeadline(clock.Now() - 1s));
  EXPECT_FALSE(c.SetWriteDeadline(clock.Now() - 1s));
  EXPECT_FALSE(c.SetDeadline(clock.Now() - 1s));
  EXPECT_TRUE(ws->deadlines.empty());
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(*c.Read(buf), 1u);
  for (Addr a : {c.LocalAddr(), c.RemoteAddr()}) {
    EXPECT_EQ(a.network, "tcp");
    EXPECT_EQ(a.String(), "ws");
  }
  ASSERT_TRUE(c.Write(AsBytes("one")));
  ASSERT_TRUE(c.Write(AsBytes("two")));
  const ByteView parts[] = {AsBytes("three"), AsBytes("four")};
  ASSERT_FALSE(c.WriteEach(parts));  // one message each
  ASSERT_EQ(ws->out.size(), 4u);
  EXPECT_EQ(ws->out[0].type, netutil::MessageType::kBinary);
  EXPECT_EQ(AsString(ws->out[1].data), "two");
  EXPECT_EQ(ws->out[3].type, netutil::MessageType::kBinary);
  EXPECT_EQ(AsString(ws->out[2].data), "three");
  EXPECT_EQ(AsString(ws->out[3].data), "four");
  (void)c.Close();
  EXPECT_TRUE(ws->closed);
}

// A real websocket pair on loopback: the server side wraps its websocket as well.
struct loopbackPair {
  std::unique_ptr<fixtures::HTTPServer> server;
  Chan<netutil::WebSocketPtr> accepted{4};
  Signal stop;
  std::shared_ptr<WSConn> client, served;

  void Open() {
    auto s = fixtures::HTTPServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    server->HandleWebSocket("/ws/tunnel/",
                            [this](const fixtures::ServerRequest&, netutil::WebSocketPtr ws) {
                              accepted.Send(ws);
                              stop.WaitFor(30s);
                            });
    netutil::Dialer d;
    d.handshake_timeout = 5s;
    auto r = d.Dial(Context(), server->WSURL() + "/ws/tunnel/s1/host");
    ASSERT_TRUE(r) << r.error().Message();
    client = std::make_shared<WSConn>(r->conn);
    auto ws = accepted.RecvFor(5s);
    ASSERT_TRUE(ws);
    served = std::make_shared<WSConn>(*ws);
  }
  ~loopbackPair() {
    stop.Close();
    if (client) (void)client->Close();
    if (served) (void)served->Close();
  }
};

TEST(WSConn, LargeMessageOverLoopbackInSevenReads) {
  loopbackPair p;
  ASSERT_NO_FATAL_FAILURE(p.Open());
  Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(p.served->Write(big));
  ASSERT_TRUE(p.served->Write(AsBytes("next")));
  Bytes buf(16384), got;
  std::vector<std::size_t> sizes;
  while (got.size() < big.size()) {
    auto n = p.client->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    sizes.push_back(*n);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));
  EXPECT_EQ(got, big);
  auto n = p.client->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(AsString(ByteView(buf).first(*n)), "next");
}

TEST(WSConn, SealedStreamOverLoopbackWebsocket) {
  loopbackPair p;
  ASSERT_NO_FATAL_FAILURE(p.Open());
  Bytes key(32, 0x11);
  auto vf = std::async(std::launch::async,
                       [&] { return peerpath::Handshake(p.client, key, "s1", false); });
  auto host = peerpath::Handshake(p.served, key, "s1", true);
  auto viewer = vf.get();
  ASSERT_TRUE(host) << host.error().Message();
  ASSERT_TRUE(viewer) << viewer.error().Message();
  Bytes data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  auto w = std::async(std::launch::async, [&] { return (*host)->Write(data); });
  Bytes got(data.size());
  ASSERT_FALSE(ReadFull(**viewer, got));
  ASSERT_TRUE(w.get());
  EXPECT_EQ(got, data);
}

TEST(WSConn, SealedHostSessionOverTheRelayWebsocket) {
  // The server plays the viewer: it seals its side of the websocket and opens a yamux stream;
  // the host side runs ServeHost with a relay dial of its own.
  auto s = fixtures::HTTPServer::Start();
  ASSERT_TRUE(s);
  Bytes key(32, 0x33);
  std::promise<std::string> echoed;
  Signal stop;
  (*s)->HandleWebSocket(
      "/ws/tunnel/", [&](const fixtures::ServerRequest& req, netutil::WebSocketPtr ws) {
        EXPECT_EQ(req.path, "/ws/tunnel/sess-ws/host");
        auto sealed = peerpath::Handshake(std::make_shared<WSConn>(ws), key, "sess-ws", false);
        if (!sealed) return echoed.set_value("hello failed: " + sealed.error().Message());
        auto mux = yamux::Client(*sealed);
        auto st = (*mux)->Open();
        if (!st) return echoed.set_value("open failed");
        (void)(*st)->Write(AsBytes("over the relay"));
        Bytes got(14);
        (void)ReadFull(**st, got);
        echoed.set_value(std::string(AsString(got)));
        stop.WaitFor(10s);
      });
  peerpath::HostConfig cfg;
  cfg.SessionID = "sess-ws";
  cfg.Key = key;
  cfg.Wrap = true;
  cfg.DialRelay = [&](const Context& ctx) -> Result<ConnPtr> {
    netutil::Dialer d;
    d.handshake_timeout = 5s;
    auto r = d.Dial(ctx, (*s)->WSURL() + "/ws/tunnel/sess-ws/host");
    if (!r) return Unexpected(r.error());
    return ConnPtr(std::make_shared<WSConn>(r->conn));
  };
  cfg.Run = [](const Context& ctx, peerpath::StreamAcceptorPtr acc) -> Error {
    auto st = acc->Accept();
    if (!st) return st.error();
    Bytes b(14);
    if (Error e = ReadFull(**st, b)) return e;
    if (Error e = WriteAll(**st, b)) return e;
    ctx.Wait();  // the path stays up until the session ends
    return ctx.Err();
  };
  auto [ctx, cancel] = WithCancel(Context());
  auto host =
      std::async(std::launch::async, [&, ctx = ctx] { return peerpath::ServeHost(ctx, cfg); });
  auto f = echoed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "over the relay");
  cancel();
  stop.Close();
  ASSERT_EQ(host.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(host.get(), ErrCanceled));
}

}  // namespace
}  // namespace qel::relay
