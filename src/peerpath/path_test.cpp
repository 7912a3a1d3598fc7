#include "peerpath/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/pipe.h"
#include "peerpath/crypto.h"
#include "peerpath/rawstream_testutil.h"

namespace qel::peerpath {
namespace {

using namespace std::chrono_literals;

Bytes Hex(std::string_view h) {
  return *HexDecode(h);
}

Bytes SeqBytes(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

HelloNonce NonceFrom(std::uint8_t from) {
  HelloNonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(from + i);
  return n;
}

// Golden values computed independently (Python's cryptography package) for key 00..1f,
// session "sess-42", host nonce a0..af and viewer nonce b0..bf.
const Bytes kGoldenKey = SeqBytes(0, 32);
constexpr std::string_view kGoldenSession = "sess-42";
constexpr std::string_view kHostHello =
    "51454c310107736573732d3432a0a1a2a3a4a5a6a7a8a9aaabacadaeafd3d6497363826501e793d936c90b8874"
    "71e3791a2816108dd8bb8bd573540b52";
constexpr std::string_view kViewerHello =
    "51454c310207736573732d3432b0b1b2b3b4b5b6b7b8b9babbbcbdbebf470e03d2ec96817fb816e5b96a3c1256"
    "9171d5d6c72a60ec88f7a7aa2fa50cd1";
constexpr std::string_view kKeyH2V =
    "678dbec39adf2b2d343f16c09be499893c7cb10957db8877f9d456e7c4ffd362";
constexpr std::string_view kKeyV2H =
    "7182d4b2873a8fb84cecc6c36b9d09a3f46ed56c388247e1a595884e83e96e61";
// Host's first frame ("hello viewer", counter 1), second (empty chunk, counter 2) and the
// viewer's first frame ("hi", counter 1).
constexpr std::string_view kHostFrame1 =
    "00000024000000000000000162c1b2b6318cbae7da766baf821c6d7d0fe3d4cab05807b59343c822";
constexpr std::string_view kHostFrame2 = "0000001800000000000000020a4b6ddd7c5fd0175c96c32e2da12276";
constexpr std::string_view kViewerFrame1 =
    "0000001a0000000000000001ced7ec7b05a3b698a45d4ee46046a54022d2";

// A connection that records every write (and counts reads) of the connection it wraps.
class recordingConn : public Conn {
 public:
  explicit recordingConn(ConnPtr c) : c_(std::move(c)) {}
  Result<std::size_t> Read(MutableByteView b) override {
    ++reads;
    return c_->Read(b);
  }
  Result<std::size_t> Write(ByteView b) override {
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    return c_->Write(b);
  }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override {
    return ignore_deadlines ? Error() : c_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(TimePoint t) override {
    return ignore_deadlines ? Error() : c_->SetWriteDeadline(t);
  }

  std::vector<Bytes> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  Bytes written() {
    Bytes all;
    for (auto& w : writes()) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  void clear() {
    std::lock_guard lk(mu_);
    writes_.clear();
  }

  std::atomic<int> reads{0};
  bool ignore_deadlines = false;

 private:
  ConnPtr c_;
  std::mutex mu_;
  std::vector<Bytes> writes_;
};

// A recording connection that can send several writes in one go; it records each such call (the
// sizes of its parts) and then writes the parts as Write would.
class eachRecordingConn final : public recordingConn, public EachWriter {
 public:
  using recordingConn::recordingConn;
  Error WriteEach(std::span<const ByteView> bufs) override {
    std::vector<std::size_t> sizes;
    for (ByteView b : bufs) sizes.push_back(b.size());
    {
      std::lock_guard lk(each_mu_);
      calls_.push_back(sizes);
    }
    for (ByteView b : bufs) {
      if (Error e = WriteAll(*this, b)) return e;
    }
    return {};
  }
  std::vector<std::vector<std::size_t>> calls() {
    std::lock_guard lk(each_mu_);
    return calls_;
  }

 private:
  std::mutex each_mu_;
  std::vector<std::vector<std::size_t>> calls_;
};

HandshakeOptions PinnedNonce(std::uint8_t from, Clock* clock = &RealClock()) {
  HandshakeOptions o;
  o.clock = clock;
  o.random = [from](MutableByteView out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return Error();
  };
  return o;
}

struct sealedPair {
  ConnPtr host, viewer;
  std::shared_ptr<recordingConn> host_raw, viewer_raw;
};

// Runs both hellos over a pipe; the raw ends record what each side writes.
// With host_each the host's raw end can send several writes in one go.
sealedPair Connect(PipeOptions popts = {}, ByteView host_key = kGoldenKey,
                   ByteView viewer_key = kGoldenKey, bool host_each = false) {
  auto [a, b] = Pipe(popts);
  sealedPair p;
  p.host_raw =
      host_each ? std::make_shared<eachRecordingConn>(a) : std::make_shared<recordingConn>(a);
  p.viewer_raw = std::make_shared<recordingConn>(b);
  auto vf = std::async(std::launch::async, [&] {
    return Handshake(p.viewer_raw, viewer_key, kGoldenSession, false, PinnedNonce(0xb0));
  });
  auto h = Handshake(p.host_raw, host_key, kGoldenSession, true, PinnedNonce(0xa0));
  auto v = vf.get();
  EXPECT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  if (h) p.host = *h;
  if (v) p.viewer = *v;
  return p;
}

Bytes ReadN(Conn& c, std::size_t n) {
  Bytes out(n);
  Error e = ReadFull(c, out);
  EXPECT_FALSE(e) << e.Message();
  return out;
}

// One sealed frame as a peer with these keys would send it.
Bytes Frame(ByteView key, std::uint8_t role, std::uint64_t counter, ByteView plain) {
  auto c = gcmCipher::New(key);
  Bytes out(4 + 8 + plain.size() + kTagSize);
  std::uint32_t n = static_cast<std::uint32_t>(8 + plain.size() + kTagSize);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  EXPECT_FALSE((*c)->Seal(frameNonce(role, counter), plain, out.data() + 12));
  return out;
}

TEST(Crypto, DecodeKey) {
  std::string good = Base64Encode(SeqBytes(1, 32));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {"", false},
      {Base64Encode(SeqBytes(1, 31)), false},
      {Base64Encode(SeqBytes(1, 33)), false},
      {Base64Encode(SeqBytes(1, 32), Base64::kRawStd), false},  // padding missing
      {Base64Encode(Bytes(32, 0xfb), Base64::kURL), false},     // uses - and _
      {"not base64 at all!!", false},
  };
  for (const auto& c : cases) {
    Bytes k = DecodeKey(c.text);
    EXPECT_EQ(!k.empty(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(k, SeqBytes(1, 32));
    }
  }
  EXPECT_EQ(DecodeKey(Base64Encode(Bytes(32, 0xfb), Base64::kStd)).size(), 32u);
}

TEST(Crypto, GoldenHelloAndKeys) {
  EXPECT_EQ(HexEncode(encodeHello(kGoldenKey, kRoleHost, kGoldenSession, NonceFrom(0xa0))),
            kHostHello);
  EXPECT_EQ(HexEncode(encodeHello(kGoldenKey, kRoleViewer, kGoldenSession, NonceFrom(0xb0))),
            kViewerHello);
  auto keys = deriveKeys(kGoldenKey, NonceFrom(0xa0), NonceFrom(0xb0));
  ASSERT_TRUE(keys);
  EXPECT_EQ(HexEncode(keys->host_to_viewer), kKeyH2V);
  EXPECT_EQ(HexEncode(keys->viewer_to_host), kKeyV2H);
}

TEST(Handshake, GoldenWireBytes) {
  auto p = Connect();
  ASSERT_TRUE(p.host && p.viewer);
  EXPECT_EQ(HexEncode(p.host_raw->written()), kHostHello);
  EXPECT_EQ(HexEncode(p.viewer_raw->written()), kViewerHello);
  // Each hello is one write.
  EXPECT_EQ(p.host_raw->writes().size(), 1u);
  p.host_raw->clear();
  p.viewer_raw->clear();

  ASSERT_TRUE(p.host->Write(AsBytes("hello viewer")));
  ASSERT_TRUE(p.host->Write({}));
  ASSERT_TRUE(p.viewer->Write(AsBytes("hi")));
  EXPECT_EQ(AsString(ReadN(*p.viewer, 12)), "hello viewer");
  EXPECT_EQ(AsString(ReadN(*p.host, 2)), "hi");
  // A write of zero bytes sends nothing; the length goes out as a write of its own.
  auto w = p.host_raw->writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].size(), 4u);
  EXPECT_EQ(HexEncode(p.host_raw->written()), kHostFrame1);
  EXPECT_EQ(HexEncode(p.viewer_raw->written()), kViewerFrame1);
}

TEST(Handshake, EmptyFrameFromGoldenPeer) {
  // The viewer reads the golden empty frame (counter 2) as a read of 0 bytes.
  auto [a, b] = Pipe();
  auto vf = std::async(std::launch::async, [&, b = b] {
    return Handshake(b, kGoldenKey, kGoldenSession, false, PinnedNonce(0xb0));
  });
  ASSERT_FALSE(WriteAll(*a, Hex(kHostHello)));
  Bytes viewer_hello(Hex(kViewerHello).size());
  ASSERT_FALSE(ReadFull(*a, viewer_hello));
  auto v = vf.get();
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_FALSE(WriteAll(*a, Hex(kHostFrame1)));
  ASSERT_FALSE(WriteAll(*a, Hex(kHostFrame2)));
  EXPECT_EQ(AsString(ReadN(**v, 12)), "hello viewer");
  Bytes buf(8);
  auto n = (*v)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
}

// A peer that writes exactly the given hello bytes; the end under test is the host.
struct helloCase {
  std::string name;
  Bytes hello;
  bool accept;
  bool only_head = false;  // refused after the first 6 bytes: the rest is never sent
};

Bytes CraftHello(std::string_view magic, std::uint8_t role, std::uint8_t len, std::string sid,
                 ByteView key = kGoldenKey, const HelloNonce& nonce = NonceFrom(0xb0)) {
  Bytes h(magic.begin(), magic.end());
  h.push_back(role);
  h.push_back(len);
  h.insert(h.end(), sid.begin(), sid.end());
  h.insert(h.end(), nonce.begin(), nonce.end());
  Mac m = helloMAC(key, role, AsBytes(sid), nonce);
  h.insert(h.end(), m.begin(), m.end());
  return h;
}

TEST(Handshake, AcceptRejectTable) {
  Bytes bad_mac = CraftHello("QEL1", kRoleViewer, 7, "sess-42");
  bad_mac.back() ^= 1;
  Bytes bad_nonce = CraftHello("QEL1", kRoleViewer, 7, "sess-42");
  bad_nonce[6 + 7] ^= 1;  // the MAC covers the nonce
  std::vector<helloCase> cases = {
      {"good", CraftHello("QEL1", kRoleViewer, 7, "sess-42"), true},
      {"magic", CraftHello("QEL2", kRoleViewer, 7, "sess-42"), false, true},
      {"len0", CraftHello("QEL1", kRoleViewer, 0, ""), false, true},
      {"len65", CraftHello("QEL1", kRoleViewer, 65, std::string(65, 'x')), false, true},
      {"role3", CraftHello("QEL1", 3, 7, "sess-42"), false, true},
      {"role0", CraftHello("QEL1", 0, 7, "sess-42"), false, true},
      {"same role", CraftHello("QEL1", kRoleHost, 7, "sess-42"), false},
      {"bad mac", bad_mac, false},
      {"nonce changed", bad_nonce, false},
      {"other session", CraftHello("QEL1", kRoleViewer, 7, "sess-43"), false},
      {"other key", CraftHello("QEL1", kRoleViewer, 7, "sess-42", SeqBytes(9, 32)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pipe();
    auto hf = std::async(std::launch::async,
                         [&, a = a] { return Handshake(a, kGoldenKey, kGoldenSession, true); });
    Bytes host_hello(kHelloFixedSize + kGoldenSession.size());
    ASSERT_FALSE(ReadFull(*b, host_hello));
    ByteView send = c.hello;
    if (c.only_head) send = send.first(kHelloHeadSize);
    ASSERT_FALSE(WriteAll(*b, send));
    ASSERT_EQ(hf.wait_for(5s), std::future_status::ready) << "hello did not decide";
    auto r = hf.get();
    EXPECT_EQ(r.has_value(), c.accept);
    if (!c.accept) {
      EXPECT_TRUE(Is(r.error(), ErrRejected)) << r.error().Message();
      // The refusing end closed its connection.
      Bytes one(1);
      EXPECT_TRUE(Is(b->Read(one).error(), ErrEOF));
    }
  }
}

TEST(Handshake, RefusesBadArgumentsBeforeSending) {
  struct Case {
    std::string name;
    Bytes key;
    std::string sid;
    bool ok;
  } cases[] = {
      {"sid 64", kGoldenKey, std::string(64, 's'), true},
      {"sid 65", kGoldenKey, std::string(65, 's'), false},
      {"sid empty", kGoldenKey, "", false},
      {"key 31", SeqBytes(0, 31), "s", false},
      {"key 33", SeqBytes(0, 33), "s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pipe();
    if (c.ok) {
      auto vf =
          std::async(std::launch::async, [&, b = b] { return Handshake(b, c.key, c.sid, false); });
      auto h = Handshake(a, c.key, c.sid, true);
      EXPECT_TRUE(h);
      EXPECT_TRUE(vf.get());
      continue;
    }
    auto h = Handshake(a, c.key, c.sid, true);
    ASSERT_FALSE(h);
    EXPECT_TRUE(Is(h.error(), ErrRejected));
    Bytes one(1);
    auto n = b->Read(one);  // nothing was sent before the close
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrEOF));
  }
}

TEST(Handshake, BothHostsRefuseEachOther) {
  auto [a, b] = Pipe();
  auto f = std::async(std::launch::async,
                      [&, b = b] { return Handshake(b, kGoldenKey, kGoldenSession, true); });
  auto h = Handshake(a, kGoldenKey, kGoldenSession, true);
  auto g = f.get();
  ASSERT_FALSE(h);
  ASSERT_FALSE(g);
  EXPECT_TRUE(Is(h.error(), ErrRejected) || Is(g.error(), ErrRejected));
}

TEST(Handshake, DifferentKeysOrSessionsRefuse) {
  {
    auto [a, b] = Pipe();
    auto f = std::async(std::launch::async, [&, b = b] {
      return Handshake(b, SeqBytes(5, 32), kGoldenSession, false);
    });
    EXPECT_FALSE(Handshake(a, kGoldenKey, kGoldenSession, true));
    EXPECT_FALSE(f.get());
  }
  {
    auto [a, b] = Pipe();
    auto f = std::async(std::launch::async,
                        [&, b = b] { return Handshake(b, kGoldenKey, "other", false); });
    EXPECT_FALSE(Handshake(a, kGoldenKey, kGoldenSession, true));
    EXPECT_FALSE(f.get());
  }
}

TEST(Handshake, SilentPeerDroppedAfterEightSecondsWithoutDeadlines) {
  FakeClock clock;
  auto [a, b] = Pipe();
  auto raw = std::make_shared<recordingConn>(a);
  raw->ignore_deadlines = true;  // like the relay websocket
  HandshakeOptions o;
  o.clock = &clock;
  auto f = std::async(std::launch::async,
                      [&] { return Handshake(raw, kGoldenKey, kGoldenSession, true, o); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(7900ms);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock.Advance(100ms);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrRejected));  // the read error
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Handshake, TimerStoppedOnSuccess) {
  FakeClock clock;
  auto [a, b] = Pipe();
  auto f = std::async(std::launch::async, [&, b = b] {
    return Handshake(b, kGoldenKey, kGoldenSession, false, PinnedNonce(1, &clock));
  });
  auto h = Handshake(a, kGoldenKey, kGoldenSession, true, PinnedNonce(2, &clock));
  ASSERT_TRUE(h);
  ASSERT_TRUE(f.get());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10s);
  ASSERT_TRUE((*h)->Write(AsBytes("x")));
}

TEST(Sealed, FortyThousandBytesAreThreeFrames) {
  auto p = Connect();
  ASSERT_TRUE(p.host && p.viewer);
  p.host_raw->clear();
  Bytes data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto n = p.host->Write(data);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 40000u);
  auto w = p.host_raw->writes();
  ASSERT_EQ(w.size(), 6u);
  const std::size_t chunks[] = {16384, 16384, 7232};
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(w[2 * f].size(), 4u);
    std::uint32_t len =
        (w[2 * f][0] << 24) | (w[2 * f][1] << 16) | (w[2 * f][2] << 8) | w[2 * f][3];
    EXPECT_EQ(len, 8 + chunks[f] + 16);
    EXPECT_EQ(w[2 * f + 1].size(), len);
    std::uint64_t ctr = 0;
    for (int i = 0; i < 8; ++i) ctr = (ctr << 8) | w[2 * f + 1][i];
    EXPECT_EQ(ctr, static_cast<std::uint64_t>(f + 1));
  }
  EXPECT_EQ(ReadN(*p.viewer, 40000), data);
}

TEST(Sealed, ACarrierThatCanSendsEachFramesTwoWritesInOneGoWithTheSameBytes) {
  Bytes data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<Bytes> writes[2];
  for (bool each : {false, true}) {
    auto p = Connect({}, kGoldenKey, kGoldenKey, each);
    ASSERT_TRUE(p.host && p.viewer);
    p.host_raw->clear();
    ASSERT_TRUE(p.host->Write(data));
    writes[each] = p.host_raw->writes();
    EXPECT_EQ(ReadN(*p.viewer, 40000), data);
    if (!each) continue;
    // One call per frame, its length and the rest as the two writes of the frame.
    auto calls = static_cast<eachRecordingConn&>(*p.host_raw).calls();
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t f = 0; f < calls.size(); ++f) {
      ASSERT_EQ(calls[f].size(), 2u);
      EXPECT_EQ(calls[f][0], 4u);
      EXPECT_EQ(calls[f][1], writes[each][2 * f + 1].size());
    }
  }
  // The same writes with the same bytes either way (same keys, same counters).
  EXPECT_EQ(writes[true], writes[false]);
}

// The viewer's sealed end over a raw pipe end on which a test writes crafted frames.
struct rawPeer {
  ConnPtr sealed;
  std::shared_ptr<PipeConn> raw;
  std::shared_ptr<recordingConn> rec;
};

rawPeer RawHostPeer() {
  auto [a, b] = Pipe();
  rawPeer p;
  p.raw = a;
  p.rec = std::make_shared<recordingConn>(b);
  auto keys = deriveKeys(kGoldenKey, NonceFrom(0xa0), NonceFrom(0xb0));
  p.sealed = *newSecureConn(p.rec, kRoleViewer, *keys);
  return p;
}

Bytes H2V() {
  return Hex(kKeyH2V);
}

TEST(Sealed, FrameLengthBounds) {
  struct Case {
    std::uint32_t n;
    bool ok;
  } cases[] = {{23, false}, {24, true}, {25, true}, {65536, true}, {65537, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto p = RawHostPeer();
    Bytes f;
    if (c.ok) {
      f = Frame(H2V(), kRoleHost, 1, Bytes(c.n - 24, 0x5a));
    } else {
      f = {static_cast<std::uint8_t>(c.n >> 24), static_cast<std::uint8_t>(c.n >> 16),
           static_cast<std::uint8_t>(c.n >> 8), static_cast<std::uint8_t>(c.n)};
    }
    ASSERT_FALSE(WriteAll(*p.raw, f));
    Bytes buf(70000);
    auto r = p.sealed->Read(buf);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.n - 24);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF)) << r.error().Message();
    }
  }
}

TEST(Sealed, ReplayReorderAndTamperFail) {
  Bytes k = H2V();
  Bytes f1 = Frame(k, kRoleHost, 1, AsBytes("one")), f2 = Frame(k, kRoleHost, 2, AsBytes("two")),
        f3 = Frame(k, kRoleHost, 3, AsBytes("three"));
  Bytes tampered = f2;
  tampered[14] ^= 0x01;
  Bytes wrong_role = Frame(k, kRoleViewer, 2, AsBytes("two"));  // own role's nonce
  struct Case {
    std::string name;
    std::vector<Bytes> frames;
    int good_reads;
  } cases[] = {
      {"in order", {f1, f2, f3}, 3},
      {"replay", {f1, f1}, 1},
      {"reorder", {f2, f1}, 0},
      {"skip", {f1, f3}, 1},
      {"tampered", {f1, tampered}, 1},
      {"wrong role nonce", {f1, wrong_role}, 1},
      {"counter zero", {Frame(k, kRoleHost, 0, AsBytes("z"))}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RawHostPeer();
    for (const auto& f : c.frames) ASSERT_FALSE(WriteAll(*p.raw, f));
    Bytes buf(64);
    int good = 0;
    Error err;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      auto r = p.sealed->Read(buf);
      if (!r) {
        err = r.error();
        break;
      }
      ++good;
    }
    EXPECT_EQ(good, c.good_reads);
    if (good < static_cast<int>(c.frames.size())) {
      ASSERT_TRUE(err);
      // A failed read leaves the connection unusable.
      ASSERT_FALSE(WriteAll(*p.raw, Frame(k, kRoleHost, good + 1, AsBytes("late"))));
      EXPECT_FALSE(p.sealed->Read(buf));
    }
  }
}

TEST(Sealed, RecordedConnectionReplayedToNewOneFails) {
  // Record everything the viewer sends on one connection.
  auto p = Connect();
  ASSERT_TRUE(p.host && p.viewer);
  ASSERT_TRUE(p.viewer->Write(AsBytes("transfer 100 to mallory")));
  EXPECT_EQ(AsString(ReadN(*p.host, 23)), "transfer 100 to mallory");
  Bytes recorded = p.viewer_raw->written();

  // Play it to a new host connection: the hello is accepted (it proves only the key), but
  // the new host nonce gives new keys, so the recorded frames do not open.
  auto [a, b] = Pipe();
  auto hf = std::async(std::launch::async,
                       [&, a = a] { return Handshake(a, kGoldenKey, kGoldenSession, true); });
  Bytes host_hello(kHelloFixedSize + kGoldenSession.size());
  ASSERT_FALSE(ReadFull(*b, host_hello));
  ASSERT_FALSE(WriteAll(*b, recorded));
  auto h = hf.get();
  ASSERT_TRUE(h) << h.error().Message();
  Bytes buf(64);
  auto r = (*h)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "peerpath: message authentication failed");
}

TEST(Sealed, ConnectionsOfOneSessionUseDifferentKeystreams) {
  // Same key, same session, same plaintext: two connections never send the same ciphertext.
  auto [a1, b1] = Pipe();
  auto [a2, b2] = Pipe();
  auto r1 = std::make_shared<recordingConn>(a1), r2 = std::make_shared<recordingConn>(a2);
  ConnPtr hosts[2];
  for (int i = 0; i < 2; ++i) {
    ConnPtr raw = i == 0 ? ConnPtr(r1) : ConnPtr(r2);
    ConnPtr peer = i == 0 ? ConnPtr(b1) : ConnPtr(b2);
    auto vf = std::async(std::launch::async,
                         [&, peer] { return Handshake(peer, kGoldenKey, kGoldenSession, false); });
    auto h = Handshake(raw, kGoldenKey, kGoldenSession, true);
    ASSERT_TRUE(h && vf.get());
    hosts[i] = *h;
  }
  r1->clear();
  r2->clear();
  ASSERT_TRUE(hosts[0]->Write(AsBytes("same plaintext")));
  ASSERT_TRUE(hosts[1]->Write(AsBytes("same plaintext")));
  EXPECT_NE(r1->written(), r2->written());
}

TEST(Sealed, ShortReadsDoNotReadTheConnectionAgain) {
  auto p = RawHostPeer();
  Bytes data = SeqBytes(0, 100);
  ASSERT_FALSE(WriteAll(*p.raw, Frame(H2V(), kRoleHost, 1, data)));
  Bytes got;
  std::array<std::uint8_t, 10> buf{};
  auto n = p.sealed->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  got.insert(got.end(), buf.begin(), buf.end());
  int reads = p.rec->reads;
  for (int i = 0; i < 9; ++i) {
    n = p.sealed->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    got.insert(got.end(), buf.begin(), buf.end());
  }
  EXPECT_EQ(p.rec->reads, reads);
  EXPECT_EQ(got, data);
}

TEST(Sealed, ReadTimeoutMidFrameKeepsTheStream) {
  auto p = RawHostPeer();
  Bytes f = Frame(H2V(), kRoleHost, 1, AsBytes("patience"));
  ASSERT_FALSE(WriteAll(*p.raw, ByteView(f).first(7)));
  (void)p.sealed->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  Bytes buf(16);
  auto r = p.sealed->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
  (void)p.sealed->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(WriteAll(*p.raw, ByteView(f).subspan(7)));
  r = p.sealed->Read(buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(AsString(ByteView(buf).first(*r)), "patience");
}

TEST(Sealed, EndOfStreamAtAndInsideAFrame) {
  {
    auto p = RawHostPeer();
    (void)p.raw->Close();
    Bytes buf(8);
    EXPECT_TRUE(Is(p.sealed->Read(buf).error(), ErrEOF));
  }
  {
    auto p = RawHostPeer();
    Bytes f = Frame(H2V(), kRoleHost, 1, AsBytes("cut"));
    ASSERT_FALSE(WriteAll(*p.raw, ByteView(f).first(10)));
    (void)p.raw->Close();
    Bytes buf(8);
    EXPECT_TRUE(Is(p.sealed->Read(buf).error(), ErrUnexpectedEOF));
  }
}

TEST(Sealed, ConcurrentBulkBothWaysWithShortReads) {
  PipeOptions o;
  o.max_read_chunk = 1000;
  o.buffer_limit = 64 * 1024;
  auto p = Connect(o);
  ASSERT_TRUE(p.host && p.viewer);
  constexpr std::size_t kSize = 1 << 20;
  Bytes a(kSize), b(kSize);
  for (std::size_t i = 0; i < kSize; ++i) {
    a[i] = static_cast<std::uint8_t>(i * 31 + 1);
    b[i] = static_cast<std::uint8_t>(i * 17 + 3);
  }
  auto send = [](ConnPtr c, const Bytes& d) {
    // Writes of odd sizes, some larger than a chunk.
    std::size_t off = 0, step = 1;
    while (off < d.size()) {
      std::size_t k = std::min(d.size() - off, step);
      ASSERT_TRUE(c->Write(ByteView(d).subspan(off, k)));
      off += k;
      step = step * 3 % 50000 + 1;
    }
  };
  std::thread t1(send, p.host, std::cref(a));
  std::thread t2(send, p.viewer, std::cref(b));
  Bytes got_v = ReadN(*p.viewer, kSize), got_h = ReadN(*p.host, kSize);
  t1.join();
  t2.join();
  EXPECT_EQ(got_v, a);
  EXPECT_EQ(got_h, b);
}

using testing::RawStreamConn;

TEST(Sealed, AnswersCapabilitiesFromTheWrappedConnection) {
  auto [a, b] = Pipe();
  auto keys = deriveKeys(kGoldenKey, NonceFrom(0), NonceFrom(1));
  auto plain = *newSecureConn(a, kRoleHost, *keys);
  EXPECT_FALSE(isRawStream(*plain));
  EXPECT_FALSE(connDoneOf(*plain).has_value());

  auto cap = std::make_shared<RawStreamConn>(b);
  auto sealed = *newSecureConn(cap, kRoleViewer, *keys);
  EXPECT_TRUE(isRawStream(*sealed));
  auto done = connDoneOf(*sealed);
  ASSERT_TRUE(done);
  cap->done.Close();
  EXPECT_TRUE(done->IsClosed());
  EXPECT_EQ(sealed->RemoteAddr(), b->RemoteAddr());
  (void)sealed->Close();
  Bytes one(1);
  EXPECT_TRUE(Is(a->Read(one).error(), ErrEOF));  // closing it closes what it wraps
}

}  // namespace
}  // namespace qel::peerpath
