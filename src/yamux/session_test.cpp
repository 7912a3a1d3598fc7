#include "yamux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "yamux/wire_testutil.h"

namespace qel::yamux {
namespace {

using testing::Frame;
using testing::H;
using testing::Hex;
using testing::MakeWire;
using testing::Pattern;
using testing::TestConfig;
using testing::Wire;

constexpr std::uint32_t kWindow = kInitialStreamWindow;

std::shared_ptr<Stream> Open(Wire& w) {
  auto s = w.session->OpenStream();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nullptr;
}

// A stream the raw peer opened and the session accepted (the ACK already read).
std::shared_ptr<Stream> AcceptFromPeer(Wire& w, std::uint32_t id) {
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagSYN, id, 0));
  auto s = w.session->AcceptStream();
  EXPECT_TRUE(s.has_value());
  Frame ack = w.peer->Next();
  EXPECT_TRUE(ack.ok && ack.h.Has(kFlagACK) && ack.h.stream_id == id);
  return s ? *s : nullptr;
}

std::string ReadString(Stream& s, std::size_t n) {
  Bytes b(n);
  if (Error e = ReadFull(s, b)) return "error: " + e.Message();
  return std::string(AsString(b));
}

TEST(Wire, OpenWriteAndHalfCloseGoldenBytes) {
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client" : "server");
    Wire w = MakeWire(client, TestConfig());
    auto s = Open(w);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->StreamID(), client ? 1u : 2u);
    EXPECT_EQ(w.peer->NextHex(), client ? "000100010000000100000000" : "000100010000000200000000");
    ASSERT_TRUE(s->Write(AsBytes("hello")).has_value());
    EXPECT_EQ(w.peer->NextHex(),
              std::string(client ? "000000000000000100000005" : "000000000000000200000005") +
                  Hex(AsBytes("hello")));
    EXPECT_FALSE(s->CloseWrite());
    EXPECT_EQ(w.peer->NextHex(), client ? "000100040000000100000000" : "000100040000000200000000");
    auto s2 = Open(w);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->StreamID(), client ? 3u : 4u);
    EXPECT_EQ(s->State(), StreamState::kLocalClose);
  }
}

TEST(Wire, AcceptAcknowledgesAndDeliversData) {
  Wire w = MakeWire(false, TestConfig());
  w.peer->SendRaw(Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0});
  auto s = w.session->AcceptStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->StreamID(), 1u);
  EXPECT_EQ(w.peer->NextHex(), "000100020000000100000000");
  w.peer->Send(H(MsgType::kData, kFlagFIN, 1, 3), AsBytes("abc"));
  EXPECT_EQ(ReadString(**s, 3), "abc");
  Bytes b(8);
  auto n = (*s)->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrEOF));
  EXPECT_EQ((*s)->State(), StreamState::kRemoteClose);

  // A SYN may also come on a data frame with a body.
  w.peer->Send(H(MsgType::kData, kFlagSYN, 3, 2), AsBytes("hi"));
  auto s3 = w.session->AcceptStream();
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(ReadString(**s3, 2), "hi");
}

TEST(Wire, AnswersPingsWithTheSameValue) {
  Wire w = MakeWire(true, TestConfig());
  w.peer->SendRaw(Bytes{0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 42});
  EXPECT_EQ(w.peer->NextHex(), "00020002000000000000002a");
}

TEST(Wire, PingMeasuresTheRoundTrip) {
  Wire w = MakeWire(true, TestConfig());
  auto rtt = std::async(std::launch::async, [&] { return w.session->Ping(); });
  Frame f = w.peer->Next();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.h.type, MsgType::kPing);
  EXPECT_EQ(f.h.flags, kFlagSYN);
  w.peer->Send(H(MsgType::kPing, kFlagACK, 0, f.h.length));
  auto r = rtt.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_GE(*r, Duration::zero());
}

TEST(Wire, CloseSendsGoAwayThenClosesTheConnection) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Open(w);
  ASSERT_TRUE(s);
  EXPECT_TRUE(w.peer->Next().ok);  // SYN
  EXPECT_FALSE(w.session->Close());
  EXPECT_EQ(w.peer->NextHex(), "000300000000000000000000");
  EXPECT_TRUE(w.peer->SeesEnd());
  EXPECT_TRUE(w.session->IsClosed());
  EXPECT_TRUE(w.session->CloseSignal().IsClosed());
  EXPECT_TRUE(Is(w.session->Err(), ErrSessionShutdown));
  EXPECT_TRUE(Is(w.session->OpenStream().error(), ErrSessionShutdown));
  EXPECT_TRUE(Is(s->Write(AsBytes("x")).error(), ErrSessionShutdown));
  EXPECT_FALSE(w.session->Close());  // a second close is harmless
}

TEST(Wire, LargerWindowIsGrantedAtOpenAndAccept) {
  Config c = TestConfig();
  c.max_stream_window_size = 1 << 20;
  Wire w = MakeWire(true, c);
  ASSERT_TRUE(Open(w));
  EXPECT_EQ(w.peer->NextHex(), "0001000100000001000c0000");
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagSYN, 2, 0));
  ASSERT_TRUE(w.session->AcceptStream().has_value());
  EXPECT_EQ(w.peer->NextHex(), "0001000200000002000c0000");
  // The peer may now send the whole larger window.
  Bytes big = Pattern(1 << 20, 1);
  w.peer->Send(H(MsgType::kData, 0, 1, static_cast<std::uint32_t>(big.size())), big);
  EXPECT_TRUE(w.peer->Sync().empty());
  EXPECT_FALSE(w.session->IsClosed());
}

TEST(Wire, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    Error want;
    bool go_away;  // a GoAway with the protocol-error code goes out first
  };
  auto frame = [](Header h, Bytes body = {}) {
    auto b = EncodeHeader(h);
    Bytes all(b.begin(), b.end());
    all.insert(all.end(), body.begin(), body.end());
    return all;
  };
  Bytes over(kWindow + 1);
  const Case cases[] = {
      {"version 1", {Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, ErrInvalidVersion, false},
      {"type 9", {Bytes{0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, ErrInvalidMsgType, false},
      {"duplicate SYN",
       {frame(H(MsgType::kWindowUpdate, kFlagSYN, 1, 0)),
        frame(H(MsgType::kWindowUpdate, kFlagSYN, 1, 0))},
       ErrDuplicateStream,
       true},
      {"SYN with our parity",
       {frame(H(MsgType::kWindowUpdate, kFlagSYN, 2, 0))},
       ErrInvalidStreamID,
       true},
      {"SYN for stream 0",
       {frame(H(MsgType::kWindowUpdate, kFlagSYN, 0, 0))},
       ErrInvalidStreamID,
       true},
      {"window exceeded",
       {frame(H(MsgType::kWindowUpdate, kFlagSYN, 1, 0)),
        frame(H(MsgType::kData, 0, 1, kWindow + 1), over)},
       ErrRecvWindowExceeded,
       true},
      {"second FIN",
       {frame(H(MsgType::kWindowUpdate, kFlagSYN | kFlagFIN, 1, 0)),
        frame(H(MsgType::kWindowUpdate, kFlagFIN, 1, 0))},
       ErrUnexpectedFlag,
       true},
      {"go away: protocol error",
       {frame(H(MsgType::kGoAway, 0, 0, kGoAwayProtoErr))},
       ErrProtocol,
       false},
      {"go away: internal error",
       {frame(H(MsgType::kGoAway, 0, 0, kGoAwayInternalErr))},
       ErrRemoteInternal,
       false},
      {"go away: unknown code", {frame(H(MsgType::kGoAway, 0, 0, 7))}, ErrUnexpectedGoAway, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Wire w = MakeWire(false, TestConfig());
    for (const auto& f : tc.frames) w.peer->SendRaw(f);
    ASSERT_TRUE(w.session->CloseSignal().WaitFor(5s));
    EXPECT_TRUE(Is(w.session->Err(), tc.want)) << w.session->Err().Message();
    bool saw_go_away = false;
    for (int i = 0; i < 10; ++i) {
      Frame f = w.peer->Next();
      if (!f.ok) break;
      if (f.h.type == MsgType::kGoAway && f.h.length == kGoAwayProtoErr) saw_go_away = true;
    }
    EXPECT_EQ(saw_go_away, tc.go_away);
    EXPECT_TRUE(Is(w.session->AcceptStream().error(), ErrSessionShutdown));
  }
}

TEST(Wire, RemoteGoAwayRefusesNewStreamsButKeepsOldOnes) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Open(w);
  ASSERT_TRUE(s);
  EXPECT_TRUE(w.peer->Next().ok);
  w.peer->Send(H(MsgType::kGoAway, 0, 0, kGoAwayNormal));
  w.peer->Sync();
  auto s2 = w.session->OpenStream();
  ASSERT_FALSE(s2.has_value());
  EXPECT_TRUE(Is(s2.error(), ErrRemoteGoAway));
  w.peer->Send(H(MsgType::kData, kFlagACK, 1, 2), AsBytes("ok"));
  EXPECT_EQ(ReadString(*s, 2), "ok");
  EXPECT_FALSE(w.session->IsClosed());
}

TEST(Wire, AfterGoAwayNewStreamsAreReset) {
  Wire w = MakeWire(false, TestConfig());
  EXPECT_FALSE(w.session->GoAway());
  EXPECT_EQ(w.peer->NextHex(), "000300000000000000000000");
  w.peer->Send(H(MsgType::kData, kFlagSYN, 1, 3), AsBytes("abc"));
  EXPECT_EQ(w.peer->NextHex(), "000100080000000100000000");
  EXPECT_EQ(w.session->NumStreams(), 0);
  EXPECT_TRUE(w.peer->Sync().empty());
}

TEST(Wire, AcceptBacklogOverflowResetsTheStream) {
  Config c = TestConfig();
  c.accept_backlog = 2;
  Wire w = MakeWire(false, c);
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagSYN, 1, 0));
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagSYN, 3, 0));
  w.peer->Send(H(MsgType::kData, kFlagSYN, 5, 3), AsBytes("xyz"));
  EXPECT_EQ(w.peer->NextHex(), "000100080000000500000000");
  EXPECT_TRUE(w.log->Contains("[WARN] yamux: backlog exceeded, forcing connection reset"));
  EXPECT_EQ(w.session->NumStreams(), 2);
  // The reset stream's body was skipped: the next frame is read correctly.
  w.peer->Send(H(MsgType::kData, 0, 1, 2), AsBytes("ok"));
  auto s1 = w.session->AcceptStream();
  auto s3 = w.session->AcceptStream();
  ASSERT_TRUE(s1.has_value() && s3.has_value());
  EXPECT_EQ((*s1)->StreamID(), 1u);
  EXPECT_EQ((*s3)->StreamID(), 3u);
  EXPECT_EQ(ReadString(**s1, 2), "ok");
  // Room again: a new stream is queued.
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagSYN, 7, 0));
  auto s7 = w.session->AcceptStream();
  ASSERT_TRUE(s7.has_value());
  EXPECT_EQ((*s7)->StreamID(), 7u);
}

TEST(Wire, DataForUnknownStreamIsSkipped) {
  Wire w = MakeWire(false, TestConfig());
  w.peer->Send(H(MsgType::kData, 0, 9, 100), Bytes(100, 7));
  w.peer->Send(H(MsgType::kData, kFlagSYN, 1, 2), AsBytes("ok"));
  auto s = w.session->AcceptStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ReadString(**s, 2), "ok");
  EXPECT_TRUE(w.log->Contains("[WARN] yamux: Discarding data for stream: 9"));
}

TEST(FlowControl, SlowReaderGrantsOnceHalfTheWindowIsRead) {
  Wire w = MakeWire(false, TestConfig());
  auto s = AcceptFromPeer(w, 1);
  ASSERT_TRUE(s);
  Bytes data = Pattern(kWindow, 3);
  for (std::size_t off = 0; off < data.size(); off += 64 * 1024) {
    w.peer->Send(H(MsgType::kData, 0, 1, 64 * 1024), ByteView(data).subspan(off, 64 * 1024));
  }
  Bytes got;
  Bytes chunk(1024);
  for (int i = 0; i < 127; ++i) {
    ASSERT_FALSE(ReadFull(*s, chunk));
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(w.peer->Sync().empty()) << "no update before half the window is read";
  ASSERT_FALSE(ReadFull(*s, chunk));
  got.insert(got.end(), chunk.begin(), chunk.end());
  auto frames = w.peer->Sync();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h, H(MsgType::kWindowUpdate, 0, 1, 128 * 1024));
  // The peer may now send 128 KiB more than the first window, and no more.
  Bytes more = Pattern(128 * 1024, 4);
  w.peer->Send(H(MsgType::kData, 0, 1, 128 * 1024), more);
  Bytes rest(kWindow);
  ASSERT_FALSE(ReadFull(*s, rest));
  got.insert(got.end(), rest.begin(), rest.end());
  Bytes want = data;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(w.session->IsClosed());
}

// The receive buffer is a ring that grows while data is buffered: bytes that wrapped around its
// end, or that start past its beginning, come out in order after it grew.
TEST(FlowControl, ReceiveBufferKeepsTheByteOrderWhenItGrows) {
  struct Case {
    const char* name;
    std::size_t first, read, second, third;  // frames sent, and bytes read after the first
  };
  const Case cases[] = {
      // 40000 buffered, 30000 read; the second frame wraps to the start, the third grows the ring.
      {"wrapped", 40000, 30000, 25000, 20000},
      // 20000 buffered, 15000 read; the second frame grows the ring with data past its start.
      {"offset", 20000, 15000, 30000, 0},
  };
  for (const Case& c : cases) {
    Wire w = MakeWire(false, TestConfig());
    auto s = AcceptFromPeer(w, 1);
    ASSERT_TRUE(s) << c.name;
    Bytes sent;
    auto send = [&](std::size_t n, std::uint8_t seed) {
      if (n == 0) return;
      Bytes b = Pattern(n, seed);
      w.peer->Send(H(MsgType::kData, 0, 1, static_cast<std::uint32_t>(n)), b);
      sent.insert(sent.end(), b.begin(), b.end());
      w.peer->Sync();  // buffered before the next step
    };
    send(c.first, 1);
    Bytes got(c.read);
    ASSERT_FALSE(ReadFull(*s, got)) << c.name;
    send(c.second, 2);
    send(c.third, 3);
    Bytes rest(sent.size() - c.read);
    ASSERT_FALSE(ReadFull(*s, rest)) << c.name;
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == sent) << c.name;
  }
}

TEST(FlowControl, WriterBlocksAtTheWindowInsteadOfBuffering) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Open(w);
  ASSERT_TRUE(s);
  EXPECT_TRUE(w.peer->Next().ok);  // SYN
  Bytes data = Pattern(1 << 20, 5);
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&] {
    auto r = s->Write(data);
    done = true;
    return r;
  });
  auto read_data = [&](std::size_t want) {
    Bytes got;
    while (got.size() < want) {
      Frame f = w.peer->Next();
      if (!f.ok) break;
      EXPECT_EQ(f.h.type, MsgType::kData);
      EXPECT_LE(f.h.length, 64u * 1024);
      got.insert(got.end(), f.body.begin(), f.body.end());
    }
    return got;
  };
  Bytes got = read_data(kWindow);
  EXPECT_EQ(got.size(), kWindow);
  EXPECT_TRUE(w.peer->Sync().empty()) << "nothing beyond the window";
  EXPECT_FALSE(done.load());
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagACK, 1, kWindow));
  Bytes more = read_data(kWindow);
  EXPECT_TRUE(w.peer->Sync().empty());
  EXPECT_FALSE(done.load());
  w.peer->Send(H(MsgType::kWindowUpdate, 0, 1, 2 * kWindow));
  Bytes last = read_data(2 * kWindow);
  auto r = writer.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, data.size());
  got.insert(got.end(), more.begin(), more.end());
  got.insert(got.end(), last.begin(), last.end());
  EXPECT_EQ(got, data);
}

TEST(KeepAlive, PingsAndEndsTheSessionWhenUnanswered) {
  FakeClock clock;
  Config c = TestConfig(&clock);
  c.enable_keep_alive = true;
  Wire w = MakeWire(true, c);
  clock.Advance(30s);
  Frame ping = w.peer->Next();
  ASSERT_TRUE(ping.ok);
  EXPECT_EQ(ping.h.type, MsgType::kPing);
  EXPECT_EQ(ping.h.flags, kFlagSYN);
  w.peer->Send(H(MsgType::kPing, kFlagACK, 0, ping.h.length));
  w.peer->Sync();  // the answer has been handled
  clock.Advance(10s);
  EXPECT_FALSE(w.session->IsClosed());
  clock.Advance(20s);
  Frame ping2 = w.peer->Next();
  ASSERT_TRUE(ping2.ok);
  EXPECT_EQ(ping2.h.type, MsgType::kPing);
  EXPECT_NE(ping2.h.length, ping.h.length);
  clock.Advance(10s);
  ASSERT_TRUE(w.session->CloseSignal().WaitFor(5s));
  EXPECT_TRUE(Is(w.session->Err(), ErrKeepAliveTimeout));
  EXPECT_TRUE(w.log->Contains("[ERR] yamux: keepalive failed"));
}

TEST(KeepAlive, OffMeansNoPings) {
  FakeClock clock;
  Wire w = MakeWire(true, TestConfig(&clock));
  clock.Advance(10min);
  EXPECT_TRUE(w.peer->Sync().empty());
  EXPECT_FALSE(w.session->IsClosed());
}

TEST(Timeouts, UnacknowledgedOpenEndsTheSession) {
  FakeClock clock;
  Wire w = MakeWire(true, TestConfig(&clock));
  auto acked = Open(w);
  ASSERT_TRUE(acked);
  EXPECT_TRUE(w.peer->Next().ok);
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagACK, 1, 0));
  w.peer->Sync();
  clock.Advance(60s);
  auto pending = Open(w);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(w.peer->Next().ok);
  clock.Advance(74s);
  EXPECT_FALSE(w.session->IsClosed());
  clock.Advance(1s);
  EXPECT_TRUE(w.session->IsClosed());
  EXPECT_TRUE(Is(w.session->Err(), ErrTimeout));
  EXPECT_TRUE(w.log->Contains("[ERR] yamux: aborted stream open (destination=pipe-b)"));
}

TEST(Timeouts, HalfClosedStreamIsResetWhenThePeerNeverCloses) {
  FakeClock clock;
  Wire w = MakeWire(true, TestConfig(&clock));
  auto a = Open(w);
  auto b = Open(w);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(w.peer->Next().ok);
  EXPECT_TRUE(w.peer->Next().ok);
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagACK, 1, 0));
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagACK, 3, 0));
  EXPECT_FALSE(a->CloseWrite());
  EXPECT_FALSE(b->CloseWrite());
  EXPECT_TRUE(w.peer->Next().h.Has(kFlagFIN));
  EXPECT_TRUE(w.peer->Next().h.Has(kFlagFIN));
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagFIN, 3, 0));  // b closes in time
  w.peer->Sync();
  EXPECT_EQ(b->State(), StreamState::kClosed);
  clock.Advance(299s);
  EXPECT_TRUE(w.peer->Sync().empty());
  clock.Advance(1s);
  EXPECT_EQ(w.peer->NextHex(), "000100080000000100000000");
  Bytes buf(4);
  EXPECT_TRUE(Is(a->Read(buf).error(), ErrConnectionReset));
  EXPECT_EQ(a->State(), StreamState::kReset);
  EXPECT_EQ(w.session->NumStreams(), 0);
  EXPECT_FALSE(w.session->IsClosed());
}

TEST(Timeouts, StuckConnectionWriteEndsTheSession) {
  Config c = TestConfig();
  c.connection_write_timeout = 50ms;
  Wire w = MakeWire(true, c, PipeOptions{.buffer_limit = 4096});
  auto s = Open(w);
  ASSERT_TRUE(s);
  // The peer never reads; the watchdog ends the write once it is 50 ms old.
  auto r = s->Write(Bytes(60000));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
  ASSERT_TRUE(w.session->IsClosed());
  EXPECT_TRUE(Is(w.session->Err(), ErrConnectionWriteTimeout));
  EXPECT_TRUE(w.log->Contains("[ERR] yamux: connection write timeout"));
}

TEST(Session, OpenWaitsWhileBacklogStreamsAreUnacknowledged) {
  Config c = TestConfig();
  c.accept_backlog = 2;
  Wire w = MakeWire(true, c);
  ASSERT_TRUE(Open(w));
  ASSERT_TRUE(Open(w));
  auto third = std::async(std::launch::async, [&] { return w.session->OpenStream(); });
  EXPECT_TRUE(w.peer->Next().ok);
  EXPECT_TRUE(w.peer->Next().ok);
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagACK, 1, 0));
  auto s3 = third.get();
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ((*s3)->StreamID(), 5u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fourth =
      std::async(std::launch::async, [&, ctx = ctx] { return w.session->OpenStream(ctx); });
  EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto s4 = fourth.get();
  ASSERT_FALSE(s4.has_value());
  EXPECT_TRUE(Is(s4.error(), ErrCanceled));
}

TEST(Session, AcceptEndsWithItsContextOrTheSession) {
  Wire w = MakeWire(false, TestConfig());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto accept = std::async(std::launch::async, [&, ctx = ctx] { return w.session->Accept(ctx); });
  EXPECT_EQ(accept.wait_for(50ms), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(Is(accept.get().error(), ErrCanceled));
  auto accept2 = std::async(std::launch::async, [&] { return w.session->Accept(); });
  (void)w.peer->conn().Close();
  EXPECT_TRUE(Is(accept2.get().error(), ErrSessionShutdown));
  EXPECT_TRUE(Is(w.session->Err(), ErrEOF));
  EXPECT_EQ(w.log->Text(), "");  // an ordinary end is not logged
}

// How the connection under a session ended decides whether the session logs it: a websocket
// carrier's normal close is an ordinary end, another close code is not.
TEST(Session, AConnectionsNormalEndIsNotLoggedAsAFault) {
  struct Case {
    const char* err;
    bool logged;
  } cases[] = {
      {"websocket: close 1000 (normal): peer closed", false},
      {"websocket: close 1001 (going away): bye", false},
      {"connection reset by peer", false},
      {"websocket: close 1011 (internal server error): boom", true},
      {"websocket: close 1006 (abnormal closure): unexpected EOF", true},
  };
  for (const auto& c : cases) {
    Wire w = MakeWire(true, TestConfig());
    w.peer->conn().Break(Error(c.err));
    ASSERT_TRUE(w.session->CloseSignal().WaitFor(5s)) << c.err;
    EXPECT_EQ(w.log->Contains("Failed to read header"), c.logged) << c.err << "\n" << w.log->Text();
  }
}

}  // namespace
}  // namespace qel::yamux
