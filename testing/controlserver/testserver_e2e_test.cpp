// qel-testserver as a separate process, scripted through its admin API, the way the programs'
// end-to-end tests use it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/io.h"
#include "controlserver/client_testutil.h"
#include "platform/process.h"

namespace qel::controlserver {
namespace {

using json = nlohmann::json;
using testutil::AgentHeader;
using testutil::BearerHeader;
using testutil::Call;
using testutil::Dial;
using testutil::Read;

class TestServerProcess : public testing::Test {
 protected:
  void SetUp() override {
    auto exe = platform::ExecutablePath();
    ASSERT_TRUE(exe) << exe.error().Message();
    platform::ProcessOptions o;
    o.program = (exe->parent_path() / "qel-testserver").string();
    o.args = Args();
    o.std_in = platform::Stdio::Pipe();
    o.std_out = platform::Stdio::Pipe();
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    (void)proc_->Stdout()->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
    BufReader r(*proc_->Stdout());
    auto line = r.ReadString('\n');
    ASSERT_TRUE(line) << line.error().Message();
    auto j = json::parse(*line);
    line_ = j;
    http_ = j["http"];
    admin_ = j["admin"];
    stun_ = j["stun"];
  }

  void TearDown() override {
    if (proc_ && !proc_->Exited()) (void)proc_->Kill();
  }

  json Admin(const std::string& method, const std::string& path, const json& body = nullptr,
             int want = 200) {
    auto a = Call(method, admin_ + path, {}, body.is_null() ? "" : body.dump());
    EXPECT_EQ(a.status, want) << method << " " << path << ": " << a.body;
    auto j = json::parse(a.body, nullptr, false);
    return j;
  }

  virtual std::vector<std::string> Args() { return {}; }

  platform::ProcessPtr proc_;
  json line_;
  std::string http_, admin_, stun_;
};

class DemoServerProcess : public TestServerProcess {
 protected:
  std::vector<std::string> Args() override { return {"-demo"}; }
};

TEST_F(TestServerProcess, ScriptedThroughTheAdminAPIAndEndsWithItsInput) {
  ASSERT_THAT(http_, testing::StartsWith("http://127.0.0.1:"));
  ASSERT_THAT(stun_, testing::StartsWith("127.0.0.1:"));
  json dev = Admin("POST", "/devices", {{"name", "pc-1"}}, 201);
  std::string token = dev["token"];
  std::string ws = "ws" + http_.substr(4);

  auto agent = Dial(ws + "/ws/agent", AgentHeader(token));
  ASSERT_TRUE(agent) << agent.error().Message();
  // The upgrade is answered before the server has taken the connection as the device's: a
  // tunnel is asked for once the device shows online.
  const std::string device = "/devices/" + dev["id"].get<std::string>();
  bool online = false;
  for (auto until = RealClock().Now() + std::chrono::seconds(10);
       !online && RealClock().Now() < until;) {
    online = Admin("GET", device)["agent"]["connected"] == true;
    if (!online) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(online);
  json sess = Admin(
      "POST", "/sessions",
      {{"device_id", dev["id"]}, {"open_on_viewer", false}, {"peer", {{"relay", true}}}}, 201);
  std::string sid = sess["id"];
  EXPECT_EQ(sess["peer"]["stun"], stun_);
  Admin("POST", "/sessions/" + sid + "/open_tunnel");
  auto open = Read(agent->conn);
  ASSERT_TRUE(open) << open.error().Message();
  json msg = json::parse(AsString(open->data));
  EXPECT_EQ(msg["type"], "open_tunnel");
  EXPECT_EQ(msg["peer_relay"], true);

  std::string status =
      R"({"type":"agent_status","rdp_ready":false,"session_state":"ready","peer_capable":true,)"
      R"("peer_relay_capable":true,"peer_relay_wrap":true})";
  ASSERT_FALSE(agent->conn->WriteMessage(netutil::MessageType::kText, AsBytes(status)));
  json got = Admin("POST", "/messages/wait",
                   {{"match", {{"type", "agent_status"}}}, {"timeout_ms", 5000}});
  EXPECT_EQ(got["device_id"], dev["id"]);
  EXPECT_TRUE(got["faults"].empty());

  auto host = Dial(ws + "/ws/tunnel/" + sid + "/host", AgentHeader(token));
  ASSERT_TRUE(host) << host.error().Message();
  auto viewer = Dial(ws + "/ws/tunnel/" + sid + "/viewer", BearerHeader(sess["viewer_token"]));
  ASSERT_TRUE(viewer) << viewer.error().Message();
  ASSERT_FALSE(viewer->conn->WriteMessage(netutil::MessageType::kBinary, AsBytes("ping")));
  auto fwd = Read(host->conn);
  ASSERT_TRUE(fwd) << fwd.error().Message();
  EXPECT_EQ(AsString(fwd->data), "ping");
  EXPECT_EQ(Admin("GET", "/sessions/" + sid)["relay"]["paired"], true);

  Admin("POST", "/requests/wait", {{"path", "/ws/tunnel/" + sid + "/viewer"}, {"status", 101}});
  EXPECT_TRUE(Admin("GET", "/faults")["faults"].empty());

  // A malformed admin call is refused, not taken.
  Admin("POST", "/sessions", {{"device_id", dev["id"]}, {"colour", "red"}}, 400);

  (void)proc_->Stdin()->Close();
  auto st = proc_->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Success()) << st->String();
}

// The demo account signs in with what the line prints and sees the demo device, whose agent
// dials with the printed token.
TEST_F(DemoServerProcess, PrintsAnAccountAndDeviceThatWork) {
  ASSERT_TRUE(line_.contains("demo")) << line_;
  json demo = line_["demo"];
  std::string password = demo["password"];
  EXPECT_GE(password.size(), 12u);
  netutil::Header h;
  h.Set("Content-Type", "application/json");
  auto login = Call("POST", http_ + "/api/auth/login", h,
                    json{{"email", demo["email"]}, {"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = json::parse(login.body)["token"];
  auto devices = json::parse(Call("GET", http_ + "/api/devices", BearerHeader(token)).body);
  ASSERT_EQ(devices["devices"].size(), 1u) << devices;
  EXPECT_EQ(devices["devices"][0]["id"], demo["device_id"]);
  EXPECT_EQ(devices["devices"][0]["name"], demo["device_name"]);
  auto agent = Dial("ws" + http_.substr(4) + "/ws/agent", AgentHeader(demo["device_token"]));
  ASSERT_TRUE(agent) << agent.error().Message();
  json state = Admin("GET", "/devices/" + demo["device_id"].get<std::string>());
  EXPECT_EQ(state["id"], demo["device_id"]);
}

}  // namespace
}  // namespace qel::controlserver
