#include "yamux/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/net.h"
#include "yamux/session.h"
#include "yamux/wire_testutil.h"

namespace qel::yamux {
namespace {

using testing::Frame;
using testing::H;
using testing::MakeWire;
using testing::Pattern;
using testing::TestConfig;
using testing::Wire;

// An established stream opened by the session (the peer's ACK handled).
std::shared_ptr<Stream> Established(Wire& w) {
  auto s = w.session->OpenStream();
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(w.peer->Next().ok);
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagACK, (*s)->StreamID(), 0));
  w.peer->Sync();
  return *s;
}

TEST(Deadlines, RunOnTheSessionClockAndCanBeMoved) {
  FakeClock clock;
  Wire w = MakeWire(true, TestConfig(&clock));
  auto s = Established(w);
  ASSERT_TRUE(s);
  std::size_t base = clock.PendingTimers();

  ASSERT_FALSE(s->SetReadDeadline(clock.Now() + 1s));
  auto read = std::async(std::launch::async, [&] {
    Bytes b(4);
    return s->Read(b);
  });
  ASSERT_TRUE(clock.WaitForTimers(base + 1));
  clock.Advance(1s);
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(r.error()));

  // A past deadline fails at once even with data waiting; clearing it makes the stream work.
  w.peer->Send(H(MsgType::kData, 0, 1, 2), AsBytes("ok"));
  w.peer->Sync();
  Bytes b(2);
  EXPECT_TRUE(Is(s->Read(b).error(), ErrDeadlineExceeded));
  ASSERT_FALSE(s->SetReadDeadline(kNoDeadline));
  ASSERT_FALSE(ReadFull(*s, b));
  EXPECT_EQ(AsString(b), "ok");

  // Moving the deadline of a pending read affects that read.
  auto read2 = std::async(std::launch::async, [&] {
    Bytes b(4);
    return s->Read(b);
  });
  EXPECT_EQ(read2.wait_for(20ms), std::future_status::timeout);
  ASSERT_FALSE(s->SetReadDeadline(clock.Now()));
  EXPECT_TRUE(Is(read2.get().error(), ErrDeadlineExceeded));

  // Writes: the deadline applies while the window is used up.
  ASSERT_TRUE(s->Write(Bytes(kInitialStreamWindow)).has_value());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.peer->Next().ok);
  ASSERT_FALSE(s->SetWriteDeadline(clock.Now() + 2s));
  auto write = std::async(std::launch::async, [&] { return s->Write(AsBytes("x")); });
  ASSERT_TRUE(clock.WaitForTimers(base + 1));
  clock.Advance(2s);
  EXPECT_TRUE(Is(write.get().error(), ErrDeadlineExceeded));
  ASSERT_FALSE(s->SetWriteDeadline(kNoDeadline));
  w.peer->Send(H(MsgType::kWindowUpdate, 0, 1, 10));
  EXPECT_EQ(*s->Write(AsBytes("x")), 1u);
}

// Starts a Read of n bytes with a far deadline on the fake clock and returns once it waits (its
// deadline timer is set), so that what the peer sends next arrives while the read waits.
std::future<std::pair<Result<std::size_t>, Bytes>> WaitingRead(FakeClock& clock, Stream& s,
                                                               std::size_t n) {
  std::size_t base = clock.PendingTimers();
  EXPECT_FALSE(s.SetReadDeadline(clock.Now() + 1h));
  auto read = std::async(std::launch::async, [&s, n] {
    Bytes b(n);
    auto r = s.Read(b);
    return std::pair{r, b};
  });
  EXPECT_TRUE(clock.WaitForTimers(base + 1));
  return read;
}

// A frame reaching a waiting Read fills its buffer first; what does not fit follows in order,
// and a FIN in the same frame ends the stream after the data.
TEST(Reading, AWaitingReadGetsTheStartOfTheNextFrameAndTheRestFollowsInOrder) {
  struct Case {
    const char* name;
    std::size_t buf, frame;
    std::uint16_t flags;
  };
  const Case cases[] = {
      {"frame smaller than the buffer", 100, 40, 0},
      {"frame as large as the buffer", 64, 64, 0},
      {"frame larger than the buffer", 10, 25000, 0},
      {"large frame, large buffer", 70000, 65536, 0},
      {"data with FIN", 10, 30, kFlagFIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Wire w = MakeWire(true, TestConfig(&clock));
    auto s = Established(w);
    auto read = WaitingRead(clock, *s, c.buf);
    Bytes data = Pattern(c.frame, 4);
    w.peer->Send(H(MsgType::kData, c.flags, 1, static_cast<std::uint32_t>(c.frame)), data);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto [r, got] = read.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::size_t first = std::min(c.buf, c.frame);
    ASSERT_EQ(*r, first);
    got.resize(first);
    Bytes rest(c.frame - first);
    ASSERT_FALSE(ReadFull(*s, rest));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == data);
    Bytes more(1);
    if (c.flags & kFlagFIN) {
      EXPECT_TRUE(Is(s->Read(more).error(), ErrEOF));
    }
  }
}

// A waiting Read that ends without data (its deadline, Close, a reset, the session's end) takes
// its buffer back: nothing that arrives later is put there, and the stream's next Read gets it.
TEST(Reading, AReadEndedWhileWaitingLeavesLaterDataToTheNextRead) {
  enum class End { kDeadlinePasses, kDeadlineMoved, kClose, kReset, kConnectionLost };
  struct Case {
    const char* name;
    End end;
    Error want;
    bool readable_after;  // later data reaches the next Read
  };
  const Case cases[] = {
      {"deadline passes", End::kDeadlinePasses, ErrDeadlineExceeded, true},
      {"deadline moved to now", End::kDeadlineMoved, ErrDeadlineExceeded, true},
      {"closed here", End::kClose, ErrClosed, false},
      {"reset by the peer", End::kReset, ErrConnectionReset, false},
      {"connection lost", End::kConnectionLost, ErrSessionShutdown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Wire w = MakeWire(true, TestConfig(&clock));
    auto s = Established(w);
    auto read = WaitingRead(clock, *s, 16);
    switch (c.end) {
      case End::kDeadlinePasses:
        clock.Advance(1h);
        break;
      case End::kDeadlineMoved:
        ASSERT_FALSE(s->SetReadDeadline(clock.Now()));
        break;
      case End::kClose:
        EXPECT_FALSE(s->Close());
        break;
      case End::kReset:
        w.peer->Send(H(MsgType::kWindowUpdate, kFlagRST, 1, 0));
        break;
      case End::kConnectionLost:
        w.peer->conn().Break();
        break;
    }
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto r = read.get().first;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().Message();
    if (!c.readable_after) continue;
    ASSERT_FALSE(s->SetReadDeadline(kNoDeadline));
    w.peer->Send(H(MsgType::kData, 0, 1, 5), AsBytes("later"));
    auto next = std::async(std::launch::async, [&] {
      Bytes b(16);
      auto n = s->Read(b);
      return n ? std::string(AsString(ByteView(b).first(*n))) : n.error().Message();
    });
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready) << "the data did not reach the read";
    EXPECT_EQ(next.get(), "later");
  }
}

// The connection under a session in a test, with its far end left to the test.
enum class Link { kTcp, kUnix, kPipe };

std::pair<ConnPtr, ConnPtr> ConnectLink(Link link) {
  if (link == Link::kPipe) {
    auto [a, b] = Pipe();
    return {a, b};
  }
  static std::atomic<int> seq{0};
  const std::string path = ::testing::TempDir() + "qel_yamux_" + std::to_string(::getpid()) + "_" +
                           std::to_string(seq++) + ".sock";
  auto ln = link == Link::kTcp ? ListenTCP("127.0.0.1:0") : ListenUnix(path, 0600);
  EXPECT_TRUE(ln) << ln.error().Message();
  if (!ln) return {};
  ConnPtr far;
  std::thread accept([&] { far = *(*ln)->Accept(); });
  auto near = link == Link::kTcp ? DialTCP(Context::Background(), (*ln)->Address().address)
                                 : DialUnix(path);
  accept.join();
  ::unlink(path.c_str());
  EXPECT_TRUE(near) << near.error().Message();
  return {*near, far};
}

void SendFrame(Conn& c, const Header& h, ByteView body = {}) {
  auto hb = EncodeHeader(h);
  Bytes all(hb.begin(), hb.end());
  all.insert(all.end(), body.begin(), body.end());
  ASSERT_FALSE(WriteAll(c, all));
}

// The FIN or RST flags of the first frame that ends stream id, among those the session sent to
// c (waiting at most 5 s); 0 when none came.
std::uint16_t NextEndFlags(Conn& c, std::uint32_t id) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  for (;;) {
    HeaderBytes hb;
    if (ReadFull(c, hb)) return 0;
    Header h = DecodeHeader(hb);
    if (h.type == MsgType::kData && h.length > 0) {
      Bytes body(h.length);
      if (ReadFull(c, body)) return 0;
    }
    const std::uint16_t end = h.flags & (kFlagFIN | kFlagRST);
    if (h.stream_id == id && end != 0) return end;
  }
}

// A peer that stops in the middle of a data frame holds no Read. Where the connection can read
// without waiting, a waiting Read returns what has come of the frame; otherwise the frame waits
// in the stream's buffer. A Read during the stall ends by its deadline or by Close (which resets
// the stream, as its data is unread), and once the peer sends the rest, the stream's next Reads
// get it in order and the session reads on.
TEST(Reading, APeerStallingMidFrameHoldsNoRead) {
  struct Case {
    const char* name;
    Link link;
    std::size_t buf;
    bool close;  // the read during the stall is ended by Close, else by its deadline
  };
  const Case cases[] = {
      {"tcp, small read", Link::kTcp, 100, false},
      {"tcp, large read", Link::kTcp, 16000, false},
      {"tcp, close", Link::kTcp, 16000, true},
      {"unix socket, small read", Link::kUnix, 100, false},
      {"unix socket, large read", Link::kUnix, 16000, false},
      {"unix socket, close", Link::kUnix, 100, true},
      {"pipe", Link::kPipe, 16000, false},
      {"pipe, close", Link::kPipe, 16000, true},
  };
  constexpr std::uint32_t kFrame = 20000;
  constexpr std::size_t kSent = 10000;  // before the stall
  const Bytes data = Pattern(kFrame, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [near, far] = ConnectLink(c.link);
    ASSERT_TRUE(near && far);
    auto session = Server(near, TestConfig(&clock));
    ASSERT_TRUE(session);
    // A wait that does not end in time fails the case; losing the connection then frees what a
    // broken session holds, so the test ends instead of hanging.
    auto ends = [&](auto& fut) {
      if (fut.wait_for(5s) == std::future_status::ready) return true;
      (void)far->Close();
      fut.wait();
      return false;
    };
    SendFrame(*far, H(MsgType::kWindowUpdate, kFlagSYN, 1, 0));
    auto s = (*session)->AcceptStream();
    ASSERT_TRUE(s);

    auto read = WaitingRead(clock, **s, c.buf);
    SendFrame(*far, H(MsgType::kData, 0, 1, kFrame), ByteView(data).first(kSent));
    Bytes got;
    if (c.link != Link::kPipe) {
      ASSERT_TRUE(ends(read)) << "the read waited for the rest of the frame";
      auto [r, b] = read.get();
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_GT(*r, 0u);
      ASSERT_LE(*r, std::min(c.buf, kSent));
      got.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*r));
      read = WaitingRead(clock, **s, c.buf);
    }
    // Nothing more can come before the rest of the frame.
    EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);
    if (c.close) {
      EXPECT_FALSE((*s)->Close());
    } else {
      clock.Advance(1h);
    }
    ASSERT_TRUE(ends(read)) << "the read outlived its " << (c.close ? "Close" : "deadline");
    auto r = read.get().first;
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.close ? ErrClosed : ErrDeadlineExceeded)) << r.error().Message();
    // The rest of the frame will not be read: the peer, still sending, is reset.
    if (c.close) {
      EXPECT_EQ(NextEndFlags(*far, 1), kFlagRST);
    }

    ASSERT_FALSE(WriteAll(*far, ByteView(data).subspan(kSent)));
    if (!c.close) {
      ASSERT_FALSE((*s)->SetReadDeadline(kNoDeadline));
      while (got.size() < kFrame) {
        auto next = std::async(std::launch::async, [&] {
          Bytes b(c.buf);
          auto n = (*s)->Read(b);
          if (n) b.resize(*n);
          return std::pair{n, b};
        });
        ASSERT_TRUE(ends(next)) << "the rest did not reach the read";
        auto [n, b] = next.get();
        ASSERT_TRUE(n) << n.error().Message();
        got.insert(got.end(), b.begin(), b.end());
      }
      EXPECT_TRUE(got == data) << "the stream's bytes differ from those sent";
    }
    // The session is in step with the frames: a new stream's data arrives intact.
    SendFrame(*far, H(MsgType::kWindowUpdate, kFlagSYN, 3, 0));
    SendFrame(*far, H(MsgType::kData, 0, 3, 5), AsBytes("after"));
    auto accept = std::async(std::launch::async, [&] { return (*session)->AcceptStream(); });
    ASSERT_TRUE(ends(accept));
    auto s3 = accept.get();
    ASSERT_TRUE(s3);
    auto after = std::async(std::launch::async, [&] {
      Bytes b(5);
      Error e = ReadFull(**s3, b);
      return e ? e.Message() : std::string(AsString(b));
    });
    ASSERT_TRUE(ends(after));
    EXPECT_EQ(after.get(), "after");
    EXPECT_FALSE((*session)->IsClosed());
  }
}

TEST(Close, WakesBlockedReadAndWriteAndSendsFin) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Established(w);
  ASSERT_TRUE(s->Write(Bytes(kInitialStreamWindow)).has_value());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.peer->Next().ok);
  auto read = std::async(std::launch::async, [&] {
    Bytes b(4);
    return s->Read(b);
  });
  auto write = std::async(std::launch::async, [&] { return s->Write(AsBytes("blocked")); });
  EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(write.wait_for(1ms), std::future_status::timeout);
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(Is(read.get().error(), ErrClosed));
  EXPECT_TRUE(Is(write.get().error(), ErrClosed));
  EXPECT_EQ(w.peer->NextHex(), "000100040000000100000000");
  EXPECT_EQ(s->State(), StreamState::kLocalClose);
  // The peer's FIN completes the close.
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagFIN, 1, 0));
  w.peer->Sync();
  EXPECT_EQ(s->State(), StreamState::kClosed);
  EXPECT_EQ(w.session->NumStreams(), 0);
}

TEST(Close, DataArrivingAfterCloseResetsTheStream) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Established(w);
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(w.peer->Next().h.Has(kFlagFIN));
  w.peer->Send(H(MsgType::kData, 0, 1, 5), AsBytes("late!"));
  EXPECT_EQ(w.peer->NextHex(), "000100080000000100000000");
  EXPECT_EQ(w.session->NumStreams(), 0);
  // The body was skipped; the session goes on.
  auto s2 = Established(w);
  w.peer->Send(H(MsgType::kData, 0, s2->StreamID(), 2), AsBytes("ok"));
  Bytes b(2);
  ASSERT_FALSE(ReadFull(*s2, b));
}

TEST(Close, ClosingWithUnreadDataFromASendingPeerResets) {
  struct Case {
    const char* name;
    bool peer_fin;  // the peer finished sending before the close
    const char* want;
  };
  const Case cases[] = {
      {"peer still sending", false, "000100080000000100000000"},
      {"peer done", true, "000100040000000100000000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Wire w = MakeWire(true, TestConfig());
    auto s = Established(w);
    w.peer->Send(H(MsgType::kData, tc.peer_fin ? kFlagFIN : 0, 1, 4), AsBytes("left"));
    w.peer->Sync();
    EXPECT_FALSE(s->Close());
    EXPECT_EQ(w.peer->NextHex(), tc.want);
    Bytes b(4);
    EXPECT_TRUE(Is(s->Read(b).error(), ErrClosed));
    w.peer->Sync();
    EXPECT_EQ(w.session->NumStreams(), 0);
  }
}

TEST(Close, HalfCloseKeepsReading) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Established(w);
  EXPECT_FALSE(s->CloseWrite());
  EXPECT_TRUE(w.peer->Next().h.Has(kFlagFIN));
  EXPECT_TRUE(Is(s->Write(AsBytes("x")).error(), ErrStreamClosed));
  w.peer->Send(H(MsgType::kData, kFlagFIN, 1, 5), AsBytes("reply"));
  auto all = ReadAll(*s);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(AsString(*all), "reply");
  EXPECT_EQ(s->State(), StreamState::kClosed);
  w.peer->Sync();
  EXPECT_EQ(w.session->NumStreams(), 0);
}

TEST(Reset, PeerResetFailsReadsAndWritesAndDropsBufferedData) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Established(w);
  w.peer->Send(H(MsgType::kData, 0, 1, 3), AsBytes("abc"));
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagRST, 1, 0));
  w.peer->Sync();
  Bytes b(3);
  EXPECT_TRUE(Is(s->Read(b).error(), ErrConnectionReset));
  EXPECT_TRUE(Is(s->Write(AsBytes("x")).error(), ErrConnectionReset));
  EXPECT_EQ(s->State(), StreamState::kReset);
  EXPECT_EQ(w.session->NumStreams(), 0);
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(w.peer->Sync().empty()) << "no FIN after a reset";
}

TEST(Reset, BlockedWriterIsWokenByReset) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Established(w);
  auto write =
      std::async(std::launch::async, [&] { return s->Write(Bytes(kInitialStreamWindow + 1)); });
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.peer->Next().ok);
  w.peer->Send(H(MsgType::kWindowUpdate, kFlagRST, 1, 0));
  EXPECT_TRUE(Is(write.get().error(), ErrConnectionReset));
}

TEST(Session, LostConnectionIsAnErrorNotEndOfStream) {
  Wire w = MakeWire(true, TestConfig());
  auto s = Established(w);
  w.peer->Send(H(MsgType::kData, 0, 1, 3), AsBytes("abc"));
  w.peer->Sync();
  w.peer->conn().Break();
  ASSERT_TRUE(w.session->CloseSignal().WaitFor(5s));
  Bytes b(3);
  ASSERT_FALSE(ReadFull(*s, b)) << "data received before the loss is still delivered";
  EXPECT_EQ(AsString(b), "abc");
  auto r = s->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrSessionShutdown));
  EXPECT_FALSE(Is(r.error(), ErrEOF));
  EXPECT_TRUE(w.session->Err().Message().find("reset by peer") != std::string::npos);
}

// Writers queued behind a write that the connection holds up (in the batch being written or
// still waiting for their turn) all fail once the connection is lost; none is left waiting.
TEST(Session, WritersQueuedBehindAStuckWriteFailWhenTheConnectionIsLost) {
  Wire w = MakeWire(true, TestConfig(), PipeOptions{.buffer_limit = 4096});
  constexpr int kWriters = 8;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kWriters; ++i) streams.push_back(Established(w));
  std::vector<std::future<Result<std::size_t>>> writes;
  auto start = [&](int i) {
    writes.push_back(std::async(std::launch::async, [&streams, i] {
      return streams[i]->Write(Pattern(30000, static_cast<std::uint8_t>(i)));
    }));
  };
  for (int i = 0; i < kWriters / 2; ++i) start(i);
  // One whole frame leaves; the next writer in turn then waits for room with the frames queued
  // behind it taken along, and the writers started now queue behind that batch.
  Frame first = w.peer->Next();
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.h.type, MsgType::kData);
  const int who = static_cast<int>((first.h.stream_id - 1) / 2);
  ASSERT_TRUE(who >= 0 && who < kWriters / 2);
  EXPECT_TRUE(first.body == Pattern(30000, static_cast<std::uint8_t>(who)));
  for (int i = kWriters / 2; i < kWriters; ++i) start(i);
  std::this_thread::sleep_for(20ms);  // time to queue (the checks hold either way)
  w.peer->conn().Break();
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_EQ(writes[i].wait_for(5s), std::future_status::ready) << "writer " << i;
    auto r = writes[i].get();
    // The first frame left whole, but its write call may still see the loss.
    if (i != who) {
      EXPECT_FALSE(r.has_value()) << "writer " << i;
    }
  }
  EXPECT_TRUE(w.session->IsClosed());
}

// Two sessions over an in-memory pipe.
struct Pair {
  std::shared_ptr<Session> client, server;
};

Pair MakePair(Config c = TestConfig(), PipeOptions opts = {}) {
  auto [a, b] = Pipe(opts);
  Pair p;
  p.client = *Client(a, c);
  p.server = *Server(b, c);
  return p;
}

// How a pair of sessions is connected: loopback TCP, or an in-memory pipe with options.
struct Transport {
  const char* name;
  bool tcp;
  PipeOptions pipe;
};

Pair MakePairOver(const Transport& t) {
  if (!t.tcp) return MakePair(TestConfig(), t.pipe);
  Pair p;
  auto ln = *ListenTCP("127.0.0.1:0");
  std::thread accept([&] { p.server = *Server(*ln->Accept(), TestConfig()); });
  p.client = *Client(*DialTCP(Context::Background(), ln->Address().address), TestConfig());
  accept.join();
  return p;
}

// Accepts streams and echoes each until end of stream, then half-closes it. Closes the session
// when it goes out of scope.
struct Echo {
  std::shared_ptr<Session> s;
  std::jthread t;
  ~Echo() { (void)s->Close(); }
};

Echo EchoServer(std::shared_ptr<Session> s) {
  return Echo{s, std::jthread([s] {
                std::vector<std::jthread> handlers;
                for (;;) {
                  auto st = s->AcceptStream();
                  if (!st) return;
                  handlers.emplace_back([st = *st] {
                    (void)Copy(*st, *st);
                    (void)st->CloseWrite();
                  });
                }
              })};
}

TEST(Pair, TransfersFarLargerThanTheWindowBothWays) {
  Pair p = MakePair(TestConfig(), PipeOptions{.max_read_chunk = 7000});
  auto echo = EchoServer(p.server);
  auto s = *p.client->OpenStream();
  Bytes data = Pattern(8 << 20, 9);
  auto writer = std::async(std::launch::async, [&] {
    Error e = WriteAll(*s, data);
    (void)s->CloseWrite();
    return e;
  });
  auto back = ReadAll(*s);
  EXPECT_FALSE(writer.get());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(*back == data);
  EXPECT_EQ(s->State(), StreamState::kClosed);
  (void)p.client->Close();
}

// Many streams writing at once have their frames written together by whichever writer is in
// turn: over TCP (buffers written as one vector), over a pipe (copied behind their headers) and
// over a pipe that holds little (writers queue behind writes that wait for room, and are woken
// in batches), every stream gets back exactly what it sent.
TEST(Pair, ConcurrentWritersEachGetTheirOwnBytesBack) {
  const Transport cases[] = {
      {"tcp", true, {}},
      {"pipe", false, PipeOptions{.max_read_chunk = 9000}},
      {"small pipe", false, PipeOptions{.buffer_limit = 16 * 1024}},
  };
  for (const Transport& c : cases) {
    const char* name = c.name;
    Pair p = MakePairOver(c);
    auto echo = EchoServer(p.server);
    constexpr int kStreams = 24;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kStreams; ++i) {
      done.push_back(std::async(std::launch::async, [&, i] {
        auto s = *p.client->OpenStream();
        // Sizes that are not multiples of the frame size, some below the coalescing limit.
        Bytes data =
            Pattern(static_cast<std::size_t>(300000 + 7919 * i), static_cast<std::uint8_t>(i));
        auto writer = std::async(std::launch::async, [&] {
          std::size_t at = 0, step = static_cast<std::size_t>(1000 + 3000 * i);
          while (at < data.size()) {
            std::size_t n = std::min(step, data.size() - at);
            if (WriteAll(*s, ByteView(data).subspan(at, n))) return false;
            at += n;
          }
          (void)s->CloseWrite();
          return true;
        });
        auto back = ReadAll(*s);
        return writer.get() && back && *back == data;
      }));
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(done[i].get()) << name << " " << i;
    (void)p.client->Close();
  }
}

// Reads of any size, smaller and larger than a frame, get the whole stream in order, whether a
// frame reaches a waiting read's buffer, the receive ring or both: over TCP (bodies read as
// vectors) and over a pipe that hands out short reads.
TEST(Pair, ReadsOfAnySizeGetTheWholeStreamInOrder) {
  const Transport cases[] = {
      {"tcp", true, {}},
      {"pipe", false, PipeOptions{.max_read_chunk = 5000}},
  };
  for (const Transport& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = MakePairOver(c);
    Bytes data = Pattern(6 << 20, 11);
    auto s = *p.client->OpenStream();
    auto writer = std::async(std::launch::async, [&] {
      const std::size_t steps[] = {65536, 3, 100000, 4096, 70001, 17};
      std::size_t at = 0;
      for (int i = 0; at < data.size(); ++i) {
        std::size_t n = std::min(steps[i % std::size(steps)], data.size() - at);
        if (WriteAll(*s, ByteView(data).subspan(at, n))) return false;
        at += n;
      }
      (void)s->CloseWrite();
      return true;
    });
    auto peer = *p.server->AcceptStream();
    const std::size_t sizes[] = {1, 65536, 7, 200000, 4095, 65537, 100};
    Bytes got, buf;
    for (int i = 0;; ++i) {
      buf.resize(sizes[i % std::size(sizes)]);
      auto n = peer->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    (void)p.client->Close();
  }
}

// A lone stream's waits poll before they sleep and a shared one's do not: a stream far larger
// than the window keeps its bytes in order while a second stream comes and goes in the middle of
// it (the session switching between the two ways of waiting while frames are on their way), and
// the second stream gets its own bytes back.
TEST(Pair, AStreamKeepsItsOrderWhileAnotherComesAndGoes) {
  const Transport cases[] = {
      {"tcp", true, {}},
      {"pipe", false, PipeOptions{.max_read_chunk = 9000}},
  };
  for (const Transport& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = MakePairOver(c);
    Bytes data = Pattern(8 << 20, 21);
    auto s = *p.client->OpenStream();
    auto writer = std::async(std::launch::async, [&] {
      for (std::size_t at = 0; at < data.size(); at += 65536) {
        if (WriteAll(*s,
                     ByteView(data).subspan(at, std::min<std::size_t>(65536, data.size() - at)))) {
          return false;
        }
      }
      (void)s->CloseWrite();
      return true;
    });
    auto peer = *p.server->AcceptStream();
    Bytes got, buf(50000);
    bool second_done = false;
    for (;;) {
      auto n = peer->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (!second_done && got.size() >= (2u << 20)) {
        // The second stream, opened from the receiving side while the first streams on.
        second_done = true;
        auto echo_accept = std::async(std::launch::async, [&] {
          auto st = p.client->AcceptStream();
          if (!st) return false;
          auto in = ReadAll(**st);
          if (!in || WriteAll(**st, *in)) return false;
          (void)(*st)->CloseWrite();
          return true;
        });
        auto other = *p.server->OpenStream();
        Bytes msg = Pattern(300001, 22);
        EXPECT_FALSE(WriteAll(*other, msg));
        (void)other->CloseWrite();
        auto back = ReadAll(*other);
        EXPECT_TRUE(echo_accept.get());
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_TRUE(*back == msg);
        (void)other->Close();
      }
    }
    EXPECT_TRUE(second_done);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    (void)p.client->Close();
  }
}

// Data written before Close is all read, then end of stream, even when it is still queued
// behind a full window while the reader starts late and the writer waits: the FIN goes behind
// the last data frame, whichever way the waits end.
TEST(Pair, DataWrittenBeforeCloseIsReadInFullThenEndOfStream) {
  const Transport cases[] = {
      {"tcp", true, {}},
      {"pipe", false, PipeOptions{.max_read_chunk = 7000}},
  };
  for (const Transport& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = MakePairOver(c);
    Bytes data = Pattern(3 * 256 * 1024 + 12345, 23);  // three windows and a bit
    auto s = *p.client->OpenStream();
    std::atomic<bool> closed{false};
    auto writer = std::async(std::launch::async, [&] {
      Error e = WriteAll(*s, data);
      (void)s->Close();
      closed = true;
      return e;
    });
    auto peer = *p.server->AcceptStream();
    // The first window fills while nobody reads; the writer waits for more.
    Bytes first(1000);
    ASSERT_FALSE(ReadFull(*peer, first));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed.load());
    auto rest = ReadAll(*peer);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    first.insert(first.end(), rest->begin(), rest->end());
    EXPECT_FALSE(writer.get());
    EXPECT_EQ(first.size(), data.size());
    EXPECT_TRUE(first == data);
    (void)p.client->Close();
  }
}

// Many streams receiving at once: readers wake one another in turn, and readers that stop
// waiting meanwhile (a deadline that passes, a stream closed here) must not stall that chain.
// Readers without a deadline would then sleep for good; here each stream that reads on gets all
// its bytes in order, and every read ends within the test's bound.
TEST(Pair, ReadersThatStopWaitingMeanwhileLoseNoOtherReadersWake) {
  const Transport cases[] = {
      {"tcp", true, {}},
      {"pipe", false, PipeOptions{.max_read_chunk = 20000}},
  };
  for (const Transport& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = MakePairOver(c);
    constexpr int kStreams = 32;
    constexpr std::size_t kBytes = 3 << 20;
    enum Kind { kPlain, kDeadlines, kClosesEarly };
    auto kindOf = [](int i) { return static_cast<Kind>(i % 3); };
    std::vector<std::shared_ptr<Stream>> out, in;
    for (int i = 0; i < kStreams; ++i) {
      out.push_back(*p.client->OpenStream());
      in.push_back(*p.server->AcceptStream());
    }
    std::vector<std::future<bool>> writers, readers;
    for (int i = 0; i < kStreams; ++i) {
      writers.push_back(std::async(std::launch::async, [&, i] {
        Bytes data = Pattern(kBytes, static_cast<std::uint8_t>(i));
        for (std::size_t at = 0; at < data.size();) {
          std::size_t n = std::min<std::size_t>(16384 + 4099 * (i % 13), data.size() - at);
          // A stream closed by its reader resets this writer: that is its expected end.
          if (WriteAll(*out[i], ByteView(data).subspan(at, n))) return kindOf(i) == kClosesEarly;
          at += n;
        }
        (void)out[i]->CloseWrite();
        return true;
      }));
      readers.push_back(std::async(std::launch::async, [&, i] {
        Stream& s = *in[i];
        Bytes want = Pattern(kBytes, static_cast<std::uint8_t>(i)), got, buf(65536);
        for (int round = 0;; ++round) {
          if (kindOf(i) == kDeadlines) {
            (void)s.SetReadDeadline(std::chrono::steady_clock::now() +
                                    std::chrono::microseconds(50 * (round % 7)));
          }
          if (kindOf(i) == kClosesEarly && got.size() >= kBytes / 4 + 1000 * i) {
            return !s.Close() && !s.Read(buf).has_value();
          }
          auto n = s.Read(buf);
          if (!n && Is(n.error(), ErrDeadlineExceeded)) continue;
          if (!n) return Is(n.error(), ErrEOF) && got == want;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }));
    }
    bool stuck = false;
    for (int i = 0; i < kStreams; ++i) {
      if (readers[i].wait_for(60s) != std::future_status::ready) {
        stuck = true;
        ADD_FAILURE() << "reader " << i << " never returned";
        break;
      }
      EXPECT_TRUE(readers[i].get()) << "reader " << i;
    }
    if (stuck) {  // lets the threads out, so the test fails instead of hanging
      (void)p.client->Close();
      (void)p.server->Close();
    }
    for (int i = 0; i < kStreams && !stuck; ++i) {
      EXPECT_TRUE(writers[i].get()) << "writer " << i;
    }
    (void)p.client->Close();
  }
}

TEST(Pair, ConcurrentOpenAndCloseLeaveNoStreamsBehind) {
  Pair p = MakePair();
  auto echo = EchoServer(p.server);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 16; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          auto s = p.client->OpenStream();
          if (!s) {
            ++failures;
            return;
          }
          if ((i + t) % 4 == 0) {
            (void)(*s)->Close();  // abandoned at once
            continue;
          }
          Bytes msg = Pattern(1000 + i, static_cast<std::uint8_t>(t));
          if (WriteAll(**s, msg) || (*s)->CloseWrite()) ++failures;
          auto back = ReadAll(**s);
          if (!back || *back != msg) ++failures;
          (void)(*s)->Close();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Every stream ends on both sides (abandoned ones by FIN or reset).
  for (int i = 0; i < 500 && (p.client->NumStreams() + p.server->NumStreams()) > 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(p.client->NumStreams(), 0);
  EXPECT_EQ(p.server->NumStreams(), 0);
  EXPECT_FALSE(p.client->IsClosed());
  (void)p.client->Close();
}

TEST(Pair, ClosingOneSessionEndsThePeersStreams) {
  Pair p = MakePair();
  auto s = *p.client->OpenStream();
  ASSERT_TRUE(s->Write(AsBytes("x")).has_value());
  auto peer = *p.server->AcceptStream();
  Bytes b(1);
  ASSERT_FALSE(ReadFull(*peer, b));
  EXPECT_FALSE(p.client->Close());
  ASSERT_TRUE(p.server->CloseSignal().WaitFor(5s));
  EXPECT_TRUE(Is(peer->Read(b).error(), ErrSessionShutdown));
  EXPECT_TRUE(Is(p.server->AcceptStream().error(), ErrSessionShutdown));
}

TEST(Pair, PingBetweenSessions) {
  Pair p = MakePair();
  auto rtt = p.server->Ping();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().Message();
  EXPECT_LT(*rtt, 5s);
}

}  // namespace
}  // namespace qel::yamux
