// The agent program with its default wiring against the test tray: a consent request from the
// control server is put to the tray of the user's session, and the tray's answer reaches the
// server on the control websocket and through the agent API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "controlserver/server.h"
#include "faketray/process_testutil.h"
#include "fixtures/environment.h"
#include "platform/process.h"

namespace qel::agent2 {
namespace {

using controlserver::AgentMessage;
using controlserver::ControlServer;
using ::testing::HasSubstr;

class TrayAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto d = server_->CreateDevice({.name = "host-1"});
    ASSERT_TRUE(d);
    device_ = *d;
  }
  void TearDown() override {
    if (proc_) {
      ::kill(proc_->Pid(), SIGTERM);
      if (!proc_->WaitFor(std::chrono::seconds(10))) {
        proc_->Kill();
        ADD_FAILURE() << "agent did not end on SIGTERM";
      }
    }
    if (HasFailure()) {
      std::ifstream in(configDir() / "agent.log");
      std::cerr << "agent.log:\n" << in.rdbuf() << "\n";
    }
  }
  std::filesystem::path configDir() const { return root_.path() / "ProgramData" / "QELGateway2"; }
  void StartAgent() {
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = {"-server", server_->HTTPURL(), "--rdp-port", "1"};
    o.env = {{"QEL_PLATFORM_ROOT", root_.path().string()}, {"AGENT_TOKEN", device_.token}};
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    ASSERT_TRUE(server_->WaitAgentConnected(device_.id, std::chrono::seconds(15)));
  }

  fixtures::TempRoot root_;
  std::unique_ptr<ControlServer> server_;
  controlserver::Device device_;
  platform::ProcessPtr proc_;
};

TEST_F(TrayAgentE2E, ConsentAnsweredByTrayReachesTheServerBothWays) {
  faketray::TrayProcess tray(QEL_FAKETRAY_EXE, root_.path());
  ASSERT_TRUE(tray.ok()) << tray.Output();
  StartAgent();
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_consent_request"},
                                          {"session_id", "sess-1"},
                                          {"mode", "screen"},
                                          {"is_guest", true},
                                          {"requester_email", "guest@example.com"}}));
  auto answer = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_consent_response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text,
            R"({"type":"host_consent_response","session_id":"sess-1","accepted":true})");
  auto posted = server_->WaitRequest(
      [](const controlserver::RequestRecord& r) { return r.path == "/api/agent/consent-response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  auto body = nlohmann::json::parse(posted->body, nullptr, false);
  EXPECT_EQ(body.value("session_id", ""), "sess-1");
  EXPECT_EQ(body.value("accepted", false), true);
  std::string line = tray.WaitLine(R"("kind":"")");
  EXPECT_THAT(line, HasSubstr("guest@example.com (гость) сейчас подключается"));
  EXPECT_THAT(line, HasSubstr("Режим: удалённый экран"));

  // An invite is put to the tray once; the server's repeat gets no second prompt.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_invite_notify"},
                                            {"invite_id", "inv-1"},
                                            {"invite_code", "123-456"},
                                            {"device_name", "PC-1"},
                                            {"requester_email", "op@example.com"}}));
  }
  auto invite = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_invite_response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->json.value("invite_id", ""), "inv-1");
  EXPECT_EQ(invite->json.value("accepted", false), true);
  auto invite_post = server_->WaitRequest(
      [](const controlserver::RequestRecord& r) { return r.path == "/api/agent/invite-response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(invite_post);
  EXPECT_THAT(invite_post->body, HasSubstr(R"("accepted":true)"));
  EXPECT_THAT(tray.WaitLine(R"("kind":"host_invite")"), HasSubstr("Код для гостя: 123-456"));

  // Quiet mode is stored for the tray; an alert goes to the tray as well.
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "device_settings"}, {"quiet_mode", true}}));
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "support_view_request"}, {"session_id", ""}}));
  EXPECT_THAT(tray.WaitLine(R"("kind":"alert")"), HasSubstr("QEL — поддержка"));
  std::string settings;
  for (int i = 0; i < 200 && settings.empty(); ++i) {
    auto text = ReadFileLimited(configDir() / "device-settings.json", 1024);
    if (text) settings = *text;
    if (settings.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(settings, R"({"quiet_mode":true})");
  std::size_t invites = 0;
  for (const auto& m : server_->AgentMessages()) invites += m.type == "host_invite_response";
  EXPECT_EQ(invites, 1u);
}

}  // namespace
}  // namespace qel::agent2
