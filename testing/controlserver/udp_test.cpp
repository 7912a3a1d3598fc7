#include "controlserver/udp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "controlserver/client_testutil.h"
#include "controlserver/server.h"

namespace qel::controlserver {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testutil::ReadDatagram;
using testutil::RelayPacket;

TEST(STUNTest, BindingResponseGoldenBytes) {
  const Bytes txid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  auto got = STUNBindingResponse(txid, UDPAddr{"192.0.2.1", 32853});
  ASSERT_TRUE(got);
  const Bytes want = {
      0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42,  // success response, length 12, cookie
      0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction id
      0x00, 0x20, 0x00, 0x08, 0x00, 0x01,  // XOR-MAPPED-ADDRESS, 8 bytes, IPv4
      0xa1, 0x47,                          // 32853 ^ 0x2112
      0xe1, 0x12, 0xa6, 0x43,              // 192.0.2.1 ^ cookie
  };
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(STUNBindingResponse(txid, UDPAddr{"::1", 1}));
}

TEST(RelayMACTest, GoldenValue) {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  Bytes p = RelayPacket(kRelayBind, 'h', 0x0102030405060708, "sess-1", key, "qel-relay-1");
  ASSERT_EQ(p.size(), 28u + 6);
  auto parsed = ParseRelayPacket(p);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->nonce, 0x0102030405060708u);
  EXPECT_EQ(parsed->session_id, "sess-1");
  const std::uint8_t want[16] = {0x65, 0x81, 0xf2, 0xea, 0x81, 0xf3, 0xca, 0x73,
                                 0xd2, 0x4d, 0xf0, 0x15, 0xa4, 0x39, 0x72, 0xf1};
  EXPECT_TRUE(std::equal(parsed->mac.begin(), parsed->mac.end(), want));
}

TEST(RelayLabelTest, BuildSettingHasElevenBytes) {
  EXPECT_EQ(DefaultUDPRelayLabel().size(), kRelayLabelSize);
}

class UDPRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    ControlServer::Options o;
    o.clock = &clock_;
    o.relay_binding_ttl = std::chrono::seconds(30);
    auto s = ControlServer::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto dev = server_->CreateDevice({.id = "dev-1"});
    ASSERT_TRUE(dev);
    key_ = Bytes(32, 0x5a);
    SessionSpec spec;
    spec.id = "sess-relay";
    spec.device_id = "dev-1";
    spec.peer.relay = true;
    spec.peer.key = Base64Encode(key_);
    ASSERT_TRUE(server_->CreateSession(spec));
    auto relay = ResolveUDPAddr(server_->STUNAddr());
    ASSERT_TRUE(relay);
    relay_ = *relay;
    host_ = Socket();
    viewer_ = Socket();
  }

  std::shared_ptr<PacketConn> Socket() {
    auto s = ListenUDP("127.0.0.1:0");
    EXPECT_TRUE(s);
    return *s;
  }

  // Sends a bind and returns the nonce that the acknowledgement carries.
  std::uint64_t Bind(PacketConn& sock, char role, std::uint64_t nonce,
                     const std::string& sid = "sess-relay") {
    EXPECT_FALSE(sock.WriteTo(RelayPacket(kRelayBind, role, nonce, sid, key_, Label()), relay_));
    UDPAddr from;
    auto ack = ReadDatagram(sock, &from);
    if (!ack) {
      ADD_FAILURE() << ack.error().Message();
      return 0;
    }
    EXPECT_EQ(from, relay_);
    EXPECT_EQ(ack->size(), 11u);
    EXPECT_EQ(Bytes(ack->begin(), ack->begin() + 3), (Bytes{0x00, kRelayAck, 0x01}));
    std::uint64_t got = 0;
    for (std::size_t i = 3; i < ack->size(); ++i) got = (got << 8) | (*ack)[i];
    return got;
  }

  std::string Label() const { return DefaultUDPRelayLabel(); }

  // A STUN round trip: everything sock sent before has been handled.
  void Sync(PacketConn& sock) {
    Bytes req = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 9, 9,
                 9,    9,    9,    9,    9,    9,    9,    9,    9, 9};
    ASSERT_FALSE(sock.WriteTo(req, relay_));
    auto reply = ReadDatagram(sock);
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_EQ(reply->size(), 32u);
  }

  FakeClock clock_;
  std::unique_ptr<ControlServer> server_;
  Bytes key_;
  UDPAddr relay_;
  std::shared_ptr<PacketConn> host_, viewer_;
};

TEST_F(UDPRelayTest, STUNAnswersTheSenderAndIgnoresBadRequests) {
  Bytes bad_cookie = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x43, 1, 1,
                      1,    1,    1,    1,    1,    1,    1,    1,    1, 1};
  Bytes bad_length = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 2, 2,
                      2,    2,    2,    2,    2,    2,    2,    2,    2, 2};
  Bytes good = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  for (const Bytes* p : {&bad_cookie, &bad_length, &good}) {
    ASSERT_FALSE(host_->WriteTo(*p, relay_));
  }
  // The first answer is the good request's: the bad ones got none.
  auto reply = ReadDatagram(*host_);
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(reply->size(), 32u);
  EXPECT_EQ(Bytes(reply->begin() + 8, reply->begin() + 20), Bytes(12, 3));
  std::uint16_t port = static_cast<std::uint16_t>(((*reply)[26] << 8 | (*reply)[27]) ^ 0x2112);
  EXPECT_EQ(port, host_->LocalAddr().port);
  EXPECT_EQ(Bytes(reply->begin() + 28, reply->end()), (Bytes{0x5e, 0x12, 0xa4, 0x43}));
  EXPECT_EQ(server_->Faults().size(), 2u);
}

TEST_F(UDPRelayTest, BindForwardReleaseAndExpiry) {
  EXPECT_EQ(Bind(*host_, 'h', 100), 100u);
  EXPECT_EQ(Bind(*viewer_, 'v', 200), 200u);
  // The binder's retransmission of the same bind is acknowledged again.
  EXPECT_EQ(Bind(*host_, 'h', 100), 100u);
  ASSERT_EQ(server_->RelayBindings().size(), 2u);

  // QUIC-like datagrams go to the other role unchanged, both ways.
  Bytes initial = {0xc3, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00};
  ASSERT_FALSE(viewer_->WriteTo(initial, relay_));
  UDPAddr from;
  auto got = ReadDatagram(*host_, &from);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, initial);
  EXPECT_EQ(from, relay_);
  Bytes reply = {0x41, 0x99};
  ASSERT_FALSE(host_->WriteTo(reply, relay_));
  got = ReadDatagram(*viewer_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, reply);

  // A release with another nonce ends nothing; one with the bind's nonce, from a fresh socket,
  // ends the host's binding. A STUN round trip from the same socket shows each was handled.
  auto releaser = Socket();
  ASSERT_FALSE(
      releaser->WriteTo(RelayPacket(kRelayRelease, 'h', 99, "sess-relay", key_, Label()), relay_));
  Sync(*releaser);
  EXPECT_EQ(server_->RelayBindings().size(), 2u);
  ASSERT_FALSE(
      releaser->WriteTo(RelayPacket(kRelayRelease, 'h', 100, "sess-relay", key_, Label()), relay_));
  Sync(*releaser);
  auto bindings = server_->RelayBindings();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].role, 'v');
  EXPECT_EQ(bindings[0].addr, viewer_->LocalAddr());

  // A binding that stays silent for its lifetime is gone.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(server_->RelayBindings().empty());
}

TEST_F(UDPRelayTest, SilentBindingExpiresWhileATalkingOneLives) {
  EXPECT_EQ(Bind(*host_, 'h', 10), 10u);
  EXPECT_EQ(Bind(*viewer_, 'v', 20), 20u);
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_FALSE(viewer_->WriteTo(Bytes{0x40, 1}, relay_));
  ASSERT_TRUE(ReadDatagram(*host_));
  clock_.Advance(std::chrono::seconds(15));
  auto bindings = server_->RelayBindings();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].role, 'v');
}

TEST_F(UDPRelayTest, RefusedBindsGetNoAcknowledgement) {
  SessionSpec no_relay;
  no_relay.id = "sess-norelay";
  no_relay.device_id = "dev-1";
  no_relay.peer.key = Base64Encode(key_);
  ASSERT_TRUE(server_->CreateSession(no_relay));

  Bytes wrong_mac = RelayPacket(kRelayBind, 'h', 1, "sess-relay", key_, Label());
  wrong_mac.back() ^= 1;
  Bytes other_label = RelayPacket(kRelayBind, 'h', 2, "sess-relay", key_, "other-label");
  Bytes short_packet = RelayPacket(kRelayBind, 'h', 3, "sess-relay", key_, Label());
  short_packet.pop_back();
  Bytes bad_role = RelayPacket(kRelayBind, 'x', 4, "sess-relay", key_, Label());
  struct Case {
    std::string name;
    Bytes packet;
    std::string fault;
  } cases[] = {
      {"wrong MAC", wrong_mac, "wrong MAC"},
      {"other label", other_label, "wrong MAC"},
      {"short", short_packet, "expected"},
      {"bad role", bad_role, "role"},
      {"unknown session", RelayPacket(kRelayBind, 'h', 5, "nope", key_, Label()), "unknown"},
      {"relay not offered", RelayPacket(kRelayBind, 'h', 6, "sess-norelay", key_, Label()),
       "offers no relay"},
      {"nonce 0", RelayPacket(kRelayBind, 'h', 0, "sess-relay", key_, Label()), "nonce 0"},
  };
  std::uint64_t good = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t faults = server_->Faults().size();
    ASSERT_FALSE(host_->WriteTo(c.packet, relay_));
    // The first acknowledgement is that of the good bind sent after the bad one.
    ++good;
    EXPECT_EQ(Bind(*host_, 'h', good), good);
    auto all = server_->Faults();
    ASSERT_EQ(all.size(), faults + 1);
    EXPECT_THAT(all.back(), HasSubstr(c.fault));
  }
  // A bind older than the bound one is refused too (a replayed packet).
  std::size_t faults = server_->Faults().size();
  ASSERT_FALSE(
      host_->WriteTo(RelayPacket(kRelayBind, 'h', 7, "sess-relay", key_, Label()), relay_));
  EXPECT_EQ(Bind(*host_, 'h', good), good);
  EXPECT_EQ(server_->Faults().size(), faults + 1);
}

TEST_F(UDPRelayTest, ClosedSessionDropsItsBindings) {
  EXPECT_EQ(Bind(*host_, 'h', 10), 10u);
  ASSERT_FALSE(server_->CloseSession("sess-relay"));
  EXPECT_TRUE(server_->RelayBindings().empty());
}

}  // namespace
}  // namespace qel::controlserver
