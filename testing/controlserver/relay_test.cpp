#include "controlserver/relay.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlserver/client_testutil.h"
#include "controlserver/server.h"

namespace qel::controlserver {
namespace {

using netutil::MessageType;
using netutil::WebSocketPtr;
using testing::HasSubstr;
using testutil::AgentHeader;
using testutil::BearerHeader;
using testutil::Dial;
using testutil::Read;
using testutil::RefusedStatus;

Bytes Msg(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    ControlServer::Options o;
    o.clock = &clock_;
    o.host_wait = std::chrono::seconds(10);
    auto s = ControlServer::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto dev = server_->CreateDevice({.id = "dev-1", .token = "agent-token"});
    ASSERT_TRUE(dev);
    auto other = server_->CreateDevice({.id = "dev-2", .token = "other-token"});
    ASSERT_TRUE(other);
    SessionSpec spec;
    spec.id = "sess-1";
    spec.device_id = "dev-1";
    spec.viewer_token = "viewer-token";
    auto sess = server_->CreateSession(spec);
    ASSERT_TRUE(sess);
    spec.id = "sess-2";
    spec.viewer_token = "viewer-token-2";
    ASSERT_TRUE(server_->CreateSession(spec));
  }

  std::string URL(const std::string& sid, const std::string& role) const {
    return server_->WSURL() + "/ws/tunnel/" + sid + "/" + role;
  }

  WebSocketPtr Host(const std::string& sid = "sess-1") {
    auto d = Dial(URL(sid, "host"), AgentHeader("agent-token"));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->conn : nullptr;
  }

  // Dials the viewer end on a thread of its own (its upgrade may wait for a host).
  std::future<Result<netutil::DialResult>> ViewerAsync(const std::string& sid = "sess-1",
                                                       const std::string& token = "viewer-token") {
    return std::async(std::launch::async,
                      [this, sid, token] { return Dial(URL(sid, "viewer"), BearerHeader(token)); });
  }

  WebSocketPtr Viewer(const std::string& sid = "sess-1") {
    auto d = ViewerAsync(sid).get();
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->conn : nullptr;
  }

  static void Send(const WebSocketPtr& ws, const Bytes& b) {
    ASSERT_FALSE(ws->WriteMessage(MessageType::kBinary, b));
  }
  static void Expect(const WebSocketPtr& ws, const Bytes& want) {
    auto m = Read(ws);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_EQ(m->data, want);
  }
  // The end was closed by the relay.
  static void ExpectClosed(const WebSocketPtr& ws) {
    auto m = Read(ws);
    ASSERT_FALSE(m);
    EXPECT_FALSE(IsTimeout(m.error())) << m.error().Message();
  }

  FakeClock clock_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(RelayTest, PairsAndForwardsInOrderBothWays) {
  WebSocketPtr host = Host();
  // What the host sends before its viewer comes waits for it, in order.
  Send(host, Msg("one"));
  Send(host, Msg(""));
  Send(host, Msg("three"));
  WebSocketPtr viewer = Viewer();
  ASSERT_TRUE(viewer);
  Expect(viewer, Msg("one"));
  Expect(viewer, Msg(""));
  Expect(viewer, Msg("three"));

  constexpr int kCount = 300;
  auto numbered = [](char side, int i) {
    Bytes b = Msg(std::string(1, side) + std::to_string(i));
    if (i == 7) b.resize(1 << 20, static_cast<std::uint8_t>(i));  // one large message
    return b;
  };
  auto pump = [&](WebSocketPtr ws, char side) {
    for (int i = 0; i < kCount; ++i) {
      if (ws->WriteMessage(MessageType::kBinary, numbered(side, i))) return;
    }
  };
  std::thread up(pump, viewer, 'v');
  std::thread down(pump, host, 'h');
  for (int i = 0; i < kCount; ++i) {
    Expect(host, numbered('v', i));
    Expect(viewer, numbered('h', i));
    if (HasFatalFailure()) break;
  }
  up.join();
  down.join();
  RelayState st = server_->Relay("sess-1");
  EXPECT_TRUE(st.paired);
  EXPECT_EQ(st.pairs, 1);
  EXPECT_TRUE(server_->Faults().empty()) << testing::PrintToString(server_->Faults());
}

TEST_F(RelayTest, ViewerWaitsForItsHost) {
  auto viewer = ViewerAsync();
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the viewer's upgrade is waiting
  EXPECT_TRUE(server_->Relay("sess-1").viewer);
  WebSocketPtr host = Host();
  auto v = viewer.get();
  ASSERT_TRUE(v) << v.error().Message();
  Send(v->conn, Msg("hello host"));
  Expect(host, Msg("hello host"));
}

TEST_F(RelayTest, ViewerWithoutHostGetsGatewayTimeout) {
  auto viewer = ViewerAsync();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(10));
  auto v = viewer.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(RefusedStatus(v.error()), 504);
  auto* h = As<netutil::HandshakeError>(v.error());
  ASSERT_TRUE(h);
  EXPECT_THAT(h->Body(), HasSubstr("agent timeout"));
  EXPECT_FALSE(server_->Relay("sess-1").viewer);
}

TEST_F(RelayTest, ClosingOneEndClosesTheOther) {
  for (bool host_closes : {true, false}) {
    SCOPED_TRACE(host_closes ? "host closes" : "viewer drops");
    WebSocketPtr host = Host();
    WebSocketPtr viewer = Viewer();
    ASSERT_TRUE(host && viewer);
    if (host_closes) {
      // Data sent before a clean close still arrives, then the close.
      Send(host, Msg("last words"));
      Bytes bye = netutil::FormatCloseMessage(netutil::kCloseNormalClosure, "");
      ASSERT_FALSE(host->WriteControl(MessageType::kClose, bye, RealClock().Now() + 1s));
      Expect(viewer, Msg("last words"));
      ExpectClosed(viewer);
    } else {
      (void)viewer->Close();
      ExpectClosed(host);
    }
    (void)host->Close();
    (void)viewer->Close();
  }
  RelayState st = server_->Relay("sess-1");
  EXPECT_FALSE(st.host);
  EXPECT_EQ(st.pairs, 2);
}

TEST_F(RelayTest, NewerHostReplacesTheOlderAndEndsItsPair) {
  WebSocketPtr h1 = Host();
  WebSocketPtr v1 = Viewer();
  ASSERT_TRUE(h1 && v1);
  WebSocketPtr h2 = Host();
  ExpectClosed(h1);
  ExpectClosed(v1);
  WebSocketPtr v2 = Viewer();
  ASSERT_TRUE(v2);
  Send(h2, Msg("from the newer host"));
  Expect(v2, Msg("from the newer host"));
  EXPECT_EQ(server_->Relay("sess-1").pairs, 2);
}

TEST_F(RelayTest, NewerViewerReplacesTheOlderAndWaitsForAFreshHost) {
  WebSocketPtr h1 = Host();
  WebSocketPtr v1 = Viewer();
  ASSERT_TRUE(h1 && v1);
  auto v2 = ViewerAsync();
  ExpectClosed(v1);
  ExpectClosed(h1);
  ASSERT_TRUE(clock_.WaitForTimers(1));  // v2 waits for a host again
  WebSocketPtr h2 = Host();
  auto v = v2.get();
  ASSERT_TRUE(v) << v.error().Message();
  Send(v->conn, Msg("up"));
  Expect(h2, Msg("up"));
}

TEST_F(RelayTest, RefusesWhatARealRelayRefuses) {
  ASSERT_FALSE(server_->CloseSession("sess-2"));
  struct Case {
    std::string name;
    std::string path;
    netutil::Header header;
    int status;
  } cases[] = {
      {"viewer without token", "/ws/tunnel/sess-1/viewer", {}, 401},
      {"viewer with unknown token", "/ws/tunnel/sess-1/viewer", BearerHeader("nope"), 401},
      {"viewer with agent token", "/ws/tunnel/sess-1/viewer", AgentHeader("agent-token"), 401},
      {"viewer of another session", "/ws/tunnel/sess-1/viewer", BearerHeader("viewer-token-2"),
       403},
      {"viewer of an unknown session", "/ws/tunnel/nope/viewer", BearerHeader("viewer-token"), 404},
      {"viewer of a closed session", "/ws/tunnel/sess-2/viewer", BearerHeader("viewer-token-2"),
       410},
      {"host without token", "/ws/tunnel/sess-1/host", {}, 401},
      {"host with bearer token", "/ws/tunnel/sess-1/host", BearerHeader("viewer-token"), 401},
      {"host of another device", "/ws/tunnel/sess-1/host", AgentHeader("other-token"), 403},
      {"host of an unknown session", "/ws/tunnel/nope/host", AgentHeader("agent-token"), 404},
      {"host of a closed session", "/ws/tunnel/sess-2/host", AgentHeader("agent-token"), 410},
      {"unknown role", "/ws/tunnel/sess-1/guest", AgentHeader("agent-token"), 404},
      {"extra segment", "/ws/tunnel/sess-1/host/x", AgentHeader("agent-token"), 404},
      {"no session id", "/ws/tunnel//host", AgentHeader("agent-token"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t faults = server_->Faults().size();
    auto d = Dial(server_->WSURL() + c.path, c.header);
    ASSERT_FALSE(d);
    EXPECT_EQ(RefusedStatus(d.error()), c.status) << d.error().Message();
    EXPECT_EQ(server_->Faults().size(), faults + 1);
  }
  EXPECT_EQ(server_->Relay("sess-1").host_connections, 0);
}

TEST_F(RelayTest, ClosingTheSessionEndsItsEnds) {
  WebSocketPtr host = Host();
  WebSocketPtr viewer = Viewer();
  ASSERT_TRUE(host && viewer);
  ASSERT_FALSE(server_->CloseSession("sess-1"));
  ExpectClosed(host);
  ExpectClosed(viewer);
  auto d = Dial(URL("sess-1", "host"), AgentHeader("agent-token"));
  ASSERT_FALSE(d);
  EXPECT_EQ(RefusedStatus(d.error()), 410);
}

TEST_F(RelayTest, TextMessageIsAFaultAndEndsThePair) {
  WebSocketPtr host = Host();
  WebSocketPtr viewer = Viewer();
  ASSERT_TRUE(host && viewer);
  ASSERT_FALSE(viewer->WriteMessage(MessageType::kText, AsBytes("{}")));
  auto m = Read(viewer);
  ASSERT_FALSE(m);
  auto* close = As<netutil::CloseError>(m.error());
  ASSERT_TRUE(close) << m.error().Message();
  EXPECT_EQ(close->Code(), netutil::kCloseUnsupportedData);
  ExpectClosed(host);
  EXPECT_THAT(testing::PrintToString(server_->Faults()), HasSubstr("text message"));
}

TEST_F(RelayTest, ViewerWithoutHostCallsTheConnectedAgent) {
  auto agent = Dial(server_->WSURL() + "/ws/agent", AgentHeader("agent-token"));
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(server_->WaitAgentConnected("dev-1", 5s));
  auto viewer = ViewerAsync();
  auto open = Read(agent->conn);
  ASSERT_TRUE(open) << open.error().Message();
  auto j = nlohmann::json::parse(AsString(open->data));
  auto sess = server_->GetSession("sess-1");
  EXPECT_EQ(j["type"], "open_tunnel");
  EXPECT_EQ(j["session_id"], "sess-1");
  EXPECT_EQ(j["mode"], "screen");
  EXPECT_EQ(j["peer_key"], sess->peer.key);
  EXPECT_EQ(j["peer_stun"], server_->STUNAddr());
  WebSocketPtr host = Host();
  auto v = viewer.get();
  ASSERT_TRUE(v) << v.error().Message();
}

}  // namespace
}  // namespace qel::controlserver
