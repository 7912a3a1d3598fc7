// The agent's side of the server: the control websocket with its token check and message
// records, and the agent API routes with their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlserver/client_testutil.h"
#include "controlserver/records.h"
#include "controlserver/server.h"

namespace qel::controlserver {
namespace {

using json = nlohmann::json;
using netutil::Header;
using testing::HasSubstr;
using testing::IsEmpty;
using testutil::AgentHeader;
using testutil::BearerHeader;
using testutil::Call;
using testutil::Dial;
using testutil::Read;
using testutil::RefusedStatus;

constexpr const char* kStatus =
    R"({"type":"agent_status","rdp_ready":false,"session_state":"ready","peer_capable":true,)"
    R"("peer_relay_capable":true,"peer_relay_wrap":true})";

class AgentTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->CreateDevice({.id = "dev-1", .token = "agent-token"}));
    ASSERT_TRUE(server_->CreateDevice({.id = "dev-2", .token = "other-token"}));
    SessionSpec spec;
    spec.id = "sess-1";
    spec.device_id = "dev-1";
    ASSERT_TRUE(server_->CreateSession(spec));
    spec.id = "sess-other";
    spec.device_id = "dev-2";
    ASSERT_TRUE(server_->CreateSession(spec));
  }

  netutil::WebSocketPtr Connect() {
    auto d = Dial(server_->WSURL() + "/ws/agent?hostname=my+pc%2F1", AgentHeader("agent-token"));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->conn : nullptr;
  }

  static Header JSONHeader(const std::string& token = "agent-token") {
    Header h = AgentHeader(token);
    h.Set("Content-Type", "application/json");
    return h;
  }

  std::unique_ptr<ControlServer> server_;
};

TEST_F(AgentTest, ControlWebsocketChecksTheToken) {
  struct Case {
    std::string name;
    Header header;
  } refused[] = {
      {"no token", {}},
      {"unknown token", AgentHeader("nope")},
      {"bearer instead of agent token", BearerHeader("agent-token")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto d = Dial(server_->WSURL() + "/ws/agent", c.header);
    ASSERT_FALSE(d);
    EXPECT_EQ(RefusedStatus(d.error()), 401) << d.error().Message();
  }
  EXPECT_EQ(server_->Faults().size(), 3u);
  auto ws = Connect();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server_->WaitAgentConnected("dev-1", 5s));
  AgentState st = server_->Agent("dev-1");
  EXPECT_EQ(st.hostname, "my pc/1");
  EXPECT_EQ(st.connections, 1);
  // A second connection of the device replaces the first.
  auto ws2 = Connect();
  ASSERT_TRUE(ws2);
  auto m = Read(ws);
  EXPECT_FALSE(m);
  EXPECT_EQ(server_->Agent("dev-1").connections, 2);
}

TEST_F(AgentTest, PushedMessagesArriveAndAnswersAreRecorded) {
  auto ws = Connect();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server_->WaitAgentConnected("dev-1", 5s));
  ASSERT_FALSE(server_->Push("dev-1", {{"type", "host_consent_request"}, {"session_id", "s-9"}}));
  auto m = Read(ws);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, netutil::MessageType::kText);
  EXPECT_EQ(json::parse(AsString(m->data))["session_id"], "s-9");

  ASSERT_FALSE(ws->WriteMessage(netutil::MessageType::kText, AsBytes(kStatus)));
  std::string answer = R"({"type":"host_consent_response","session_id":"s-9","accepted":false})";
  ASSERT_FALSE(ws->WriteMessage(netutil::MessageType::kText, AsBytes(answer)));
  auto got = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_consent_response"; }, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device_id, "dev-1");
  EXPECT_EQ(got->json["accepted"], false);
  EXPECT_THAT(got->faults, IsEmpty());
  EXPECT_EQ(server_->AgentMessages().size(), 2u);

  // The same answer through the agent API: accepted for what was asked, refused otherwise.
  std::string url = server_->HTTPURL() + "/api/agent/consent-response";
  auto ok = Call("POST", url, JSONHeader(), R"({"session_id":"s-9","accepted":false})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto unasked = Call("POST", url, JSONHeader(), R"({"session_id":"s-8","accepted":true})");
  EXPECT_EQ(unasked.status, 404);
  EXPECT_EQ(json::parse(unasked.body)["error"],
            "no host_consent_request was sent for session_id s-8");
  EXPECT_EQ(server_->Faults().size(), 1u);
}

TEST(AgentRecordTest, ChecksTheShapeOfWhatAgentsWrite) {
  struct Case {
    std::string text;
    std::string fault;  // empty: well formed
  } cases[] = {
      {kStatus, ""},
      {R"({"type":"agent_status","rdp_ready":true,"agent_sha256":")" + std::string(64, 'a') +
           R"(","update_updated_at":"2024-01-02T03:04:05.5Z","session_state":"secure_desktop",)"
           R"("desktop":"Winlogon","host_sessions":[{"id":1,"user":"ann","state":"active",)"
           R"("is_console":true}],"peer_capable":true,"peer_relay_capable":true,)"
           R"("peer_relay_wrap":true})",
       ""},
      {R"({"rdp_ready":false,"type":"agent_status","peer_capable":true,)"
       R"("peer_relay_capable":true,"peer_relay_wrap":true})",
       "not the first key"},
      {R"({"type":"agent_status","session_state":"ready","rdp_ready":false,)"
       R"("peer_capable":true,"peer_relay_capable":true,"peer_relay_wrap":true})",
       "out of order"},
      {R"({"type":"agent_status","peer_capable":true,"peer_relay_capable":true,)"
       R"("peer_relay_wrap":true})",
       "without \"rdp_ready\""},
      {R"({"type":"agent_status","rdp_ready":false,"peer_capable":true,)"
       R"("peer_relay_capable":false,"peer_relay_wrap":true})",
       "not true"},
      {R"({"type":"agent_status","rdp_ready":false,"session_state":"busy","peer_capable":true,)"
       R"("peer_relay_capable":true,"peer_relay_wrap":true})",
       "no session state"},
      {R"({"type":"agent_status","rdp_ready":false,"host_sessions":[{"id":0}],)"
       R"("peer_capable":true,"peer_relay_capable":true,"peer_relay_wrap":true})",
       "session 0"},
      {R"({"type":"agent_status","rdp_ready":false,"host_sessions":[{"user":"a","id":2}],)"
       R"("peer_capable":true,"peer_relay_capable":true,"peer_relay_wrap":true})",
       "out of order"},
      {R"({"type":"agent_status","rdp_ready":false,"peer_capable":true,"peer_relay_capable":true,)"
       R"("peer_relay_wrap":true,"update_updated_at":"2024-01-02T03:04:05.500Z"})",
       "RFC 3339"},
      {R"({"type":"agent_status","rdp_ready":false,"agent_sha256":"ABC","peer_capable":true,)"
       R"("peer_relay_capable":true,"peer_relay_wrap":true})",
       "SHA-256"},
      {R"({"type":"host_consent_response","session_id":"","accepted":false})",
       "written though empty"},
      {R"({"type":"host_consent_response","session_id":"s"})", "without \"accepted\""},
      {R"({"type":"host_consent_response","session_id":"s","accepted":"no"})", "is no flag"},
      {R"({"type":"host_consent_response","session_id":"s","accepted":true,"is_guest":true})",
       "does not belong"},
      {R"({"type":"support_view_response","session_id":"s","accepted":true,"comment":"ok"})", ""},
      {R"({"type":"integration_result","request_id":"r","kind":"onec","http_body":"x",)"
       R"("http_status":200})",
       ""},
      {R"({"type":"integration_result","request_id":"r","error":"x","http_status":500})",
       "exactly one"},
      {R"({"type":"host_invite_response","invite_id":"i","accepted":true,"extra":1})",
       "unknown key"},
      {R"({"type":"ping"})", "no kind an agent writes"},
      {R"({"type":"Agent_Status"})", "no kind an agent writes"},
      {R"(["agent_status"])", "not a JSON object"},
      {"hello", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto faults = CheckAgentRecord(c.text);
    if (c.fault.empty()) {
      EXPECT_THAT(faults, IsEmpty());
    } else {
      std::string all;
      for (const auto& f : faults) all += f + "; ";
      EXPECT_THAT(all, HasSubstr(c.fault));
    }
  }
}

TEST_F(AgentTest, BinaryControlMessageIsAFault) {
  auto ws = Connect();
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->WriteMessage(netutil::MessageType::kBinary, AsBytes(kStatus)));
  auto got = server_->WaitAgentMessage([](const AgentMessage&) { return true; }, 5s);
  ASSERT_TRUE(got);
  EXPECT_THAT(testing::PrintToString(got->faults), HasSubstr("binary"));
  EXPECT_EQ(server_->Faults().size(), 1u);
}

TEST_F(AgentTest, AgentRoutesRefuseMalformedRequests) {
  // Something to answer: the server asked for a support view, an invite and diagnostics.
  auto ws = Connect();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(server_->WaitAgentConnected("dev-1", 5s));
  ASSERT_FALSE(server_->Push(
      "dev-1", {{"type", "support_view_request"}, {"session_id", "sv"}, {"viewer_token", "t"}}));
  ASSERT_FALSE(server_->Push("dev-1", {{"type", "request_diagnostics"}, {"request_id", "d1"}}));

  Header zip = AgentHeader("agent-token");
  zip.Set("Content-Type", "application/zip");
  zip.Set("X-Diagnostics-Request", "d1");
  Header zip_no_id = AgentHeader("agent-token");
  zip_no_id.Set("Content-Type", "application/zip");
  std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  Header text = AgentHeader("agent-token");
  text.Set("Content-Type", "text/plain");
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Header header;
    std::string body;
    int status;
  } cases[] = {
      {"consent by GET", "GET", "/api/agent/consent-response", JSONHeader(), "", 405},
      {"consent without token", "POST", "/api/agent/consent-response", {}, "{}", 401},
      {"consent with unknown token", "POST", "/api/agent/consent-response", JSONHeader("x"), "{}",
       401},
      {"consent as text", "POST", "/api/agent/consent-response", text,
       R"({"session_id":"s","accepted":true})", 415},
      {"consent not JSON", "POST", "/api/agent/consent-response", JSONHeader(), "session=s", 400},
      {"consent not an object", "POST", "/api/agent/consent-response", JSONHeader(), "[]", 400},
      {"consent without accepted", "POST", "/api/agent/consent-response", JSONHeader(),
       R"({"session_id":"s"})", 400},
      {"consent with text accepted", "POST", "/api/agent/consent-response", JSONHeader(),
       R"({"session_id":"s","accepted":"yes"})", 400},
      {"consent with blank id", "POST", "/api/agent/consent-response", JSONHeader(),
       R"({"session_id":"  ","accepted":true})", 400},
      {"consent with unknown key", "POST", "/api/agent/consent-response", JSONHeader(),
       R"({"session_id":"s","accepted":true,"comment":""})", 400},
      {"support view without comment", "POST", "/api/agent/support-view-response", JSONHeader(),
       R"({"session_id":"sv","accepted":true})", 400},
      {"support view", "POST", "/api/agent/support-view-response", JSONHeader(),
       R"({"session_id":"sv","accepted":true,"comment":""})", 200},
      {"invite never sent", "POST", "/api/agent/invite-response", JSONHeader(),
       R"({"invite_id":"i1","accepted":true})", 404},
      {"end of an unknown session", "POST", "/api/agent/end-session", JSONHeader(),
       R"({"session_id":"nope"})", 404},
      {"end of another device's session", "POST", "/api/agent/end-session", JSONHeader(),
       R"({"session_id":"sess-other"})", 403},
      {"peer with a bad LAN address", "POST", "/api/agent/peer", JSONHeader(),
       R"({"lan":["10.0.0.5"],"session_id":"sess-1","udp":""})", 400},
      {"peer with a bad UDP address", "POST", "/api/agent/peer", JSONHeader(),
       R"({"lan":null,"session_id":"sess-1","udp":"host:1"})", 400},
      {"peer without udp", "POST", "/api/agent/peer", JSONHeader(),
       R"({"lan":null,"session_id":"sess-1"})", 400},
      {"peer of another device's session", "POST", "/api/agent/peer", JSONHeader(),
       R"({"lan":null,"session_id":"sess-other","udp":""})", 403},
      {"peer", "POST", "/api/agent/peer", JSONHeader(),
       R"({"lan":["10.0.0.5:4100","[fe80::1]:4100"],"session_id":"sess-1","udp":"203.0.113.7:5000"})",
       200},
      {"viewer address without session", "GET", "/api/agent/peer", AgentHeader("agent-token"), "",
       400},
      {"viewer address", "GET", "/api/agent/peer?session_id=sess-1", AgentHeader("agent-token"), "",
       200},
      {"diagnostics as JSON", "POST", "/api/agent/diagnostics", JSONHeader(), empty_zip, 415},
      {"diagnostics without request id", "POST", "/api/agent/diagnostics", zip_no_id, empty_zip,
       400},
      {"diagnostics not a zip", "POST", "/api/agent/diagnostics", zip, "hello", 400},
      {"diagnostics", "POST", "/api/agent/diagnostics", zip, empty_zip, 200},
      {"unknown agent route", "POST", "/api/agent/nope", JSONHeader(), "{}", 404},
      {"control websocket by POST", "POST", "/ws/agent", JSONHeader(), "{}", 405},
      {"health by POST", "POST", "/ready", {}, "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t faults = server_->Faults().size();
    auto a = Call(c.method, server_->HTTPURL() + c.path, c.header, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(server_->Faults().size(), faults + (c.status >= 400 ? 1 : 0));
  }
  auto s = server_->GetSession("sess-1");
  EXPECT_EQ(s->peer.host_udp, "203.0.113.7:5000");
  EXPECT_EQ(s->peer.lan, (std::vector<std::string>{"10.0.0.5:4100", "[fe80::1]:4100"}));
}

TEST_F(AgentTest, ViewerAddressAndEndOfSession) {
  ASSERT_FALSE(server_->SetViewerUDP("sess-1", "198.51.100.2:6000"));
  auto a = Call("GET", server_->HTTPURL() + "/api/agent/peer?session_id=sess-1",
                AgentHeader("agent-token"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["viewer_udp"], "198.51.100.2:6000");

  a = Call("POST", server_->HTTPURL() + "/api/agent/end-session", JSONHeader(),
           R"({"session_id":"sess-1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(server_->GetSession("sess-1")->status, "closed");
  auto d = Dial(server_->WSURL() + "/ws/tunnel/sess-1/host", AgentHeader("agent-token"));
  ASSERT_FALSE(d);
  EXPECT_EQ(RefusedStatus(d.error()), 410);
}

TEST_F(AgentTest, EndpointsHealthAndScriptedAnswers) {
  auto a = Call("GET", server_->HTTPURL() + "/api/endpoints");
  ASSERT_EQ(a.status, 200);
  auto bundle = json::parse(a.body);
  EXPECT_EQ(bundle["primary"], server_->HTTPURL());
  EXPECT_EQ(bundle["health_path"], "/ready");

  server_->Script({.method = "GET", .path = "/ready", .status = 503, .body = "", .times = 1});
  EXPECT_EQ(Call("GET", server_->HTTPURL() + "/ready").status, 503);
  EXPECT_EQ(Call("GET", server_->HTTPURL() + "/ready").status, 200);
  EXPECT_EQ(Call("GET", server_->HTTPURL() + "/health").status, 200);
  EXPECT_EQ(Call("GET", server_->HTTPURL() + "/nope").status, 404);

  auto rec = server_->WaitRequest(
      [](const RequestRecord& r) { return r.path == "/ready" && r.status == 503; }, 5s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->method, "GET");
  // A scripted refusal is the test's own doing, not a fault; the unknown route is one.
  EXPECT_EQ(server_->Faults().size(), 1u);
}

}  // namespace
}  // namespace qel::controlserver
