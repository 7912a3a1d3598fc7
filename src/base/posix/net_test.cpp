#include "base/net.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/pipe.h"

namespace qel {
namespace {

struct TCPPair {
  ConnPtr client, server;
};

// Both ends of a connection: dial() connects while a thread accepts it on ln.
template <class Listener, class Dial>
TCPPair AcceptWhile(Listener& ln, Dial dial) {
  ConnPtr server;
  std::thread t([&] {
    auto c = ln->Accept();
    EXPECT_TRUE(c);
    if (c) server = *c;
  });
  auto client = dial();
  EXPECT_TRUE(client) << client.error().Message();
  t.join();
  return {client ? *client : nullptr, server};
}

TCPPair Connect() {
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().Message();
  return AcceptWhile(*ln, [&] { return DialTCP(Context(), (*ln)->Address().address, 5s); });
}

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true},
      {"[::1]:443", "::1", "443", true},
      {"example:0", "example", "0", true},
      {":8080", "", "8080", true},
      {"noport", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a", "80"), "a:80");
}

TEST(SocketAddressOf, LiteralAddressesOnly) {
  struct tc {
    const char* ip;
    std::uint32_t len;
    int family;
  };
  const tc cases[] = {{"127.0.0.1", sizeof(sockaddr_in), AF_INET},
                      {"::1", sizeof(sockaddr_in6), AF_INET6},
                      {"localhost", 0, 0},
                      {"", 0, 0},
                      {"1.2.3", 0, 0}};
  for (const auto& c : cases) {
    auto a = SocketAddressOf(UDPAddr{c.ip, 4660});
    EXPECT_EQ(a.len, c.len) << c.ip;
    if (a.len == 0) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, a.bytes, a.len);
    EXPECT_EQ(ss.ss_family, c.family) << c.ip;
    // The port sits in network order right after the family in both forms.
    EXPECT_EQ(a.bytes[2], 0x12) << c.ip;
    EXPECT_EQ(a.bytes[3], 0x34) << c.ip;
  }
}

TEST(IsLoopbackHost, Cases) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.9.9.9"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("example.com"));
}

TEST(TCP, EchoLargeWriteBothWays) {
  auto [client, server] = Connect();
  Bytes big(8 << 20);
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<std::uint8_t>(i * 7);
  std::thread writer([&, c = client] { EXPECT_FALSE(WriteAll(*c, big)); });
  Bytes got(big.size());
  EXPECT_FALSE(ReadFull(*server, got));
  writer.join();
  EXPECT_EQ(got, big);
  EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());
}

// A vector write of more buffers than one system call takes, empty ones among them, larger than
// the socket buffers (so written in parts while the peer reads slowly): the bytes arrive whole
// and in order.
TEST(TCP, VectorWriteDeliversEveryBufferInOrder) {
  auto [client, server] = Connect();
  auto* vw = Capability<VectorWriter>(*client);
  ASSERT_NE(vw, nullptr);
  std::vector<Bytes> parts;
  Bytes want;
  for (int i = 0; i < 150; ++i) {
    std::size_t n = i % 7 == 0 ? 0 : static_cast<std::size_t>((i * 7919) % 100000 + i);
    Bytes b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(i * 31 + k);
    want.insert(want.end(), b.begin(), b.end());
    parts.push_back(std::move(b));
  }
  std::vector<ByteView> views(parts.begin(), parts.end());
  std::thread writer([&, vw] { EXPECT_FALSE(vw->WriteVec(views)); });
  Bytes got;
  Bytes chunk(3001);
  while (got.size() < want.size()) {
    auto n = server->Read(chunk);
    ASSERT_TRUE(n) << n.error().Message();
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  writer.join();
  EXPECT_EQ(got, want);
  (void)client->Close();
  EXPECT_TRUE(vw->WriteVec(views));  // closed: an error, no crash
}

// A vector read fills its buffers in order (empty ones skipped), returns what has arrived without
// waiting for the rest, and ends with ErrEOF once the peer has closed.
TEST(TCP, VectorReadFillsBuffersInOrder) {
  auto [client, server] = Connect();
  auto* vr = Capability<VectorReader>(*server);
  ASSERT_NE(vr, nullptr);
  Bytes want(200000);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::thread writer([&, c = client] { EXPECT_FALSE(WriteAll(*c, want)); });
  Bytes got;
  Bytes a(12), b(0), c(70000), d(3);
  while (got.size() < want.size()) {
    const MutableByteView bufs[] = {a, b, c, d};
    auto n = vr->ReadVec(bufs);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    std::size_t left = *n;
    for (const auto& part : bufs) {
      std::size_t k = std::min(left, part.size());
      got.insert(got.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(k));
      left -= k;
    }
  }
  writer.join();
  EXPECT_EQ(got, want);
  // What has arrived comes at once, even when the buffers could take more.
  ASSERT_FALSE(WriteString(*client, "xyz"));
  const MutableByteView bufs[] = {a, c};
  auto n = vr->ReadVec(bufs);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(AsString(ByteView(a).first(3)), "xyz");
  (void)client->Close();
  auto eof = vr->ReadVec(bufs);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), ErrEOF)) << eof.error().Message();
  (void)server->Close();
  EXPECT_FALSE(vr->ReadVec(bufs));  // closed: an error, no crash
}

// Two ends of a Unix domain stream socket (named in the test's temporary folder).
TCPPair ConnectUnix() {
  static std::atomic<int> seq{0};
  std::string path = ::testing::TempDir() + "qel_net_" + std::to_string(::getpid()) + "_" +
                     std::to_string(seq++) + ".sock";
  ::unlink(path.c_str());
  auto ln = ListenUnix(path, 0600);
  EXPECT_TRUE(ln) << ln.error().Message();
  TCPPair p = AcceptWhile(*ln, [&] { return DialUnix(path); });
  ::unlink(path.c_str());
  return p;
}

// Calls ReadVecNow until it has given want bytes, spreading them over bufs as a vector read does
// (at most 5 s of real time); stops early on an error, which it returns.
Result<Bytes> ReadNowUntil(VectorReader& vr, std::span<const MutableByteView> bufs,
                           std::size_t want) {
  Bytes got;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (got.size() < want && std::chrono::steady_clock::now() < give_up) {
    auto n = vr.ReadVecNow(bufs);
    if (!n) return Unexpected(n.error());
    std::size_t left = *n;
    for (const auto& part : bufs) {
      std::size_t k = std::min(left, part.size());
      got.insert(got.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(k));
      left -= k;
    }
    if (*n == 0) std::this_thread::yield();
  }
  return got;
}

// The non-waiting vector read returns at once: 0 while nothing has arrived (even with a read
// deadline set, which it does not wait for), what has arrived in order across the buffers, and
// ErrEOF once the peer has closed.
TEST(Sockets, VectorReadNowTakesOnlyWhatHasArrived) {
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
    auto [client, server] = unix_socket ? ConnectUnix() : Connect();
    ASSERT_TRUE(client && server);
    auto* vr = Capability<VectorReader>(*server);
    ASSERT_NE(vr, nullptr);
    Bytes a(5), b(0), c(100);
    const MutableByteView bufs[] = {a, b, c};

    // A read that waited would end with the deadline's error instead.
    ASSERT_FALSE(server->SetReadDeadline(std::chrono::steady_clock::now() + 5s));
    auto none = vr->ReadVecNow(bufs);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(*none, 0u);
    ASSERT_FALSE(server->SetReadDeadline(kNoDeadline));

    ASSERT_FALSE(WriteString(*client, "hello, world"));
    auto got = ReadNowUntil(*vr, bufs, 12);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(AsString(*got), "hello, world");
    auto drained = vr->ReadVecNow(bufs);
    ASSERT_TRUE(drained);
    EXPECT_EQ(*drained, 0u);

    // More than the buffers hold: each call takes at most what they hold, in order.
    Bytes want(3000);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_FALSE(WriteAll(*client, want));
    got = ReadNowUntil(*vr, bufs, want.size());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);

    // End of stream is ErrEOF, not "nothing yet".
    (void)client->Close();
    auto eof = ReadNowUntil(*vr, bufs, 1);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(Is(eof.error(), ErrEOF)) << eof.error().Message();
    (void)server->Close();
    auto closed = vr->ReadVecNow(bufs);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), ErrClosed)) << closed.error().Message();
  }
}

TEST(TCP, ReadDeadlineTimesOutAndConnStaysUsable) {
  auto [client, server] = Connect();
  (void)server->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  std::uint8_t b[4];
  auto r = server->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_NE(r.error().Message().find("read tcp"), std::string::npos);
  (void)server->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(WriteString(*client, "ok"));
  EXPECT_FALSE(ReadFull(*server, MutableByteView(b, 2)));
  EXPECT_EQ(AsString(ByteView(b, 2)), "ok");
}

TEST(TCP, PastDeadlineFailsAtOnceAndExtendingWakesPendingRead) {
  auto [client, server] = Connect();
  (void)server->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  std::uint8_t b[1];
  EXPECT_TRUE(IsTimeout(server->Read(b).error()));
  // A pending read with a far deadline picks up a shorter one set from another thread.
  (void)server->SetReadDeadline(std::chrono::steady_clock::now() + 1h);
  std::thread t([s = server] {
    std::this_thread::sleep_for(10ms);
    (void)s->SetReadDeadline(std::chrono::steady_clock::now());
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(IsTimeout(server->Read(b).error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(TCP, CloseFromOtherThreadWakesRead) {
  auto [client, server] = Connect();
  std::thread t([s = server] {
    std::this_thread::sleep_for(10ms);
    (void)s->Close();
  });
  std::uint8_t b[1];
  auto r = server->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
  t.join();
  // The peer sees end of stream.
  EXPECT_TRUE(Is(client->Read(b).error(), ErrEOF));
  EXPECT_TRUE(Is(server->Write(ByteView(b, 1)).error(), ErrClosed));
}

// A read after one that took all the socket held waits for the socket before it receives;
// it ends the same ways as the first read of a connection.
TEST(TCP, ReadAfterEmptyingTheSocketEndsAsAnyRead) {
  struct Case {
    const char* name;
    // Acts on the pair while (or before) the second read waits; returns what it must give.
    std::function<void(ConnPtr& client, ConnPtr& server)> act;
    std::function<void(const Result<std::size_t>& r, ByteView got)> check;
  };
  const Case cases[] = {
      {"later data",
       [](ConnPtr& c, ConnPtr&) {
         std::this_thread::sleep_for(10ms);
         ASSERT_FALSE(WriteString(*c, "xyz"));
       },
       [](const Result<std::size_t>& r, ByteView got) {
         ASSERT_TRUE(r) << r.error().Message();
         EXPECT_EQ(AsString(got.first(*r)), std::string("xyz").substr(0, *r));
       }},
      {"deadline set while waiting",
       [](ConnPtr&, ConnPtr& s) {
         std::this_thread::sleep_for(10ms);
         (void)s->SetReadDeadline(std::chrono::steady_clock::now());
       },
       [](const Result<std::size_t>& r, ByteView) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
       }},
      {"close while waiting",
       [](ConnPtr&, ConnPtr& s) {
         std::this_thread::sleep_for(10ms);
         (void)s->Close();
       },
       [](const Result<std::size_t>& r, ByteView) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
       }},
      {"peer half-closes",
       [](ConnPtr& c, ConnPtr&) {
         std::this_thread::sleep_for(10ms);
         ASSERT_FALSE(dynamic_cast<HalfCloser&>(*c).CloseWrite());
       },
       [](const Result<std::size_t>& r, ByteView) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().Message();
       }},
      // Data already waiting is read even though the deadline has passed, as on a first read.
      {"data waiting and a past deadline",
       [](ConnPtr& c, ConnPtr& s) {
         ASSERT_FALSE(WriteString(*c, "q"));
         std::this_thread::sleep_for(10ms);  // the byte arrives
         (void)s->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
       },
       [](const Result<std::size_t>& r, ByteView got) {
         ASSERT_TRUE(r) << r.error().Message();
         EXPECT_EQ(AsString(got.first(*r)), "q");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [client, server] = Connect();
    ASSERT_FALSE(WriteString(*client, "ab"));
    std::uint8_t b[16];
    // Reads that ask for more than arrived: the last one empties the socket.
    for (std::size_t got = 0; got < 2;) {
      auto r0 = server->Read(b);
      ASSERT_TRUE(r0) << r0.error().Message();
      got += *r0;
    }
    bool acts_before = std::string_view(tc.name).starts_with("data waiting");
    if (acts_before) tc.act(client, server);
    std::thread t;
    if (!acts_before) t = std::thread([&] { tc.act(client, server); });
    auto r = server->Read(b);
    if (t.joinable()) t.join();
    tc.check(r, ByteView(b, sizeof b));
  }
}

TEST(TCP, WriteDeadlineWhenPeerDoesNotRead) {
  auto [client, server] = Connect();
  (void)client->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  Bytes chunk(1 << 20);
  Error err;
  for (int i = 0; i < 256 && !err; i++) err = WriteAll(*client, chunk);
  EXPECT_TRUE(IsTimeout(err)) << err.Message();
}

TEST(TCP, HalfCloseDeliversEOFKeepsOtherDirection) {
  auto [client, server] = Connect();
  ASSERT_FALSE(WriteString(*client, "bye"));
  ASSERT_FALSE(Capability<HalfCloser>(*client)->CloseWrite());
  auto all = ReadAll(*server);
  ASSERT_TRUE(all);
  EXPECT_EQ(AsString(*all), "bye");
  ASSERT_FALSE(WriteString(*server, "back"));
  std::uint8_t b[4];
  EXPECT_FALSE(ReadFull(*client, b));
}

TEST(TCP, DialRefusedAndCanceled) {
  // A port that was just free.
  auto ln = ListenTCP("127.0.0.1:0");
  std::string addr = (*ln)->Address().address;
  (void)(*ln)->Close();
  ln->reset();
  auto r = DialTCP(Context(), addr, 2s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("dial tcp " + addr), std::string::npos);
  const OpError* op = As<OpError>(r.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "dial");
  EXPECT_EQ(op->addr, addr);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto c = DialTCP(ctx, addr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

TEST(TCP, ListenerCloseWakesAccept) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    (void)(*ln)->Close();
  });
  auto c = (*ln)->Accept();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrClosed));
  t.join();
}

TEST(TCP, ConcurrentCloseWithBusyReadersAndWriters) {
  for (int round = 0; round < 20; round++) {
    auto [client, server] = Connect();
    std::thread reader([s = server] {
      std::uint8_t b[4096];
      while (s->Read(b)) {
      }
    });
    std::thread writer([c = client] {
      Bytes b(4096, 1);
      while (!WriteAll(*c, b)) {
      }
    });
    std::this_thread::sleep_for(1ms);
    std::thread closer1([s = server] { (void)s->Close(); });
    std::thread closer2([c = client] { (void)c->Close(); });
    closer1.join();
    closer2.join();
    reader.join();
    writer.join();
  }
}

// Each side of a connection is one descriptor: nothing else is opened to wake its calls.
TEST(TCP, OneDescriptorPerConnection) {
  auto count = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; fd++) n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
  };
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int before = count();
  std::vector<ConnPtr> conns;
  for (int i = 0; i < 20; i++) {
    auto c = DialTCP(Context(), (*ln)->Address().address, 5s);
    ASSERT_TRUE(c);
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s);
    conns.push_back(*c);
    conns.push_back(*s);
  }
  EXPECT_EQ(count(), before + 40);
  for (auto& c : conns) (void)c->Close();
  EXPECT_EQ(count(), before);
}

// A read and a write blocked on one connection from two threads: a deadline of one direction
// wakes that call only, Close wakes the other.
TEST(TCP, DeadlineWakesItsOwnDirectionAndCloseWakesBoth) {
  auto [client, server] = Connect();
  std::atomic<bool> read_done{false}, write_done{false};
  std::thread reader([&, s = server] {
    std::uint8_t b[1];
    auto r = s->Read(b);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    read_done = true;
  });
  std::thread writer([&, s = server] {
    Bytes chunk(1 << 20);
    Error err;
    for (int i = 0; i < 256 && !err; i++) err = WriteAll(*s, chunk);
    EXPECT_TRUE(Is(err, ErrClosed)) << err.Message();
    write_done = true;
  });
  std::this_thread::sleep_for(50ms);  // both calls are blocked by now (the peer reads nothing)
  (void)server->SetReadDeadline(std::chrono::steady_clock::now());
  reader.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(write_done.load());
  (void)server->Close();
  writer.join();
  EXPECT_TRUE(read_done && write_done);
}

// The listening socket survives a descriptor shortage: Accept pauses, and takes the waiting
// connection once a descriptor is free again.
TEST(TCP, AcceptWaitsOutADescriptorShortage) {
  // The undefined-behaviour sanitizer's vptr check probes memory through a pipe: with no
  // descriptor free it reports valid objects as broken, so no shortage can be tested under it.
  if (dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr) {
    GTEST_SKIP() << "descriptor shortage is not testable under the vptr check";
  }
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto client = DialTCP(Context(), (*ln)->Address().address, 5s);
  ASSERT_TRUE(client);
  // Take every descriptor left under a lowered limit.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; fd++) highest = fcntl(fd, F_GETFD) >= 0 ? fd : highest;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  std::atomic<bool> accepted{false};
  std::thread t([&] {
    auto c = (*ln)->Accept();
    EXPECT_TRUE(c) << c.error().Message();
    accepted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(accepted.load());
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  t.join();
  EXPECT_TRUE(accepted.load());
}

TEST(UDP, SendReceiveAndDeadline) {
  auto a = ListenUDP("127.0.0.1:0");
  auto b = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*a)->WriteTo(AsBytes("ping"), (*b)->LocalAddr()));
  std::uint8_t buf[64];
  (void)(*b)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto got = (*b)->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(AsString(ByteView(buf, got->first)), "ping");
  EXPECT_EQ(got->second, (*a)->LocalAddr());
  (void)(*b)->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
  EXPECT_TRUE(IsTimeout((*b)->ReadFrom(buf).error()));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    (void)(*b)->Close();
  });
  (void)(*b)->SetReadDeadline(kNoDeadline);
  EXPECT_TRUE(Is((*b)->ReadFrom(buf).error(), ErrClosed));
  t.join();
}

// Datagrams sent in one batch arrive whole, in order, over several batch reads smaller than the
// batch, each with its sender; an empty socket times out like ReadFrom. Runs of equal sizes (sent
// as one segmented message each where the kernel can) longer than a message holds, a shorter one
// ending a run, a longer one after it and an empty one keep their bounds too.
TEST(UDP, BatchWriteAndReadKeepEveryDatagramAndItsSender) {
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    auto a = ListenUDP(host);
    auto b = ListenUDP(host);
    if (!a || !b) continue;  // no IPv6 loopback here
    auto* wa = dynamic_cast<PacketBatcher*>(a->get());
    auto* rb = dynamic_cast<PacketBatcher*>(b->get());
    ASSERT_TRUE(wa && rb);
    // Two batches, each read before the next is sent: the receive buffer holds either.
    std::vector<std::vector<Bytes>> batches(2);
    for (int i = 0; i < 70; ++i)
      batches[0].emplace_back(static_cast<std::size_t>(1 + i * 17), static_cast<std::uint8_t>(i));
    const std::pair<std::size_t, int> runs[] = {{1200, 70}, {300, 1},  {1200, 3}, {0, 1},
                                                {900, 5},   {1400, 2}, {64, 1},   {64, 1}};
    for (auto [size, count] : runs) {
      for (int i = 0; i < count; ++i)
        batches[1].emplace_back(size, static_cast<std::uint8_t>(batches[1].size()));
    }
    std::vector<Bytes> bufs(5, Bytes(2048));
    std::vector<Datagram> dg(bufs.size());
    for (std::size_t i = 0; i < bufs.size(); ++i) dg[i].buf = bufs[i];
    const SocketAddress sender = SocketAddressOf((*a)->LocalAddr());
    for (const std::vector<Bytes>& sent : batches) {
      std::vector<ByteView> views(sent.begin(), sent.end());
      ASSERT_FALSE(wa->WriteBatch(views, (*b)->LocalAddr())) << host;
      (void)(*b)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      std::vector<Bytes> got;
      // The first one through ReadFrom: plain reads and batch reads share what arrived.
      auto first = (*b)->ReadFrom(bufs[0]);
      ASSERT_TRUE(first) << first.error().Message();
      EXPECT_EQ(first->second, (*a)->LocalAddr()) << host;
      got.emplace_back(bufs[0].begin(),
                       bufs[0].begin() + static_cast<std::ptrdiff_t>(first->first));
      while (got.size() < sent.size()) {
        auto n = rb->ReadBatch(dg);
        ASSERT_TRUE(n) << n.error().Message();
        ASSERT_GE(*n, 1u);
        for (std::size_t i = 0; i < *n; ++i) {
          got.emplace_back(dg[i].buf.begin(),
                           dg[i].buf.begin() + static_cast<std::ptrdiff_t>(dg[i].size));
          EXPECT_TRUE(SameSocketAddress(dg[i].from, sender)) << host;
          EXPECT_EQ(UDPAddrOf(dg[i].from), (*a)->LocalAddr()) << host;
        }
      }
      EXPECT_EQ(got, sent) << host;
    }
    (void)(*b)->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
    auto none = rb->ReadBatch(dg);
    ASSERT_FALSE(none);
    EXPECT_TRUE(IsTimeout(none.error()));
  }
}

TEST(SameSocketAddress, MappedIPv4EqualsIPv4) {
  SocketAddress v4 = SocketAddressOf(UDPAddr{"127.0.0.1", 5000});
  sockaddr_in6 m{};
  m.sin6_family = AF_INET6;
  m.sin6_port = htons(5000);
  m.sin6_addr.s6_addr[10] = m.sin6_addr.s6_addr[11] = 0xff;
  m.sin6_addr.s6_addr[12] = 127;
  m.sin6_addr.s6_addr[15] = 1;
  SocketAddress mapped;
  mapped.len = sizeof m;
  std::memcpy(mapped.bytes, &m, sizeof m);
  EXPECT_TRUE(SameSocketAddress(v4, mapped));
  EXPECT_EQ(UDPAddrOf(mapped), (UDPAddr{"127.0.0.1", 5000}));
  EXPECT_FALSE(SameSocketAddress(v4, SocketAddressOf(UDPAddr{"127.0.0.1", 5001})));
  EXPECT_FALSE(SameSocketAddress(v4, SocketAddressOf(UDPAddr{"127.0.0.2", 5000})));
  EXPECT_FALSE(SameSocketAddress(v4, SocketAddressOf(UDPAddr{"::1", 5000})));
  EXPECT_TRUE(
      SameSocketAddress(SocketAddressOf(UDPAddr{"::1", 7}), SocketAddressOf(UDPAddr{"::1", 7})));
  EXPECT_FALSE(SameSocketAddress(v4, SocketAddress{}));
}

TEST(Pipe, RoundTripShortReadsAndEOF) {
  auto [a, b] = Pipe({.max_read_chunk = 3});
  ASSERT_FALSE(WriteString(*a, "hello world"));
  std::uint8_t buf[16];
  auto n = b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  (void)a->Close();
  auto rest = ReadAll(*b);
  ASSERT_TRUE(rest);
  EXPECT_EQ(AsString(*rest), "lo world");
  EXPECT_TRUE(Is(b->Write(AsBytes("x")).error(), ErrClosedPipe));
  EXPECT_TRUE(Is(a->Read(buf).error(), ErrClosed));
}

TEST(Pipe, DeadlineBackPressureAndBreak) {
  auto [a, b] = Pipe({.buffer_limit = 4});
  (void)a->SetWriteDeadline(std::chrono::steady_clock::now() + 10ms);
  EXPECT_TRUE(IsTimeout(a->Write(AsBytes("123456")).error()));
  std::uint8_t buf[8];
  (void)b->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
  auto n = b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);  // only what fitted was buffered
  EXPECT_TRUE(IsTimeout(b->Read(buf).error()));
  b->Break(Error("link lost"));
  EXPECT_EQ(a->Read(buf).error().Message(), "link lost");
  EXPECT_EQ(b->Write(AsBytes("x")).error().Message(), "link lost");
}

TEST(Pipe, LatencyDelaysDelivery) {
  auto [a, b] = Pipe({.latency = 30ms});
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(WriteString(*a, "x"));
  std::uint8_t buf[1];
  ASSERT_TRUE(b->Read(buf));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Pipe, CloseWakesBlockedRead) {
  auto [a, b] = Pipe();
  std::thread t([b = b] {
    std::this_thread::sleep_for(5ms);
    (void)b->Close();
  });
  std::uint8_t buf[1];
  EXPECT_TRUE(Is(b->Read(buf).error(), ErrClosed));
  t.join();
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Under QEL_TEST_LOOPBACK_ONLY (which ctest sets for every test) a lookup of a name, a
// connection or a datagram to an address off the machine ends the process; loopback stays open.
TEST(LoopbackOnly, LeavingTheMachineEndsTheTest) {
  ::setenv("QEL_TEST_LOOPBACK_ONLY", "1", 1);
  EXPECT_DEATH((void)DialTCP(Context(), "gw.example.org:80", std::chrono::seconds(1)),
               "a test looked up gw.example.org, outside loopback");
  EXPECT_DEATH((void)DialTCP(Context(), "192.0.2.1:9", std::chrono::seconds(1)),
               "a test connected to 192.0.2.1:9, outside loopback");
  EXPECT_DEATH((void)DialTCP(Context(), "[2001:db8::1]:9", std::chrono::seconds(1)),
               "a test connected to \\[2001:db8::1\\]:9, outside loopback");
  EXPECT_DEATH(
      {
        auto pc = ListenUDP("127.0.0.1:0");
        if (pc) (void)(*pc)->WriteTo(Bytes{1}, UDPAddr{"10.1.2.3", 9});
      },
      "a test sent a datagram to 10.1.2.3:9, outside loopback");
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto port = SplitHostPort((*ln)->Address().address)->second;
    auto c = DialTCP(Context(), host + ":" + port, std::chrono::seconds(5));
    EXPECT_TRUE(c) << host << ": " << c.error().Message();
  }
}

}  // namespace
}  // namespace qel
