#include <gtest/gtest.h>

#include "agent2/control/control.h"
#include "agent2/tasks/agenttest_testutil.h"
#include "agent2/tunnel/tunnel.h"
#include "controlserver/server.h"
#include "fixtures/http_server.h"

namespace qel::agent2 {
namespace {

class DiagFacilities final : public HostFacilities {
 public:
  Result<Bytes> BuildDiagnosticsZip() override { return Bytes{'P', 'K'}; }
};

TEST_F(AgentTest, DiagnosticsUploadHeaderKeptAndBadIdRefused) {
  auto srv = fixtures::HTTPServer::Start();
  ASSERT_TRUE(srv);
  (*srv)->Handle("/api/agent/diagnostics", [](const auto&) { return fixtures::ServerResponse{}; });
  DiagFacilities fac;
  uploadDiagnostics(Context(), log_, (*srv)->URL() + "/", "tok", " r1 ", false, fac);
  uploadDiagnostics(Context(), log_, (*srv)->URL(), "tok", "  ", false, fac);
  uploadDiagnostics(Context(), log_, (*srv)->URL(), "tok", "r2\r\nX-Evil: 1", false, fac);
  auto reqs = (*srv)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Sent as received; the receiving side drops the blanks around a header value.
  EXPECT_EQ(reqs[0].header.Get("X-Diagnostics-Request"), "r1");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(reqs[0].body, "PK");
  EXPECT_NE(out_->Text().find("msg=\"diagnostics uploaded\" request_id=\" r1 \" bytes=2"),
            std::string::npos);
  EXPECT_NE(out_->Text().find("msg=\"diagnostics request\""), std::string::npos);
  // An archive that cannot be built is logged and nothing is sent.
  struct TooLarge final : HostFacilities {
    Result<Bytes> BuildDiagnosticsZip() override {
      return Unexpected(Error("diagnostics package too large"));
    }
  } too_large;
  uploadDiagnostics(Context(), log_, (*srv)->URL(), "tok", "r3", false, too_large);
  EXPECT_NE(out_->Text().find("msg=\"build diagnostics\" err=\"diagnostics package too large\""),
            std::string::npos);
  EXPECT_EQ((*srv)->Requests().size(), 1u);
}

TEST_F(AgentTest, ControlLoopStatusDispatchAndEnd) {
  auto srv = controlserver::ControlServer::Start();
  ASSERT_TRUE(srv);
  auto dev = (*srv)->CreateDevice({});
  ASSERT_TRUE(dev);
  AgentArgs a;
  a.http_base = (*srv)->HTTPURL();
  a.ws_base = (*srv)->WSURL();
  a.token = dev->token;
  a.rdp_addr = "127.0.0.1:1";
  a.hostname = "my host";
  a.oneshot = true;
  a.timing.status_every = std::chrono::milliseconds(100);
  std::atomic<int> ready{0};
  a.on_ready = [&] { ++ready; };
  auto [ctx, cancel] = WithCancel(Context());
  controlSeen = 0;
  Error result;
  std::thread loop([&, ctx = ctx] { result = runAgent(ctx, log_, a); });
  auto statuses = [&] {
    int n = 0;
    for (auto& m : (*srv)->AgentMessages()) n += m.type == "agent_status";
    return n;
  };
  for (int i = 0; i < 400 && statuses() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(statuses(), 3);
  EXPECT_EQ((*srv)->Agent(dev->id).hostname, "my host");
  ASSERT_FALSE((*srv)->PushText(dev->id, "{broken"));
  for (int i = 0; i < 400 && controlSeen.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(controlSeen.load(), 0) << "a dropped message still counts as a sign of life";
  ASSERT_FALSE((*srv)->Push(
      dev->id, {{"type", "integration_call"}, {"request_id", "q1"}, {"kind", "onec"}}));
  auto res = (*srv)->WaitAgentMessage([](const auto& m) { return m.type == "integration_result"; },
                                      std::chrono::seconds(5));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->json.value("error", ""), "интеграция на этом компьютере выключена");
  EXPECT_EQ(res->json.value("request_id", ""), "q1");
  // A support-view request without a viewer token is logged for support staff, not served.
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "support_view_request"}, {"session_id", "sv1"}}));
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "integration_call"}, {"request_id", "q2"}}));
  ASSERT_TRUE(
      (*srv)->WaitAgentMessage([](const auto& m) { return m.json.value("request_id", "") == "q2"; },
                               std::chrono::seconds(5)));
  // Texts of the server cannot forge a line or a field of the log.
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "support_view_request"},
                                      {"session_id", "sv2\n2026-01-01 00:00:00 request session=x"},
                                      {"host_device_name", "My PC from=forged"},
                                      {"requester_email", "op@example.com"}}));
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "integration_call"}, {"request_id", "q3"}}));
  ASSERT_TRUE(
      (*srv)->WaitAgentMessage([](const auto& m) { return m.json.value("request_id", "") == "q3"; },
                               std::chrono::seconds(5)));
  {
    std::ifstream in(product::ConfigDir() / "support-view.log");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find(" request session=sv1 mode= token_len=0 host= from=\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find(" ignored: missing session or viewer token\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" request session=\"sv2\\n2026-01-01 00:00:00 request session=x\" mode= "
                       "token_len=0 host=\"My PC from=forged\" from=op@example.com\n"),
              std::string::npos)
        << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4) << all;
  }
  cancel();
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ready.load(), 1);
  for (auto& m : (*srv)->AgentMessages()) {
    if (m.type == "agent_status") {
      EXPECT_EQ(m.json.value("rdp_ready", true), false);
    }
  }
  EXPECT_TRUE((*srv)->Faults().empty()) << ::testing::PrintToString((*srv)->Faults());
}

}  // namespace
}  // namespace qel::agent2
