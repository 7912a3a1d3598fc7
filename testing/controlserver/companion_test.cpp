// Support invites and the companion product's routes: an invite reaches the invited device's
// agent and its answer becomes the invite result; the seat follows the agent's token; the
// release routes serve what was published.
#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "controlserver/client_testutil.h"
#include "controlserver/server.h"

namespace qel::controlserver {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using netutil::Header;
using testutil::AgentHeader;
using testutil::BearerHeader;
using testutil::Call;
using testutil::Dial;
using testutil::Read;

class InviteRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Engine().AddAccount({"op@example.org", "secret1", "", "Ромашка", "org-1"});
    server_->Engine().AddAccount({"other@example.org", "secret2", "", "Другая", "org-2"});
    ASSERT_TRUE(server_->CreateDevice({"host-1", "host-token", "Host PC"}));
    ASSERT_TRUE(server_->CreateDevice({"dev-2", "dev2-token", "Support PC"}));
    ASSERT_TRUE(server_->CreateDevice({"dev-x", "devx-token", "Foreign PC"}));
    server_->Engine().SetDeviceInfo("dev-x", {.org_id = "org-2"});
    token_ = Token("op@example.org", "secret1");
  }
  std::string Token(const std::string& email, const std::string& password) {
    Header h;
    h.Set("Content-Type", "application/json");
    auto a = Call("POST", server_->HTTPURL() + "/api/auth/login", h,
                  json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body)["token"];
  }
  testutil::HTTPAnswer Invite(const std::string& device, const std::string& body,
                              const std::string& token = "") {
    Header h = BearerHeader(token.empty() ? token_ : token);
    h.Set("Content-Type", "application/json");
    return Call("POST", server_->HTTPURL() + "/api/devices/" + device + "/support-invite", h, body);
  }
  testutil::HTTPAnswer Result(const std::string& sid, const std::string& token = "") {
    return Call("GET", server_->HTTPURL() + "/api/sessions/" + sid + "/invite-result",
                BearerHeader(token.empty() ? token_ : token));
  }

  std::unique_ptr<ControlServer> server_;
  std::string token_;
};

TEST_F(InviteRoutesTest, InviteReachesTheAgentAndItsAnswerIsTheResult) {
  // The invited device's agent is not connected: offline, which the caller may try again.
  auto off = Invite("dev-2", R"({"host_device_id":"host-1","mode":"screen"})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(json::parse(off.body)["error"], "device offline");

  auto ws = Dial(server_->WSURL() + "/ws/agent", AgentHeader("dev2-token"));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE(server_->WaitAgentConnected("dev-2", 5s));
  auto a = Invite("dev-2", R"({"host_device_id":"host-1","mode":"screen"})");
  ASSERT_EQ(a.status, 201) << a.body;
  json j = json::parse(a.body);
  std::string sid = j["session_id"];
  EXPECT_EQ(j["host_device_id"], "host-1");
  EXPECT_EQ(j["support_device_id"], "dev-2");
  EXPECT_EQ(j["status"], "pending");
  auto s = server_->GetSession(sid);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device_id, "host-1");
  EXPECT_EQ(s->requester_email, "op@example.org");

  auto msg = Read(ws->conn);
  ASSERT_TRUE(msg) << msg.error().Message();
  json n = json::parse(AsString(msg->data));
  EXPECT_EQ(n["type"], "host_invite_notify");
  EXPECT_EQ(n["invite_id"], sid);
  EXPECT_EQ(n["requester_email"], "op@example.org");
  EXPECT_EQ(n["device_name"], "Host PC");

  EXPECT_EQ(json::parse(Result(sid).body), json::parse(R"({"status":"waiting","comment":""})"));
  // Another operator does not see the result.
  EXPECT_EQ(Result(sid, Token("other@example.org", "secret2")).status, 403);
  // The answer of the invited device's agent.
  Header agent = AgentHeader("dev2-token");
  agent.Set("Content-Type", "application/json");
  auto ans = Call("POST", server_->HTTPURL() + "/api/agent/invite-response", agent,
                  json{{"invite_id", sid}, {"accepted", false}}.dump());
  ASSERT_EQ(ans.status, 200) << ans.body;
  EXPECT_EQ(json::parse(Result(sid).body)["status"], "declined");
  // Faults so far: the other operator's look only.
  EXPECT_EQ(server_->Faults().size(), 1u);
}

TEST_F(InviteRoutesTest, RefusesBadInvites) {
  auto ws = Dial(server_->WSURL() + "/ws/agent", AgentHeader("dev2-token"));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE(server_->WaitAgentConnected("dev-2", 5s));
  struct Case {
    std::string name, device, body, token;
    int status;
  } cases[] = {
      {"no token", "dev-2", R"({"host_device_id":"host-1","mode":"screen"})", "nope", 401},
      {"no host", "dev-2", R"({"mode":"screen"})", "", 400},
      {"empty mode", "dev-2", R"({"host_device_id":"host-1","mode":""})", "", 400},
      {"unknown mode", "dev-2", R"({"host_device_id":"host-1","mode":"x"})", "", 400},
      {"itself", "dev-2", R"({"host_device_id":"dev-2","mode":"screen"})", "", 400},
      {"unknown device", "ghost", R"({"host_device_id":"host-1","mode":"screen"})", "", 404},
      {"foreign device", "dev-x", R"({"host_device_id":"host-1","mode":"screen"})", "", 404},
      {"unknown host", "dev-2", R"({"host_device_id":"ghost","mode":"screen"})", "", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Invite(c.device, c.body, c.token).status, c.status) << c.name;
  }
  EXPECT_EQ(
      Call("GET", server_->HTTPURL() + "/api/devices/dev-2/support-invite", BearerHeader(token_))
          .status,
      405);
  // A session that is no invite has no invite result.
  SessionSpec spec;
  spec.device_id = "host-1";
  auto plain = server_->CreateSession(spec);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Result(plain->id).status, 403);  // not this operator's session either
  EXPECT_EQ(Result("nope").status, 404);
}

class CompanionRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->CreateDevice({"dev-1", "agent-token", "PC-1"}));
  }
  std::unique_ptr<ControlServer> server_;
};

TEST_F(CompanionRoutesTest, SeatByAgentTokenAndTheReleaseAsPublished) {
  std::string base = server_->HTTPURL();
  auto seat = Call("GET", base + "/api/agent/dovrin/bootstrap", AgentHeader("agent-token"));
  ASSERT_EQ(seat.status, 200);
  EXPECT_EQ(json::parse(seat.body), json::parse(R"({"state":"disabled","org_name":""})"));
  server_->Companion().SetSeat("dev-1", "enabled", "Ромашка");
  seat = Call("GET", base + "/api/agent/dovrin/bootstrap", AgentHeader("agent-token"));
  EXPECT_EQ(json::parse(seat.body), json::parse(R"({"state":"enabled","org_name":"Ромашка"})"));
  EXPECT_EQ(Call("GET", base + "/api/agent/dovrin/bootstrap").status, 401);
  EXPECT_EQ(Call("GET", base + "/api/agent/dovrin/bootstrap", AgentHeader("nope")).status, 401);
  EXPECT_EQ(server_->Faults().size(), 2u);

  for (std::string p : {"/api/public/dovrin-setup/version", "/api/public/dovrin-setup",
                        "/api/public/dovrin-setup.sig"}) {
    EXPECT_EQ(Call("GET", base + p).status, 404) << p;
  }
  server_->Companion().Publish(
      MakeCompanionRelease(TestBuildCompanionKey(), "installer bytes", "2.1", "abc"));
  EXPECT_EQ(json::parse(Call("GET", base + "/api/public/dovrin-setup/version").body),
            json::parse(R"({"version":"2.1","engine_sha256":"abc"})"));
  EXPECT_EQ(Call("GET", base + "/api/public/dovrin-setup").body, "installer bytes");
  auto sig = Base64Decode(Call("GET", base + "/api/public/dovrin-setup.sig").body);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifyEd25519(AsBytes("installer bytes"), *sig, TestBuildCompanionKey().Public()));
  EXPECT_EQ(Call("POST", base + "/api/public/dovrin-setup").status, 405);
  EXPECT_EQ(Call("GET", base + "/api/public/dovrin-setup", AgentHeader("agent-token")).status, 400);
}

}  // namespace
}  // namespace qel::controlserver
