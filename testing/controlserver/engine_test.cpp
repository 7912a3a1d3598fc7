#include "controlserver/engine.h"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace qel::controlserver
