#include "controlserver/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/io.h"
#include "base/json.h"
#include "controlserver/client_testutil.h"
#include "controlserver/server.h"

namespace qel::controlserver {
namespace {

using testutil::BearerHeader;
using testutil::Call;
using testutil::Dial;
using testutil::RefusedStatus;
using json = nlohmann::json;

class EngineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Engine().AddAccount({"a@x", "pa", "", "A", "org-a"});
    server_->Engine().AddAccount({"b@x", "pb", "", "B", "org-b"});
    ASSERT_TRUE(server_->CreateDevice({"dev-1", "agent-token", "PC"}));
    server_->Engine().SetDeviceInfo("dev-1", {"", "", false, "org-a", "", {}, ""});
  }
  std::string SignIn(const std::string& email, const std::string& password) {
    netutil::Header h;
    h.Set("Content-Type", "application/json");
    auto a = Call("POST", server_->HTTPURL() + "/api/auth/login", h,
                  json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = ParseJson(a.body);
    return j ? (*j)["token"].get<std::string>() : "";
  }
  std::unique_ptr<ControlServer> server_;
};

TEST_F(EngineRoutesTest, RelayViewerEndTakesTheAccountsTokens) {
  std::string t1 = SignIn("a@x", "pa");
  netutil::Header h = BearerHeader(t1);
  h.Set("Content-Type", "application/json");
  auto made = Call("POST", server_->HTTPURL() + "/api/sessions", h,
                   R"({"device_id":"dev-1","mode":"screen","relay_wrap":true})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string sid = (*ParseJson(made.body))["session_id"];
  std::string url = server_->WSURL() + "/ws/tunnel/" + sid + "/viewer";

  // Another account's token, and a token no more accepted, are refused.
  std::string other = SignIn("b@x", "pb");
  auto d = Dial(url, BearerHeader(other));
  ASSERT_FALSE(d);
  EXPECT_EQ(RefusedStatus(d.error()), 403);
  auto nope = Call("GET", server_->HTTPURL() + "/api/sessions/" + sid, BearerHeader(other));
  EXPECT_EQ(nope.status, 403);
  EXPECT_EQ(Call("GET", server_->HTTPURL() + "/api/devices", BearerHeader(other)).body,
            "{\"devices\":[]}\n");  // the device is another organisation's

  // A token of a later sign-in of the same account joins the session.
  std::string t2 = SignIn("a@x", "pa");
  auto viewer = std::async(std::launch::async, [&] { return Dial(url, BearerHeader(t2)); });
  auto host =
      Dial(server_->WSURL() + "/ws/tunnel/" + sid + "/host", testutil::AgentHeader("agent-token"));
  ASSERT_TRUE(host) << host.error().Message();
  auto v = viewer.get();
  ASSERT_TRUE(v) << v.error().Message();

  server_->Engine().ExpireTokens();
  auto late = Dial(url, BearerHeader(t2));
  ASSERT_FALSE(late);
  EXPECT_EQ(RefusedStatus(late.error()), 401);
}

// Dozens of sessions hold a few hundred connections of one local user (agents' control and
// tunnel websockets, viewers, REST clients): none of them is dropped.
TEST_F(EngineRoutesTest, ServesHundredsOfConnectionsOfOneUserAtOnce) {
  std::string addr = server_->HTTPURL().substr(std::string_view("http://").size());
  std::vector<ConnPtr> held;
  for (int i = 0; i < 300; i++) {
    auto c = DialTCP(Context(), addr, std::chrono::seconds(2));
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    held.push_back(*c);
  }
  // The last of them, and a new one, are served.
  std::string ask = "GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_FALSE(WriteString(*held.back(), ask));
  (void)held.back()->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
  auto answer = ReadAll(*held.back(), 1 << 16);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_THAT(std::string(AsString(*answer)), ::testing::StartsWith("HTTP/1.1 401"));
  auto list = Call("GET", server_->HTTPURL() + "/api/devices", BearerHeader(SignIn("a@x", "pa")));
  EXPECT_EQ(list.status, 200) << list.body;
  for (auto& c : held) (void)c->Close();
}

TEST_F(EngineRoutesTest, RefusesMalformedRequests) {
  std::string t = SignIn("a@x", "pa");
  netutil::Header h = BearerHeader(t);
  h.Set("Content-Type", "application/json");
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/api/sessions", R"({"device_id":"dev-1"})", 400},
      {"POST", "/api/sessions", R"({"device_id":"dev-1","relay_wrap":true,"support":false})", 400},
      {"POST", "/api/sessions", R"({"device_id":"dev-1","relay_wrap":true,"host_session_id":0})",
       400},
      {"POST", "/api/sessions", R"({"device_id":"dev-1","relay_wrap":true,"extra":1})", 400},
      {"POST", "/api/sessions", R"({"device_id":"ghost","relay_wrap":true})", 404},
      {"GET", "/api/sessions", "", 405},
      {"PATCH", "/api/devices/dev-1/label", R"({"label":5})", 400},
      {"POST", "/api/oneshot/claim", R"({"code":"12","password":"123456"})", 400},
      {"POST", "/api/auth/login", R"({"email":"a@x"})", 400},
  };
  for (const auto& c : cases) {
    std::size_t faults = server_->Faults().size();
    auto a = Call(c.method, server_->HTTPURL() + c.path, h, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    EXPECT_EQ(server_->Faults().size(), faults + 1) << c.path;
  }
  auto plain = Call("GET", server_->HTTPURL() + "/api/devices");
  EXPECT_EQ(plain.status, 401);
}

// A one-shot host's code, as the engine and the guest page use it: claimed by an operator,
// entered by a guest, bound to the PC's agent, and gone with its device once the host closes it.
TEST_F(EngineRoutesTest, OneshotHostCodesAreClaimedBoundAndGoneWhenClosed) {
  netutil::Header plain;
  plain.Set("Content-Type", "application/json");
  auto opened =
      Call("POST", server_->HTTPURL() + "/api/oneshot/open", plain, R"({"hostname":"PC-7"})");
  ASSERT_EQ(opened.status, 201) << opened.body;
  json creds = json::parse(opened.body);
  std::string code = creds["code"], password = creds["password"], host = creds["device_id"];
  std::string wrong = password == "000000" ? "111111" : "000000";

  std::string token = SignIn("a@x", "pa");
  netutil::Header op = BearerHeader(token);
  op.Set("Content-Type", "application/json");
  auto post = [&](const std::string& path, const netutil::Header& h, const json& body) {
    auto a = Call("POST", server_->HTTPURL() + path, h, body.dump());
    auto j = ParseJson(a.body);
    return std::pair{a.status, j && j->is_object() ? *j : json::object()};
  };
  auto listed = [&] {
    std::vector<std::string> ids;
    auto a = Call("GET", server_->HTTPURL() + "/api/devices", BearerHeader(token));
    EXPECT_EQ(a.status, 200) << a.body;
    json list = json::parse(a.body);
    for (const auto& d : list["devices"]) ids.push_back(d["id"]);
    return ids;
  };

  auto [st, claimed] = post("/api/oneshot/claim", op, {{"code", code}, {"password", password}});
  EXPECT_EQ(st, 200) << claimed;
  EXPECT_EQ(claimed["device_id"], host);
  EXPECT_EQ(claimed["name"], "oneshot-PC-7");
  auto [st_wrong, refused] = post("/api/oneshot/claim", op, {{"code", code}, {"password", wrong}});
  EXPECT_EQ(st_wrong, 401);
  EXPECT_EQ(refused["error"], kWrongCodePassword);
  auto [st_guest, guest] = post("/api/guest/code", plain, {{"code", code}, {"password", password}});
  EXPECT_EQ(st_guest, 200) << guest;
  EXPECT_EQ(guest["device_id"], host);
  EXPECT_FALSE(guest.value("token", "").empty());
  EXPECT_THAT(listed(), testing::Contains(host));

  // Bound to the agent's device, the code opens that device; another org's device is refused.
  ASSERT_TRUE(server_->CreateDevice({"dev-b", "b-token", "B-PC"}));
  server_->Engine().SetDeviceInfo("dev-b", {"", "", false, "org-b", "", {}, ""});
  EXPECT_EQ(post("/api/oneshot/bind", op, {{"code", code}, {"device_id", "dev-b"}}).first, 404);
  EXPECT_EQ(post("/api/oneshot/bind", op, {{"code", code}, {"device_id", "dev-1"}}).first, 200);
  EXPECT_EQ(
      post("/api/oneshot/claim", op, {{"code", code}, {"password", password}}).second["device_id"],
      "dev-1");

  auto closed = Call("POST", server_->HTTPURL() + "/api/oneshot/close",
                     testutil::AgentHeader(creds["token"]));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_THAT(listed(), testing::Not(testing::Contains(host)));
  EXPECT_THAT(listed(), testing::Contains("dev-1"));
  auto [st_gone, gone] = post("/api/oneshot/claim", op, {{"code", code}, {"password", password}});
  EXPECT_EQ(st_gone, 404);
  EXPECT_EQ(gone["error"], kNoCode);
  auto [st_guest_gone, guest_gone] =
      post("/api/guest/code", plain, {{"code", code}, {"password", password}});
  EXPECT_EQ(st_guest_gone, 401);
  EXPECT_EQ(guest_gone["error"], kWrongGuestCode);
}

// The device list tells what the device's agent reported, unless the test set it itself.
TEST_F(EngineRoutesTest, DeviceListCarriesTheAgentsReport) {
  netutil::Header op = BearerHeader(SignIn("a@x", "pa"));
  auto device = [&] {
    auto a = Call("GET", server_->HTTPURL() + "/api/devices", op);
    return json::parse(a.body)["devices"].at(0);
  };
  EXPECT_EQ(device()["rdp_ready"], false);
  EXPECT_EQ(device()["agent_version"], "");

  auto ws = Dial(server_->WSURL() + "/ws/agent", testutil::AgentHeader("agent-token"));
  ASSERT_TRUE(ws) << ws.error().Message();
  // The record as the agent writes it: its keys in its own order.
  nlohmann::ordered_json status{
      {"type", "agent_status"},
      {"rdp_ready", true},
      {"agent_version", "2026.12.16-q1"},
      {"session_state", "ready"},
      {"host_sessions",
       nlohmann::ordered_json::array({{{"id", 1}, {"user", "anna"}, {"state", "active"}}})},
      {"peer_capable", true},
      {"peer_relay_capable", true},
      {"peer_relay_wrap", true}};
  ASSERT_FALSE(ws->conn->WriteMessage(netutil::MessageType::kText, AsBytes(status.dump())));
  ASSERT_TRUE(server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "agent_status"; }, std::chrono::seconds(5)));
  EXPECT_TRUE(server_->Faults().empty()) << testing::PrintToString(server_->Faults());
  json d = device();
  EXPECT_EQ(d["rdp_ready"], true);
  EXPECT_EQ(d["agent_version"], "2026.12.16-q1");
  ASSERT_EQ(d["host_sessions"].size(), 1u);
  EXPECT_EQ(d["host_sessions"][0]["user"], "anna");
  EXPECT_EQ(d["status"], "online");

  server_->Engine().SetDeviceInfo("dev-1", {"", "2026.01.01-q1", false, "org-a", "", nullptr, ""});
  EXPECT_EQ(device()["agent_version"], "2026.01.01-q1");
}

TEST_F(EngineRoutesTest, RegisteredDevicesBelongToAnOrganisationOneShotAccessesToNone) {
  ASSERT_TRUE(server_->CreateDevice({"dev-2", "token-2", "PC-2"}));  // no organisation given
  server_->Engine().AddOneshot({"123456789", "123456", "dev-3"});
  ASSERT_TRUE(server_->CreateDevice({"dev-3", "token-3", "oneshot-PC"}));
  server_->Engine().AddAccount({"c@x", "pc", "", "", ""});  // an account of no organisation
  struct {
    const char *email, *password;
    std::map<std::string, std::string> org;  // device id → org_id
  } cases[] = {
      {"a@x", "pa", {{"dev-1", "org-a"}, {"dev-2", "org-a"}, {"dev-3", ""}}},
      {"b@x", "pb", {{"dev-2", "org-b"}, {"dev-3", ""}}},
      {"c@x", "pc", {{"dev-2", "org-default"}, {"dev-3", ""}}},
  };
  for (const auto& c : cases) {
    auto a =
        Call("GET", server_->HTTPURL() + "/api/devices", BearerHeader(SignIn(c.email, c.password)));
    ASSERT_EQ(a.status, 200) << a.body;
    std::map<std::string, std::string> got;
    const json list = json::parse(a.body);
    for (const auto& d : list["devices"]) got[d["id"]] = d["org_id"];
    EXPECT_EQ(got, c.org) << c.email;
  }
}

TEST_F(EngineRoutesTest, WrongLoginIsAnsweredInRussian) {
  netutil::Header h;
  h.Set("Content-Type", "application/json");
  auto a = Call("POST", server_->HTTPURL() + "/api/auth/login", h,
                json{{"email", "a@x"}, {"password", "nope"}}.dump());
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(json::parse(a.body)["error"], kWrongLogin);
}

}  // namespace
}  // namespace qel::controlserver
