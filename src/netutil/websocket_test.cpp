#include "netutil/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "base/pipe.h"
#include "fixtures/certs.h"
#include "fixtures/http_server.h"
#include "fixtures/proxies.h"
#include "netutil/policy.h"

namespace qel::netutil {
namespace {

using namespace std::chrono_literals;
using fixtures::HTTPServer;
using fixtures::ServerRequest;

const fixtures::SelfSignedCert& Cert() {
  static const fixtures::SelfSignedCert cert = *fixtures::MakeSelfSignedCert();
  return cert;
}

std::unique_ptr<HTTPServer> EchoServer(bool tls) {
  HTTPServer::Options o;
  if (tls) o.tls = Cert();
  auto s = std::move(*HTTPServer::Start(o));
  s->HandleWebSocket("/echo", [](const ServerRequest&, WebSocketPtr ws) {
    for (;;) {
      auto m = ws->ReadMessage();
      if (!m) return;
      if (ws->WriteMessage(m->type, m->data)) return;
    }
  });
  return s;
}

Dialer TestDialer(Duration handshake = 5s, ProxyFunc proxy = nullptr) {
  Dialer d;
  d.handshake_timeout = handshake;
  d.tls = TLSClientConfig(true);
  d.proxy = std::move(proxy);
  return d;
}

ProxyFunc FixedProxy(const std::string& url) {
  URL u = *ParseURL(url);
  return [u](const URL&) { return Result<std::optional<URL>>(u); };
}

void ExpectEcho(WebSocket& ws) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::pair<MessageType, std::string> msgs[] = {{MessageType::kText, "привет"},
                                                {MessageType::kBinary, std::string("\0\1\2", 3)},
                                                {MessageType::kBinary, ""},
                                                {MessageType::kText, std::string(200, 'a')},
                                                {MessageType::kBinary, big}};
  for (const auto& [type, data] : msgs) {
    ASSERT_FALSE(ws.WriteMessage(type, AsBytes(data)));
    auto m = ws.ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, type);
    EXPECT_EQ(std::string(AsString(m->data)), data);
  }
}

TEST(WebSocket, EchoOverPlainAndTLS) {
  for (bool tls : {false, true}) {
    auto server = EchoServer(tls);
    auto r = TestDialer().Dial(Context(), server->WSURL() + "/echo");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 101);
    ExpectEcho(*r->conn);
    (void)r->conn->Close();
  }
}

TEST(WebSocket, HeadersReachTheServer) {
  auto server = EchoServer(false);
  Header h;
  h.Set("Authorization", "Bearer tok");
  auto r = TestDialer().Dial(Context(), server->URL() + "/echo?x=1", h);  // http: taken as ws
  ASSERT_TRUE(r) << r.error().Message();
  (void)r->conn->Close();
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/echo?x=1");
  EXPECT_EQ(reqs[0].header.Get("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header.Get("Sec-WebSocket-Version"), "13");
  Header dup;
  dup.Set("Upgrade", "websocket");
  EXPECT_FALSE(TestDialer().Dial(Context(), server->WSURL() + "/echo", dup));
}

TEST(WebSocket, OneReaderAndOneWriterAtOnceOverTLS) {
  constexpr int kCount = 300;
  HTTPServer::Options o;
  o.tls = Cert();
  auto server = std::move(*HTTPServer::Start(o));
  std::atomic<int> server_got{0};
  server->HandleWebSocket("/both", [&](const ServerRequest&, WebSocketPtr ws) {
    std::jthread writer([ws] {
      for (int i = 0; i < kCount; ++i) {
        std::string m = "s" + std::to_string(i) + std::string(i * 37 % 5000, 'x');
        if (ws->WriteMessage(MessageType::kBinary, AsBytes(m))) return;
      }
    });
    for (int i = 0; i < kCount; ++i) {
      auto m = ws->ReadMessage();
      if (!m) return;
      if (std::string(AsString(m->data)).rfind("c" + std::to_string(i), 0) == 0) ++server_got;
    }
    writer.join();
    auto rest = ws->ReadMessage();  // wait for the client to finish
  });
  auto r = TestDialer().Dial(Context(), server->WSURL() + "/both");
  ASSERT_TRUE(r) << r.error().Message();
  auto ws = r->conn;
  std::jthread writer([ws] {
    for (int i = 0; i < kCount; ++i) {
      std::string m = "c" + std::to_string(i) + std::string(i * 53 % 7000, 'y');
      if (ws->WriteMessage(MessageType::kBinary, AsBytes(m))) return;
    }
  });
  int got = 0;
  for (int i = 0; i < kCount; ++i) {
    auto m = ws->ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    std::string want = "s" + std::to_string(i) + std::string(i * 37 % 5000, 'x');
    if (std::string(AsString(m->data)) == want) ++got;
  }
  writer.join();
  EXPECT_EQ(got, kCount);
  (void)ws->WriteControl(MessageType::kClose, FormatCloseMessage(kCloseNormalClosure, ""),
                         RealClock().Now() + 1s);
  auto end = ws->ReadMessage();
  EXPECT_FALSE(end);
  (void)ws->Close();
  server->Stop();
  EXPECT_EQ(server_got.load(), kCount);
}

TEST(WebSocket, RefusedUpgradeCarriesTheAnswer) {
  auto server = EchoServer(false);
  server->Handle("/denied", [](const ServerRequest&) {
    fixtures::ServerResponse r;
    r.status = 403;
    r.body = "forbidden: bad token";
    return r;
  });
  auto r = TestDialer().Dial(Context(), server->WSURL() + "/denied");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "websocket: bad handshake");
  auto* hs = As<HandshakeError>(r.error());
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->Status(), 403);
  EXPECT_EQ(hs->Body(), "forbidden: bad token");
  EXPECT_FALSE(IsTransportError(r.error()));
}

TEST(WebSocket, HandshakeTimeOutBoundsConnectTLSAndUpgrade) {
  auto silent = *fixtures::SilentServer::Start();
  for (std::string scheme : {"ws", "wss"}) {
    auto start = RealClock().Now();
    auto r = TestDialer(300ms).Dial(Context(), silent->URL(scheme) + "/ws");
    auto took = RealClock().Now() - start;
    ASSERT_FALSE(r) << scheme;
    EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
    EXPECT_TRUE(IsTransportError(r.error()));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(WebSocket, CertificateCheckedWithoutInsecureMode) {
  auto server = EchoServer(true);
  Dialer strict = AgentDialer(false, 5s);
  auto r = strict.Dial(Context(), server->WSURL() + "/echo");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(IsTransportError(r.error()));
  auto ok = AgentDialer(true, 5s).Dial(Context(), server->WSURL() + "/echo");
  ASSERT_TRUE(ok) << ok.error().Message();
  (void)ok->conn->Close();
}

TEST(WebSocket, ThroughConnectAndSocksProxies) {
  for (bool tls : {false, true}) {
    auto server = EchoServer(tls);
    auto proxy = *fixtures::HTTPProxy::Start();
    auto r = TestDialer(5s, FixedProxy(proxy->URL())).Dial(Context(), server->WSURL() + "/echo");
    ASSERT_TRUE(r) << r.error().Message();
    ExpectEcho(*r->conn);
    (void)r->conn->Close();
    EXPECT_EQ(proxy->Requests(), std::vector<std::string>{"CONNECT " + server->Address()});

    auto socks = *fixtures::Socks5Proxy::Start();
    auto s = TestDialer(5s, FixedProxy(socks->URL())).Dial(Context(), server->WSURL() + "/echo");
    ASSERT_TRUE(s) << s.error().Message();
    ExpectEcho(*s->conn);
    (void)s->conn->Close();
  }
}

TEST(WebSocket, CloseFramePingsAndPongs) {
  HTTPServer::Options o;
  auto server = std::move(*HTTPServer::Start(o));
  Signal pong_seen, handler_done;
  std::string pong_payload;
  Error server_end;
  server->HandleWebSocket("/ctl", [&](const ServerRequest&, WebSocketPtr ws) {
    ws->SetPongHandler([&](std::string_view p) {
      pong_payload = std::string(p);
      pong_seen.Close();
      return Error();
    });
    (void)ws->WriteControl(MessageType::kPing, AsBytes(std::string_view("abc")),
                           RealClock().Now() + 1s);
    auto m = ws->ReadMessage();  // the pong arrives, then the client's message
    if (!m) return;
    (void)ws->WriteControl(MessageType::kClose, FormatCloseMessage(kCloseNormalClosure, "bye"),
                           RealClock().Now() + 1s);
    auto after = ws->ReadMessage();  // the client's echoed close frame
    server_end = after ? Error() : after.error();
    handler_done.Close();
  });
  auto r = TestDialer().Dial(Context(), server->WSURL() + "/ctl");
  ASSERT_TRUE(r) << r.error().Message();
  auto ws = r->conn;
  std::jthread reader_kick([ws] { (void)ws->WriteMessage(MessageType::kText, AsBytes("go")); });
  auto m = ws->ReadMessage();
  ASSERT_FALSE(m);
  auto* ce = As<CloseError>(m.error());
  ASSERT_NE(ce, nullptr) << m.error().Message();
  EXPECT_EQ(ce->Code(), kCloseNormalClosure);
  EXPECT_EQ(ce->Text(), "bye");
  EXPECT_EQ(m.error().Message(), "websocket: close 1000 (normal): bye");
  EXPECT_TRUE(pong_seen.WaitFor(5s));
  EXPECT_EQ(pong_payload, "abc");
  EXPECT_TRUE(handler_done.WaitFor(5s));
  server->Stop();
  auto* sce = As<CloseError>(server_end);
  ASSERT_NE(sce, nullptr) << server_end.Message();
  EXPECT_EQ(sce->Code(), kCloseNormalClosure);
  (void)ws->Close();
}

TEST(WebSocket, ReadDeadline) {
  auto server = EchoServer(false);
  auto r = TestDialer().Dial(Context(), server->WSURL() + "/echo");
  ASSERT_TRUE(r);
  (void)r->conn->SetReadDeadline(RealClock().Now() + 100ms);
  auto m = r->conn->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(IsTimeout(m.error()));
  (void)r->conn->Close();
}

// A connection that keeps what each write gave it.
class writeRecorder final : public Conn {
 public:
  Result<std::size_t> Read(MutableByteView) override { return Unexpected(ErrEOF); }
  Result<std::size_t> Write(ByteView b) override {
    writes.emplace_back(b.begin(), b.end());
    return b.size();
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::vector<Bytes> writes;
};

struct sentFrame {
  std::uint8_t b0 = 0, len_byte = 0;
  std::array<std::uint8_t, 4> key{};
  Bytes payload;  // unmasked
};

// The frames in bytes written by a websocket (lengths below 64 KiB).
std::vector<sentFrame> ParseFrames(ByteView b) {
  std::vector<sentFrame> out;
  std::size_t i = 0;
  while (i + 2 <= b.size()) {
    sentFrame f;
    f.b0 = b[i];
    f.len_byte = b[i + 1];
    std::size_t n = f.len_byte & 0x7f;
    i += 2;
    if (n == 126) {
      n = (std::size_t{b[i]} << 8) | b[i + 1];
      i += 2;
    }
    const bool masked = f.len_byte & 0x80;
    if (masked) {
      std::copy_n(b.begin() + i, 4, f.key.begin());
      i += 4;
    }
    EXPECT_LE(i + n, b.size());
    if (i + n > b.size()) break;
    for (std::size_t k = 0; k < n; ++k) f.payload.push_back(b[i + k] ^ (masked ? f.key[k & 3] : 0));
    i += n;
    out.push_back(std::move(f));
  }
  EXPECT_EQ(i, b.size());
  return out;
}

TEST(WebSocket, MessagesSentTogetherAreTheirOwnFramesInOneWrite) {
  const Bytes small(4, 0x11), large(300, 0x22), none;
  const ByteView parts[] = {small, large, none};
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "client");
    auto together = std::make_shared<writeRecorder>();
    auto apart = std::make_shared<writeRecorder>();
    auto ws1 = NewWebSocket(together, server);
    auto ws2 = NewWebSocket(apart, server);
    std::set<std::array<std::uint8_t, 4>> keys;
    constexpr int kRounds = 30;  // more keys than one block of the random generator's output
    for (int r = 0; r < kRounds; ++r) {
      ASSERT_FALSE(ws1->WriteMessages(MessageType::kBinary, parts));
      for (ByteView d : parts) ASSERT_FALSE(ws2->WriteMessage(MessageType::kBinary, d));
    }
    ASSERT_EQ(together->writes.size(), std::size_t{kRounds});
    ASSERT_EQ(apart->writes.size(), 3u * kRounds);
    for (int r = 0; r < kRounds; ++r) {
      auto got = ParseFrames(together->writes[r]);
      ASSERT_EQ(got.size(), 3u);
      for (int k = 0; k < 3; ++k) {
        auto want = ParseFrames(apart->writes[3 * r + k]);
        ASSERT_EQ(want.size(), 1u);
        EXPECT_EQ(got[k].b0, 0x82);
        EXPECT_EQ(got[k].b0, want[0].b0);
        EXPECT_EQ(got[k].len_byte, want[0].len_byte);
        EXPECT_EQ(got[k].payload, Bytes(parts[k].begin(), parts[k].end()));
        EXPECT_EQ(got[k].payload, want[0].payload);
        if (!server) keys.insert(got[k].key);
      }
    }
    // A client's mask keys are fresh random ones, frame after frame.
    if (!server) {
      EXPECT_EQ(keys.size(), 3u * kRounds);
    }
  }
}

// Frames written by hand into one end of a pipe, read by a client websocket on the other.
class Framing : public ::testing::Test {
 protected:
  Framing() {
    auto [a, b] = Pipe();
    ws_ = NewWebSocket(a, false);
    peer_ = b;
  }
  ~Framing() override {
    (void)ws_->Close();
    (void)peer_->Close();
  }
  void Send(Bytes frame) { ASSERT_FALSE(WriteAll(*peer_, frame)); }
  static Bytes Frame(std::uint8_t b0, std::string_view payload, bool masked = false) {
    Bytes f = {b0, static_cast<std::uint8_t>((masked ? 0x80 : 0) | payload.size())};
    std::uint8_t key[4] = {1, 2, 3, 4};
    if (masked) f.insert(f.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      f.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
    }
    return f;
  }
  WebSocketPtr ws_;
  std::shared_ptr<PipeConn> peer_;
};

TEST_F(Framing, FragmentsWithAPingInBetween) {
  std::string ping_payload;
  ws_->SetPingHandler([&](std::string_view p) {
    ping_payload = std::string(p);
    return Error();
  });
  std::jthread writer([this] {
    Bytes all;
    for (const Bytes& f : {Frame(0x01, "Hel"), Frame(0x89, "pp"), Frame(0x80, "lo")}) {
      all.insert(all.end(), f.begin(), f.end());
    }
    (void)WriteAll(*peer_, all);
  });
  auto m = ws_->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(std::string(AsString(m->data)), "Hello");
  EXPECT_EQ(ping_payload, "pp");
}

TEST_F(Framing, ProtocolViolationsFailTheRead) {
  struct Case {
    Bytes frame;
    std::string error;
  } cases[] = {
      {Frame(0x82, "x", true), "websocket: frame from server is masked"},
      {Frame(0xC2, "x"), "websocket: unexpected reserved bits"},
      {Frame(0x80, "x"), "websocket: continuation after FIN"},
      {Frame(0x83, "x"), "websocket: unknown opcode 3"},
      {Frame(0x09, "x"), "websocket: invalid control frame"},
  };
  for (const auto& c : cases) {
    auto [a, b] = Pipe();
    auto ws = NewWebSocket(a, false);
    std::jthread drain([b = b] {
      std::uint8_t buf[256];
      while (b->Read(MutableByteView(buf, sizeof buf))) {
      }
    });
    ASSERT_FALSE(WriteAll(*b, c.frame));
    auto m = ws->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
    // A failed read stays failed.
    EXPECT_EQ(ws->ReadMessage().error().Message(), c.error);
    (void)ws->Close();
    (void)b->Close();
  }
}

TEST_F(Framing, ReadLimit) {
  ws_->SetReadLimit(4);
  std::jthread drain([this] {
    std::uint8_t buf[256];
    while (peer_->Read(MutableByteView(buf, sizeof buf))) {
    }
  });
  Send(Frame(0x82, "12345"));
  auto m = ws_->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket: read limit exceeded");
  (void)peer_->Close();  // ends the drain
}

// A frame header from the server (unmasked) claiming len payload bytes.
Bytes FrameHeader(std::uint8_t b0, std::uint64_t len) {
  Bytes h = {b0};
  if (len < 126) {
    h.push_back(static_cast<std::uint8_t>(len));
  } else if (len <= 0xFFFF) {
    h.insert(h.end(), {126, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  return h;
}

// The code of the first close frame the client wrote into peer (0: none), reading what is
// buffered until the client's end is closed.
int ClientCloseCode(PipeConn& peer) {
  Bytes got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = peer.Read(MutableByteView(buf, sizeof buf));
    if (!n || *n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  for (std::size_t at = 0; at + 6 <= got.size();) {
    std::size_t len = got[at + 1] & 0x7F;  // client control frames: short, masked
    const std::uint8_t* key = &got[at + 2];
    if ((got[at] & 0x0F) == 8 && len >= 2 && at + 6 + len <= got.size()) {
      return ((got[at + 6] ^ key[0]) << 8) | (got[at + 7] ^ key[1]);
    }
    at += 6 + len;
  }
  return 0;
}

// Hostile frames: lengths the peer never sends, and messages that never end. The reader's memory
// follows the bytes that arrive; a message over the limit ends the read with close code 1009.
TEST(WebSocketLimits, HostileFrames) {
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::string name;
    std::size_t limit;
    std::uint64_t claimed;  // the first frame's length
    bool fin;
    std::size_t sent;  // payload bytes that follow (continuation frames when not fin)
    std::string error;
    int close_code;
  } cases[] = {
      {"2^40 claimed, limit", kLimit, 1ull << 40, true, 16, "websocket: read limit exceeded", 1009},
      {"2^63-1 claimed, limit", kLimit, (1ull << 63) - 1, true, 16,
       "websocket: read limit exceeded", 1009},
      {"2^32 claimed, limit", kLimit, 1ull << 32, true, 16, "websocket: read limit exceeded", 1009},
      {"limit+1 in one frame", kLimit, kLimit + 1, true, 0, "websocket: read limit exceeded", 1009},
      {"endless fragments", kLimit, 4096, false, 64u << 20, "websocket: read limit exceeded", 1009},
      {"2^40 claimed, no limit", 0, 1ull << 40, true, 16, ErrUnexpectedEOF.Message(), 0},
      {"2^63-1 claimed, no limit", 0, (1ull << 63) - 1, true, 16, ErrUnexpectedEOF.Message(), 0},
      {"2^32 claimed, no limit", 0, 1ull << 32, true, 16, ErrUnexpectedEOF.Message(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pipe({.buffer_limit = 256 * 1024});
    auto ws = NewWebSocket(a, false);
    ws->SetReadLimit(c.limit);
    std::jthread writer([peer = b, &c] {
      if (WriteAll(*peer, FrameHeader(c.fin ? 0x82 : 0x02, c.claimed))) return;
      Bytes chunk(c.fin ? c.sent : 4096, 'x');
      if (c.fin) {
        if (WriteAll(*peer, chunk)) return;
        (void)peer->CloseWrite();
        return;
      }
      (void)WriteAll(*peer, chunk);
      for (std::size_t sent = 0; sent < c.sent; sent += chunk.size()) {
        Bytes cont = FrameHeader(0x00, chunk.size());
        cont.insert(cont.end(), chunk.begin(), chunk.end());
        if (WriteAll(*peer, cont)) return;
      }
    });
    auto m = ws->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
    (void)ws->Close();
    EXPECT_EQ(ClientCloseCode(*b), c.close_code);
    (void)b->Close();
  }
}

TEST(WebSocketLimits, MessageOfExactlyTheLimitIsRead) {
  auto [a, b] = Pipe();
  auto ws = NewWebSocket(a, false);
  ws->SetReadLimit(100000);
  Bytes frames = FrameHeader(0x02, 60000);
  frames.resize(frames.size() + 60000, 'a');
  Bytes last = FrameHeader(0x80, 40000);
  frames.insert(frames.end(), last.begin(), last.end());
  frames.resize(frames.size() + 40000, 'b');
  ASSERT_FALSE(WriteAll(*b, frames));
  auto m = ws->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data.size(), 100000u);
  EXPECT_EQ(m->data[59999], 'a');
  EXPECT_EQ(m->data[60000], 'b');
  (void)ws->Close();
  (void)b->Close();
}

TEST_F(Framing, ClientFramesAreMasked) {
  std::jthread writer([this] { (void)ws_->WriteMessage(MessageType::kBinary, AsBytes("hello")); });
  std::uint8_t buf[11];
  ASSERT_FALSE(ReadFull(*peer_, buf));
  EXPECT_EQ(buf[0], 0x82);
  EXPECT_EQ(buf[1], 0x80 | 5);
  std::string unmasked;
  for (int i = 0; i < 5; ++i) unmasked += static_cast<char>(buf[6 + i] ^ buf[2 + i % 4]);
  EXPECT_EQ(unmasked, "hello");
}

TEST_F(Framing, LostConnectionAtAFrameBoundaryIsAnAbnormalClose) {
  (void)peer_->Close();
  auto m = ws_->ReadMessage();
  ASSERT_FALSE(m);
  auto* ce = As<CloseError>(m.error());
  ASSERT_NE(ce, nullptr) << m.error().Message();
  EXPECT_EQ(ce->Code(), kCloseAbnormalClosure);
}

}  // namespace
}  // namespace qel::netutil
