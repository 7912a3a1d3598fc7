// One-shot access on the server: an open hands out a device whose token dials the control
// websocket; the close ends it and revokes the token; malformed calls are refused.
#include <gtest/gtest.h>

#include "controlserver/client_testutil.h"
#include "controlserver/server.h"

namespace qel::controlserver {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using netutil::Header;
using testutil::AgentHeader;
using testutil::Call;
using testutil::Dial;
using testutil::RefusedStatus;

Header JSONType() {
  Header h;
  h.Set("Content-Type", "application/json");
  return h;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

class OneshotTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start({.admin = true});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  std::unique_ptr<ControlServer> server_;
};

TEST_F(OneshotTest, OpenGivesADeviceWhoseTokenDialsAndCloseRevokesIt) {
  auto a =
      Call("POST", server_->HTTPURL() + "/api/oneshot/open", JSONType(), R"({"hostname":"PC-7"})");
  ASSERT_EQ(a.status, 201) << a.body;
  json creds = json::parse(a.body);
  std::string code = creds["code"], password = creds["password"], token = creds["token"];
  EXPECT_EQ(code.size(), 9u);
  EXPECT_TRUE(AllDigits(code)) << code;
  EXPECT_EQ(password.size(), 6u);
  EXPECT_TRUE(AllDigits(password)) << password;
  EXPECT_FALSE(token.empty());
  auto access = server_->OneshotByCode(code);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->device_id, creds["device_id"]);
  EXPECT_EQ(access->name, creds["name"]);
  EXPECT_EQ(access->hostname, "PC-7");
  EXPECT_FALSE(access->closed);
  ASSERT_TRUE(server_->GetDevice(access->device_id));

  // A second open is another access with another code.
  auto b = Call("POST", server_->HTTPURL() + "/api/oneshot/open", JSONType(), R"({"hostname":""})");
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_NE(json::parse(b.body)["code"], code);
  EXPECT_EQ(server_->OneshotAccesses().size(), 2u);

  auto ws = Dial(server_->WSURL() + "/ws/agent", AgentHeader(token));
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_TRUE(server_->WaitAgentConnected(access->device_id, 5s));
  (void)ws->conn->Close();
  // A session of the access and one of another device.
  auto mine = server_->CreateSession({.device_id = access->device_id});
  ASSERT_TRUE(mine) << mine.error().Message();
  auto other_device = server_->CreateDevice({.name = "PC-8"});
  ASSERT_TRUE(other_device);
  auto other = server_->CreateSession({.device_id = other_device->id});
  ASSERT_TRUE(other) << other.error().Message();

  auto closed = Call("POST", server_->HTTPURL() + "/api/oneshot/close", AgentHeader(token));
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(server_->OneshotByCode(code)->closed);
  // The access's sessions end with it; others go on.
  EXPECT_EQ(server_->GetSession(mine->id)->status, "closed");
  EXPECT_EQ(server_->GetSession(other->id)->status, "open");
  EXPECT_TRUE(server_->Faults().empty()) << testing::PrintToString(server_->Faults());
  // The admin API lists the accesses for tests of other processes.
  auto listed = Call("GET", server_->AdminURL() + "/oneshots");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto list = json::parse(listed.body)["oneshots"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["code"], code);
  EXPECT_EQ(list[0]["closed"], true);
  EXPECT_EQ(list[1]["closed"], false);

  // The token is gone: no second close and no dial.
  EXPECT_EQ(Call("POST", server_->HTTPURL() + "/api/oneshot/close", AgentHeader(token)).status,
            401);
  auto again = Dial(server_->WSURL() + "/ws/agent", AgentHeader(token));
  ASSERT_FALSE(again);
  EXPECT_EQ(RefusedStatus(again.error()), 401);
}

TEST_F(OneshotTest, MalformedCallsAreRefused) {
  ASSERT_TRUE(server_->CreateDevice({.id = "dev-1", .token = "agent-token"}));
  Header text;
  text.Set("Content-Type", "text/plain");
  Header with_token = JSONType();
  with_token.Set("X-Agent-Token", "agent-token");
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Header header;
    std::string body;
    int status;
  } cases[] = {
      {"open by GET", "GET", "/api/oneshot/open", JSONType(), "", 405},
      {"open as text", "POST", "/api/oneshot/open", text, R"({"hostname":"a"})", 415},
      {"open without a body", "POST", "/api/oneshot/open", JSONType(), "", 400},
      {"open without hostname", "POST", "/api/oneshot/open", JSONType(), "{}", 400},
      {"open with a number for hostname", "POST", "/api/oneshot/open", JSONType(),
       R"({"hostname":7})", 400},
      {"open with an unknown key", "POST", "/api/oneshot/open", JSONType(),
       R"({"hostname":"a","token":"x"})", 400},
      {"open with an agent token", "POST", "/api/oneshot/open", with_token, R"({"hostname":"a"})",
       400},
      {"close by GET", "GET", "/api/oneshot/close", AgentHeader("agent-token"), "", 405},
      {"close without token", "POST", "/api/oneshot/close", {}, "", 401},
      {"close with unknown token", "POST", "/api/oneshot/close", AgentHeader("nope"), "", 401},
      {"close of a device that is no one-shot", "POST", "/api/oneshot/close",
       AgentHeader("agent-token"), "", 403},
      {"open", "POST", "/api/oneshot/open", JSONType(), R"({"hostname":"PC"})", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t faults = server_->Faults().size();
    auto a = Call(c.method, server_->HTTPURL() + c.path, c.header, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(server_->Faults().size(), faults + (c.status >= 400 ? 1 : 0));
  }

  // A close with a body is refused and leaves the access open.
  auto token = json::parse(Call("POST", server_->HTTPURL() + "/api/oneshot/open", JSONType(),
                                R"({"hostname":"PC"})")
                               .body)["token"]
                   .get<std::string>();
  Header h = AgentHeader(token);
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(Call("POST", server_->HTTPURL() + "/api/oneshot/close", h, "{}").status, 400);
  EXPECT_FALSE(server_->OneshotAccesses().back().closed);
}

}  // namespace
}  // namespace qel::controlserver
