// QUIC between two loopback sockets: both application protocols, the mark byte, the peer check,
// time-outs, close and the host certificate.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "peerpath/path.h"
#include "peerpath/quic.h"

namespace qel::peerpath {
namespace {

std::shared_ptr<PacketConn> udp() {
  auto s = ListenUDP("127.0.0.1:0");
  EXPECT_TRUE(s.has_value());
  return *s;
}

// A socket whose sends can be switched off, as if the peer vanished from the network.
class MutableSock final : public PacketConn {
 public:
  explicit MutableSock(std::shared_ptr<PacketConn> s) : s_(std::move(s)) {}
  std::atomic<bool> mute{false};
  Result<std::pair<std::size_t, UDPAddr>> ReadFrom(MutableByteView b) override {
    return s_->ReadFrom(b);
  }
  Error WriteTo(ByteView b, const UDPAddr& to) override {
    if (mute) return {};
    return s_->WriteTo(b, to);
  }
  Error Close() override { return s_->Close(); }
  UDPAddr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<PacketConn> s_;
};

// A link that loses and reorders datagrams once armed: of the datagrams it sends, every
// drop_every-th is lost, and in each batch every fifth pair goes out swapped. Batches pass through
// whole, so the connection takes the socket's batch path.
class LossySock final : public PacketConn, public PacketBatcher {
 public:
  LossySock(std::shared_ptr<PacketConn> s, int drop_every)
      : s_(std::move(s)), b_(dynamic_cast<PacketBatcher*>(s_.get())), drop_every_(drop_every) {}
  std::atomic<bool> armed{false};
  std::atomic<int> dropped{0};
  Result<std::pair<std::size_t, UDPAddr>> ReadFrom(MutableByteView b) override {
    return s_->ReadFrom(b);
  }
  Error WriteTo(ByteView b, const UDPAddr& to) override {
    if (lose()) return {};
    return s_->WriteTo(b, to);
  }
  Result<std::size_t> ReadBatch(std::span<Datagram> dgrams) override {
    return b_->ReadBatch(dgrams);
  }
  Error WriteBatch(std::span<const ByteView> dgrams, const UDPAddr& to) override {
    std::vector<ByteView> out;
    for (ByteView d : dgrams) {
      if (!lose()) out.push_back(d);
    }
    if (armed) {
      for (std::size_t i = 1; i < out.size(); i += 10) std::swap(out[i - 1], out[i]);
    }
    return b_->WriteBatch(out, to);
  }
  Error Close() override { return s_->Close(); }
  UDPAddr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  bool lose() {
    if (!armed || ++sent_ % drop_every_ != 0) return false;
    ++dropped;
    return true;
  }
  std::shared_ptr<PacketConn> s_;
  PacketBatcher* b_;
  const int drop_every_;
  std::atomic<int> sent_{0};
};

struct Pair {
  Result<ConnPtr> host = Unexpected(Error("unset"));
  Result<ConnPtr> viewer = Unexpected(Error("unset"));
};

using DialFn =
    std::function<Result<ConnPtr>(const Context&, std::shared_ptr<PacketConn>, const UDPAddr&)>;

Pair connect(std::shared_ptr<PacketConn> hs, std::shared_ptr<PacketConn> vs, const DialFn& dial,
             const quicOptions& host_options = {}) {
  Pair p;
  UDPAddr vaddr = vs->LocalAddr(), haddr = hs->LocalAddr();
  std::jthread h([&] { p.host = serveQUICWith(Context(), hs, vaddr, host_options); });
  p.viewer = dial(Context(), vs, haddr);
  // The host sees the stream with its first bytes (the hello comes first on a real path).
  if (p.viewer) (void)(*p.viewer)->Write(ByteView(reinterpret_cast<const std::uint8_t*>("hi"), 2));
  h.join();
  return p;
}

std::uint8_t pattern(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
}

TEST(QUIC, LargeTransferOnBothProtocols) {
  struct Case {
    std::string name;
    DialFn dial;
    bool raw;
  } cases[] = {{"raw stream", DialQUIC, true}, {"yamux", DialQUICLegacy, false}};
  constexpr std::uint64_t kTotal = 50ull << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connect(udp(), udp(), c.dial);
    ASSERT_TRUE(p.host.has_value()) << p.host.error().Message();
    ASSERT_TRUE(p.viewer.has_value()) << p.viewer.error().Message();
    EXPECT_EQ(isRawStream(**p.host), c.raw);
    EXPECT_EQ(isRawStream(**p.viewer), c.raw);
    ConnPtr host = *p.host, viewer = *p.viewer;
    // The viewer spoke first (the mark byte was consumed by the host), then the host streams.
    std::uint8_t two[2];
    ASSERT_FALSE(ReadFull(*host, MutableByteView(two, 2)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "hi");
    std::jthread writer([&] {
      Bytes chunk(256 * 1024);
      for (std::uint64_t off = 0; off < kTotal; off += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(off + i);
        if (!host->Write(chunk)) return;
      }
    });
    (void)viewer->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    Bytes buf(64 * 1024);
    std::uint64_t got = 0;
    bool same = true;
    auto start = std::chrono::steady_clock::now();
    while (got < kTotal) {
      auto n = viewer->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message() << " after " << got;
      for (std::size_t i = 0; i < *n && same; ++i) same = buf[i] == pattern(got + i);
      got += *n;
    }
    writer.join();
    EXPECT_TRUE(same);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: 50 MiB in %.2f s (%.1f MiB/s)\n", c.name.c_str(), secs, 50 / secs);
    EXPECT_FALSE(viewer->Close());
    EXPECT_FALSE(host->Close());
  }
}

// Arriving bytes go straight into the buffer of a waiting Read when there is one, and to the
// queue when it is full or nobody waits: whatever the read size, and with reads cut short by
// deadlines meanwhile, the viewer gets the stream whole and in order, and far more than its
// window, so the credit given back adds up.
TEST(QUIC, ReadsOfAnySizeGetTheWholeStreamInOrder) {
  struct Case {
    const char* name;
    std::size_t read_size;
    bool short_deadlines;
  } cases[] = {
      {"one byte", 1, false},
      {"less than a packet", 777, false},
      {"a few packets", 5000, false},
      {"more than the window", 300 * 1024, false},
      {"less than a packet, deadlines", 777, true},
      {"more than the window, deadlines", 300 * 1024, true},
  };
  constexpr std::uint64_t kTotal = 3ull << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connect(udp(), udp(), DialQUIC);
    ASSERT_TRUE(p.host.has_value()) << p.host.error().Message();
    ASSERT_TRUE(p.viewer.has_value()) << p.viewer.error().Message();
    ConnPtr host = *p.host, viewer = *p.viewer;
    std::uint8_t two[2];
    ASSERT_FALSE(ReadFull(*host, MutableByteView(two, 2)));
    std::jthread writer([&] {
      // Write sizes that line up neither with packets nor with the reads.
      Bytes chunk(10007);
      for (std::uint64_t off = 0; off < kTotal; off += chunk.size()) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kTotal - off));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
        if (!host->Write(ByteView(chunk).first(n))) return;
      }
    });
    // A failed check leaves early: closing the host lets the writer end before it is joined.
    struct closeHost {
      ConnPtr& c;
      ~closeHost() { (void)c->Close(); }
    } close_host{host};
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    Bytes buf(c.read_size + 16, 0xee);
    std::uint64_t got = 0, bad_at = kTotal;
    while (got < kTotal && std::chrono::steady_clock::now() < give_up) {
      (void)viewer->SetReadDeadline(c.short_deadlines ? std::chrono::steady_clock::now() + 200us
                                                      : give_up);
      auto n = viewer->Read(MutableByteView(buf).first(c.read_size));
      if (!n && c.short_deadlines && IsTimeout(n.error())) continue;
      ASSERT_TRUE(n.has_value()) << n.error().Message() << " after " << got;
      ASSERT_LE(*n, c.read_size);
      for (std::size_t i = 0; i < *n && bad_at == kTotal; ++i) {
        if (buf[i] != pattern(got + i)) bad_at = got + i;
      }
      got += *n;
    }
    writer.join();
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(bad_at, kTotal) << "first wrong byte";
    // Nothing was written past the part of the buffer handed to Read.
    for (std::size_t i = c.read_size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xee);
    EXPECT_FALSE(viewer->Close());
  }
}

// A stream many times both windows crosses a link that loses and reorders datagrams both ways
// (stream data one way, acknowledgements and window updates the other): it arrives whole and in
// order, its end arrives after the last byte, the answer comes back, and both close cleanly.
TEST(QUIC, LossyLinkKeepsTheStreamWholeInOrderAndClosesCleanly) {
  struct Case {
    std::string name;
    DialFn dial;
  } cases[] = {{"viewer windows (raw stream)", DialQUIC}, {"host windows (yamux)", DialQUICLegacy}};
  constexpr std::uint64_t kTotal = 1ull << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hs = std::make_shared<LossySock>(udp(), 23);
    auto vs = std::make_shared<LossySock>(udp(), 7);
    auto p = connect(hs, vs, c.dial);
    ASSERT_TRUE(p.host.has_value()) << p.host.error().Message();
    ASSERT_TRUE(p.viewer.has_value()) << p.viewer.error().Message();
    ConnPtr host = *p.host, viewer = *p.viewer;
    std::uint8_t two[2];
    ASSERT_FALSE(ReadFull(*host, MutableByteView(two, 2)));
    hs->armed = true;
    vs->armed = true;
    std::jthread writer([&] {
      Bytes chunk(50001);
      for (std::uint64_t off = 0; off < kTotal; off += chunk.size()) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kTotal - off));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
        if (!host->Write(ByteView(chunk).first(n))) return;
      }
      if (auto* hc = dynamic_cast<HalfCloser*>(host.get())) (void)hc->CloseWrite();
    });
    struct closeHost {
      ConnPtr& c;
      ~closeHost() { (void)c->Close(); }
    } close_host{host};
    (void)viewer->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    Bytes buf(20000);
    std::uint64_t got = 0, bad_at = kTotal;
    Error end;
    for (;;) {
      auto n = viewer->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      for (std::size_t i = 0; i < *n && bad_at == kTotal; ++i) {
        if (got + i >= kTotal || buf[i] != pattern(got + i)) bad_at = got + i;
      }
      got += *n;
    }
    writer.join();
    EXPECT_TRUE(Is(end, ErrEOF)) << end.Message() << " after " << got;
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(bad_at, kTotal) << "first wrong byte";
    EXPECT_GT(hs->dropped.load(), 10);
    EXPECT_GT(vs->dropped.load(), 5);
    // The way back still works over the same lossy link.
    ASSERT_TRUE(viewer->Write(ByteView(reinterpret_cast<const std::uint8_t*>("ok"), 2)));
    (void)host->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    ASSERT_FALSE(ReadFull(*host, MutableByteView(two, 2)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "ok");
    EXPECT_FALSE(viewer->Close());
    EXPECT_FALSE(host->Close());
  }
}

TEST(QUIC, ClientWithoutACommonProtocolFails) {
  auto hs = udp(), vs = udp();
  quicOptions o;
  o.alpns = {"qel-peer/9"};
  auto p = connect(hs, vs, [&](const Context& ctx, auto s, const UDPAddr& a) {
    return dialQUICWith(ctx, s, a, o);
  });
  EXPECT_FALSE(p.viewer.has_value());
  EXPECT_FALSE(p.host.has_value());
  // Both sockets stay with their callers, open.
  EXPECT_FALSE(vs->WriteTo(ByteView(), hs->LocalAddr()));
}

TEST(QUIC, WrongMarkByteIsRefused) {
  quicOptions o;
  o.alpns = {std::string(kALPNRaw), std::string(kALPNYamux)};
  o.mark = 0x02;
  auto p = connect(udp(), udp(), [&](const Context& ctx, auto s, const UDPAddr& a) {
    return dialQUICWith(ctx, s, a, o);
  });
  ASSERT_FALSE(p.host.has_value());
  EXPECT_TRUE(Is(p.host.error(), ErrRejected)) << p.host.error().Message();
  ASSERT_TRUE(p.viewer.has_value());
  // The host closed the connection with "no stream mark".
  auto done = connDoneOf(**p.viewer);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->WaitFor(3s));
  std::uint8_t b;
  auto r = (*p.viewer)->Read(MutableByteView(&b, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("no stream mark"), std::string::npos) << r.error().Message();
  (void)(*p.viewer)->Close();
}

TEST(QUIC, OnlyThePeerIsAcceptedAndTheSocketStaysWithTheCaller) {
  auto hs = udp(), stranger = udp(), expected = udp();
  auto [ctx, cancel] = WithTimeout(Context(), 600ms);
  Result<ConnPtr> host = Unexpected(Error("unset"));
  std::jthread h([&] { host = ServeQUIC(ctx, hs, expected->LocalAddr()); });
  auto [vctx, vcancel] = WithTimeout(Context(), 600ms);
  auto v = DialQUIC(vctx, stranger, hs->LocalAddr());
  // The stranger is refused at once, while the host goes on waiting for its peer.
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("unexpected peer"), std::string::npos) << v.error().Message();
  h.join();
  ASSERT_FALSE(host.has_value());
  EXPECT_TRUE(Is(host.error(), ErrContextDeadline)) << host.error().Message();
  // The host's socket is still open and usable, without a deadline.
  ASSERT_FALSE(
      stranger->WriteTo(ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1), hs->LocalAddr()));
  std::uint8_t buf[16];
  auto got = hs->ReadFrom(MutableByteView(buf, sizeof buf));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, stranger->LocalAddr());
  // And a later accept on it works with the right peer.
  auto p = connect(hs, expected, DialQUIC);
  EXPECT_TRUE(p.host.has_value());
  EXPECT_TRUE(p.viewer.has_value());
  if (p.host) (void)(*p.host)->Close();
  if (p.viewer) (void)(*p.viewer)->Close();
}

TEST(QUIC, IdleTimeoutEndsAConnectionWhosePeerVanished) {
  auto vraw = udp();
  auto vs = std::make_shared<MutableSock>(vraw);
  quicOptions o;
  o.idle = 300ms;
  o.keep_alive = 10s;
  auto p = connect(
      udp(), vs,
      [&](const Context& ctx, auto s, const UDPAddr& a) {
        quicOptions vo = o;
        vo.alpns = {std::string(kALPNRaw)};
        return dialQUICWith(ctx, s, a, vo);
      },
      o);
  ASSERT_TRUE(p.host.has_value()) << p.host.error().Message();
  ASSERT_TRUE(p.viewer.has_value());
  // The viewer's write may still be on its way (its packets can join a send in progress): the
  // host has the first byte, and so the packet that carried both, before the viewer goes quiet.
  std::uint8_t hi[2];
  ASSERT_FALSE(ReadFull(**p.host, MutableByteView(hi, 1)));
  vs->mute = true;
  auto done = connDoneOf(**p.host);
  ASSERT_TRUE(done.has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(done->WaitFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(ReadFull(**p.host, MutableByteView(hi + 1, 1)));  // what came before stays readable
  EXPECT_EQ(hi[1], 'i');
  auto r = (*p.host)->Read(MutableByteView(hi, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("idle"), std::string::npos) << r.error().Message();
  (void)(*p.host)->Close();
  (void)(*p.viewer)->Close();
}

TEST(QUIC, KeepAliveHoldsAQuietConnection) {
  quicOptions o;
  o.idle = 600ms;
  o.keep_alive = 100ms;
  auto dial = [&](const Context& ctx, auto s, const UDPAddr& a) {
    quicOptions vo = o;
    vo.alpns = {std::string(kALPNYamux)};
    return dialQUICWith(ctx, s, a, vo);
  };
  auto p = connect(udp(), udp(), dial, o);
  ASSERT_TRUE(p.host.has_value() && p.viewer.has_value());
  auto done = connDoneOf(**p.host);
  EXPECT_FALSE(done->WaitFor(1500ms));
  (void)(*p.viewer)->Close();
  (void)(*p.host)->Close();
}

TEST(QUIC, CloseIsCleanAndOnce) {
  auto hs = udp();
  auto p = connect(hs, udp(), DialQUIC);
  ASSERT_TRUE(p.host.has_value() && p.viewer.has_value());
  ConnPtr host = *p.host, viewer = *p.viewer;
  ASSERT_TRUE(host->Write(ByteView(reinterpret_cast<const std::uint8_t*>("bye"), 3)));
  EXPECT_FALSE(host->Close());
  EXPECT_FALSE(host->Close());
  EXPECT_TRUE(connDoneOf(*host)->IsClosed());
  // What was written before the close arrives, then the end of the stream.
  (void)viewer->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  std::uint8_t buf[3];
  ASSERT_FALSE(ReadFull(*viewer, MutableByteView(buf, 3)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "bye");
  auto r = viewer->Read(MutableByteView(buf, 1));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(connDoneOf(*viewer)->WaitFor(3s));
  // The host's socket was closed with the connection.
  EXPECT_TRUE(hs->WriteTo(ByteView(buf, 1), viewer->LocalAddr().address.empty()
                                                ? UDPAddr{}
                                                : *ResolveUDPAddr(viewer->LocalAddr().address)));
  EXPECT_FALSE(viewer->Close());
  EXPECT_TRUE(Is(host->Write(ByteView(buf, 1)).error(), ErrClosed));
}

TEST(QUIC, HostCertificate) {
  // 12:00 UTC: valid from 11:00 to 12:00 the next day.
  WallTime noon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(12);
  auto der = makeHostCertificate(noon);
  ASSERT_TRUE(der.has_value()) << der.error().Message();
  const unsigned char* p = der->data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(x, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "qel-peer");
  auto secs = std::chrono::system_clock::to_time_t(noon);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &secs), -1);
  time_t before = secs - 3600, after = secs + 24 * 3600;
  int day = 0, sec = 0;
  ASN1_TIME* want = ASN1_TIME_set(nullptr, before);
  ASN1_TIME_diff(&day, &sec, want, X509_get0_notBefore(x));
  EXPECT_EQ(day * 86400 + sec, 0);
  ASN1_TIME_set(want, after);
  ASN1_TIME_diff(&day, &sec, want, X509_get0_notAfter(x));
  EXPECT_EQ(day * 86400 + sec, 0);
  ASN1_TIME_free(want);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 62);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[32] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  X509_free(x);
  // Every call makes a fresh one.
  EXPECT_NE(*makeHostCertificate(noon), *der);
}

}  // namespace
}  // namespace qel::peerpath
