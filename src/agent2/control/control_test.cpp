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

// Every call the facilities, the broker's role and the screen side of a tunnel get, in order.
class callLog {
 public:
  void Add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::vector<std::string> Since(std::size_t from) {
    std::lock_guard lock(mu_);
    return {calls_.begin() + std::min(from, calls_.size()), calls_.end()};
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingFacilities final : public HostFacilities {
 public:
  explicit RecordingFacilities(callLog& calls) : calls_(calls) {}
  bool Prompt(const Context&, const agentstatus::Report& r) override {
    calls_.Add("prompt:" + r.SessionID);
    return true;
  }
  bool PromptInvite(const Context&, const agentstatus::Report& r) override {
    calls_.Add("invite:" + r.InviteID);
    return true;
  }
  agentstatus::Report RunIntegrationCall(const Context& ctx,
                                         const agentstatus::Report& call) override {
    // The calls that mark the end of a case are not the case's own.
    if (!call.RequestID.starts_with("mark")) calls_.Add("call:" + call.RequestID);
    return HostFacilities::RunIntegrationCall(ctx, call);
  }
  void ApplyIntegrationConfig(const agentstatus::Report& cfg) override {
    calls_.Add("config:" + cfg.Kind);
  }
  Error ApplyQuietMode(bool quiet) override {
    calls_.Add(quiet ? "quiet:on" : "quiet:off");
    return Error("quiet mode not kept");
  }
  Error ForceCheckAndApply(const Context&, const std::string&, const std::string& channel,
                           const std::string&, bool, const Logger&) override {
    calls_.Add("update:" + channel);
    return Error("no update here");
  }
  Result<Bytes> BuildDiagnosticsZip() override {
    calls_.Add("diagnostics");
    return Unexpected(Error("no archive here"));
  }
  void SupportView(const Context&, std::mutex&, const std::function<void(const std::string&)>&,
                   const std::string&, const std::string&, bool, const Logger&,
                   const agentstatus::Report& req) override {
    calls_.Add("support:" + req.SessionID);
  }
  void ShowAlert(const std::string&, const std::string&, const Logger&) override {
    calls_.Add("alert");
  }

 private:
  callLog& calls_;
};

class RecordingRole final : public BrokerRole {
 public:
  explicit RecordingRole(callLog& calls) : calls_(calls) {}
  std::uint64_t Connected(const Logger&) override { return 1; }
  agentstatus::Report Status() override { return buildStatus("127.0.0.1:1", false); }
  void OpenTunnel(const agentstatus::Report& m) override { calls_.Add("open:" + m.SessionID); }
  void CloseTunnel(const agentstatus::Report& m) override { calls_.Add("close:" + m.SessionID); }
  void Lost(std::uint64_t) override {}

 private:
  callLog& calls_;
};

// The screen side of a console tunnel: made when the tunnel starts, gone when it has ended.
class RecordingScreen final : public ScreenTunnel {
 public:
  explicit RecordingScreen(callLog& calls) : calls_(calls) { calls_.Add("tunnel:start"); }
  ~RecordingScreen() override { calls_.Add("tunnel:end"); }
  Error Run(const Context& ctx, peerpath::StreamAcceptorPtr, const Logger&,
            const TransferPolicy&) override {
    ctx.Wait();
    return {};
  }
  peerpath::StreamHoldPtr Hold(ConnPtr, const Logger&) override { return nullptr; }

 private:
  callLog& calls_;
};

// Each kind of message reaches its own handler in each role: the broker's where it has one, the
// handler for everyone otherwise; kinds outside the table and messages without their required
// key reach none.
TEST_F(AgentTest, EveryMessageKindReachesItsHandlerInEachRole) {
  auto srv = controlserver::ControlServer::Start();
  ASSERT_TRUE(srv);
  auto dev = (*srv)->CreateDevice({});
  ASSERT_TRUE(dev);
  controlserver::SessionSpec spec;
  spec.id = "s1";
  spec.device_id = dev->id;
  spec.open_on_viewer = false;
  ASSERT_TRUE((*srv)->CreateSession(spec));
  callLog calls;

  struct Case {
    nlohmann::json msg;
    std::vector<std::string> console;
    std::vector<std::string> broker;
  };
  const Case cases[] = {
      {{{"type", "open_tunnel"}, {"session_id", "s1"}, {"mode", "screen"}},
       {"tunnel:start"},
       {"open:s1"}},
      {{{"type", "close_tunnel"}, {"session_id", "s1"}}, {"tunnel:end"}, {"close:s1"}},
      {{{"type", "open_tunnel"}, {"session_id", ""}}, {}, {}},
      {{{"type", "check_updates"}}, {"update:beta"}, {}},
      {{{"type", "device_settings"}, {"quiet_mode", true}}, {"quiet:on"}, {"quiet:on"}},
      {{{"type", "device_settings"}}, {"quiet:off"}, {"quiet:off"}},
      {{{"type", "integration_call"}, {"request_id", "q1"}}, {"call:q1"}, {"call:q1"}},
      {{{"type", "host_invite_notify"}, {"invite_id", "i1"}}, {"invite:i1"}, {"invite:i1"}},
      {{{"type", "host_invite_notify"}, {"invite_id", ""}}, {}, {}},
      {{{"type", "integration_config"}, {"kind", "onec"}}, {"config:onec"}, {"config:onec"}},
      {{{"type", "request_diagnostics"}, {"request_id", "d1"}}, {"diagnostics"}, {"diagnostics"}},
      {{{"type", "host_consent_request"}, {"session_id", "c1"}}, {"prompt:c1"}, {"prompt:c1"}},
      {{{"type", "host_consent_request"}}, {}, {}},
      {{{"type", "support_view_request"}, {"session_id", "v1"}, {"viewer_token", "t"}},
       {"support:v1"},
       {"support:v1"}},
      {{{"type", "support_view_request"}, {"session_id", "v2"}}, {"alert"}, {"alert"}},
      {{{"type", "ping"}}, {}, {}},
      {{{"type", "OPEN_TUNNEL"}, {"session_id", "s1"}}, {}, {}},
      {{{"type", "agent_status"}}, {}, {}},
  };

  for (bool broker : {false, true}) {
    SCOPED_TRACE(broker ? "broker" : "console");
    AgentArgs a;
    a.http_base = (*srv)->HTTPURL();
    a.ws_base = (*srv)->WSURL();
    a.token = dev->token;
    a.rdp_addr = "127.0.0.1:1";
    a.update_channel = "beta";
    a.facilities = std::make_shared<RecordingFacilities>(calls);
    a.screen_host = [&calls] { return std::make_shared<RecordingScreen>(calls); };
    if (broker) a.broker = std::make_shared<RecordingRole>(calls);
    auto [ctx, cancel] = WithCancel(Context());
    const int connections = (*srv)->Agent(dev->id).connections;
    std::jthread loop([&, ctx = ctx] { (void)runAgent(ctx, log_, a); });
    // Ends the connection however the pass ends.
    struct stopAtEnd {
      std::function<void()> cancel;
      ~stopAtEnd() { cancel(); }
    } stop{cancel};
    for (int i = 0; i < 500 && (*srv)->Agent(dev->id).connections == connections; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE((*srv)->WaitAgentConnected(dev->id, std::chrono::seconds(5)));
    int marks = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.msg.dump());
      const auto& want = broker ? c.broker : c.console;
      std::size_t before = calls.Size();
      ASSERT_FALSE((*srv)->Push(dev->id, c.msg));
      // What runs in a task of its own is waited for; the answer to a call sent after the
      // message then shows that nothing more came of it.
      for (int i = 0; i < 500 && calls.Since(before).size() < want.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string mark = "mark" + std::to_string(++marks) + (broker ? "b" : "c");
      ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "integration_call"}, {"request_id", mark}}));
      ASSERT_TRUE((*srv)->WaitAgentMessage(
          [&](const auto& m) { return m.json.value("request_id", "") == mark; },
          std::chrono::seconds(5)));
      EXPECT_EQ(calls.Since(before), want);
    }
    cancel();
    loop.join();
    // The invite may be asked again on the next connection's run only once it is given back.
    unclaimInvitePrompt("i1");
  }
  // The answers went back on the connection in both roles.
  auto answers = [&](std::string_view type) {
    int n = 0;
    for (const auto& m : (*srv)->AgentMessages()) n += m.type == type;
    return n;
  };
  EXPECT_EQ(answers("host_invite_response"), 2);
  EXPECT_EQ(answers("host_consent_response"), 2);
  // Only the console logs the notify, and only the broker asks its update loop.
  std::string text = out_->Text();
  std::size_t notified = 0;
  for (auto at = text.find("host invite notify received"); at != std::string::npos;
       at = text.find("host invite notify received", at + 1)) {
    ++notified;
  }
  EXPECT_EQ(notified, 1u);
  EXPECT_TRUE(out_->Has("msg=\"update check requested\""));
  EXPECT_TRUE(out_->Has("msg=\"admin update check failed\" err=\"no update here\""));
  EXPECT_TRUE((*srv)->Faults().empty()) << ::testing::PrintToString((*srv)->Faults());
}

}  // namespace
}  // namespace qel::agent2
