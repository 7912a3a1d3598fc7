// One-shot access: server URLs, the open and close calls and their answers, the headless mode's
// line and end, and the access loop's status texts.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent2/oneshot/oneshot.h"
#include "base/pipe.h"
#include "base/textwriter.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "netutil/policy.h"
#include "platform/namedmutex.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

using controlserver::ControlServer;
using namespace std::chrono_literals;

TEST(OneshotURL, ServerAndWebsocketBase) {
  struct Case {
    std::string flag, server;
  } servers[] = {
      {"", netutil::DefaultServerURL()},
      {"http://localhost:8080", netutil::DefaultServerURL()},
      {"  https://a.example/// ", "https://a.example"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
  };
  for (const auto& c : servers) EXPECT_EQ(oneshotServerURL(c.flag), c.server) << c.flag;
  struct WS {
    std::string server, ws;
  } ws[] = {
      {"https://a.example/", "wss://a.example"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"a.example:443", "wss://a.example:443"},
  };
  for (const auto& c : ws) EXPECT_EQ(oneshotWS(c.server), c.ws) << c.server;
}

TEST(OneshotURL, CodeIsMaskedAndLinesHaveTheirKeys) {
  EXPECT_EQ(maskedCode("123456789"), "*******89");
  EXPECT_EQ(maskedCode("7"), "*");
  OneshotCreds c{.code = "123456789",
                 .password = "654321",
                 .token = "secret-token",
                 .device_id = "dev-1",
                 .name = "PC"};
  EXPECT_EQ(oneshotCredsLine(c),
            R"({"code":"123456789","device_id":"dev-1","name":"PC","password":"654321"})"
            "\n");
  EXPECT_EQ(oneshotErrorLine("не удалось передать код"),
            "{\"error\":\"не удалось передать код\"}\n");
  EXPECT_EQ(parseOneshotCreds("not json").code, "");
  EXPECT_EQ(parseOneshotCreds(R"({"code":"1","token":7})").code, "1");
}

class OneshotServer : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  std::string LogText() {
    std::ifstream in(product::LocalAppDataDir() / "oneshot.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fixtures::TempRoot root_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(OneshotServer, OpenAndCloseAgainstTheServer) {
  auto creds = openOneshot(Context(), server_->HTTPURL(), "PC-1", false);
  ASSERT_TRUE(creds) << creds.error().Message();
  auto access = server_->OneshotByCode(creds->code);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->hostname, "PC-1");
  EXPECT_EQ(creds->device_id, access->device_id);
  EXPECT_EQ(creds->password, access->password);
  EXPECT_FALSE(closeOneshot(Context(), server_->HTTPURL(), creds->token, false));
  EXPECT_TRUE(server_->OneshotByCode(creds->code)->closed);
  // The token is revoked now: a second close fails with the status line.
  Error again = closeOneshot(Context(), server_->HTTPURL(), creds->token, false);
  EXPECT_EQ(again.Message(), "close 401 Unauthorized");
  server_->Script({.path = "/api/oneshot/close", .status = 500, .body = "x", .times = 1});
  EXPECT_EQ(closeOneshot(Context(), server_->HTTPURL(), "t", false).Message(),
            "close 500 Internal Server Error");
}

TEST_F(OneshotServer, FailedOpensSayWhy) {
  const std::string good =
      R"({"code":"111222333","password":"444555","token":"tok","device_id":"d","name":"n"})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"200 with an error text", 200, R"({"error":"  no invites here "})", "no invites here"},
      {"200 with credentials", 200, good, good},
      {"500 with a text body", 500, "  overloaded\n", "overloaded"},
      {"503 without a body", 503, "", "503 Service Unavailable"},
      {"201 without a token", 201, R"({"code":"1","password":"2"})",
       "сервер не вернул код доступа"},
      {"201 that is no JSON", 201, "<html>", "сервер не вернул код доступа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script({.path = "/api/oneshot/open", .status = c.status, .body = c.body, .times = 1});
    auto r = openOneshot(Context(), server_->HTTPURL(), "PC", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A server URL the policy refuses is not asked at all.
  auto bad = openOneshotPreferred(Context(), "ftp://x.example", "PC", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(server_->OneshotAccesses().empty());
  auto ok = openOneshotPreferred(Context(), server_->HTTPURL() + "/", "PC", false);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->server, server_->HTTPURL());
  EXPECT_FALSE(ok->insecure);
}

// A writer whose every write fails, as a closed pipe.
class BrokenWriter final : public Writer {
 public:
  Result<std::size_t> Write(ByteView) override { return Unexpected(Error("broken pipe")); }
};

OneshotRun FastRun(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out) {
  OneshotRun run;
  run.in = std::move(in);
  run.out = std::move(out);
  run.hostname = "PC-9";
  run.retry = 20ms;
  return run;
}

TEST_F(OneshotServer, HeadlessWithInputAtItsEndPrintsTheLineAndClosesAtOnce) {
  auto out = std::make_shared<TextWriter>();
  auto in = std::make_shared<BytesReader>(ByteView());
  EXPECT_EQ(runOneshotHeadless(server_->HTTPURL(), false, FastRun(in, out)), 0);
  std::string line = out->Text();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "device_id", "name", "password"}));
  auto access = server_->OneshotByCode(j["code"]);
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->closed);
  EXPECT_EQ(access->hostname, "PC-9");
  // The close does not wait for a control dial already under way, which the revoked token then
  // fails; nothing else may be refused.
  for (const auto& f : server_->Faults()) EXPECT_EQ(f, "GET /ws/agent: 401 invalid token");
  std::string log = LogText();
  EXPECT_NE(log.find("msg=\"oneshot open\""), std::string::npos) << log;
  EXPECT_NE(log.find("headless=true"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"oneshot closed\""), std::string::npos) << log;
  // The code shows only its last two digits.
  std::string code = j["code"];
  EXPECT_EQ(log.find(code), std::string::npos) << log;
  EXPECT_NE(log.find("code=" + maskedCode(code)), std::string::npos) << log;
}

TEST_F(OneshotServer, HeadlessServesUntilAByteArrives) {
  auto out = std::make_shared<TextWriter>();
  auto [engine_end, agent_end] = Pipe();
  int code = -1;
  std::thread run([&, agent_end = agent_end] {
    code = runOneshotHeadless(server_->HTTPURL(), false, FastRun(agent_end, out));
  });
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    line = out->Text();
    if (line.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(line.empty());
  auto access = server_->OneshotByCode(nlohmann::json::parse(line)["code"]);
  ASSERT_TRUE(access);
  ASSERT_TRUE(server_->WaitAgentConnected(access->device_id, 10s));
  auto status = server_->WaitAgentMessage(
      [&](const controlserver::AgentMessage& m) {
        return m.device_id == access->device_id && m.type == "agent_status";
      },
      10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->json.value("rdp_ready", true), false);
  EXPECT_FALSE(server_->OneshotByCode(access->code)->closed);
  ASSERT_TRUE(engine_end->Write(AsBytes("x")));
  run.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(server_->OneshotByCode(access->code)->closed);
  EXPECT_TRUE(server_->Faults().empty()) << ::testing::PrintToString(server_->Faults());
}

// The user of the session says yes to every invite.
class YesToInvites final : public HostFacilities {
 public:
  bool PromptInvite(const Context&, const agentstatus::Report&) override { return true; }
};

// An answer given just before the input ends still reaches the server, before the close revokes
// the token it goes with, even when the server is slow to take it.
TEST_F(OneshotServer, HeadlessSendsAGivenAnswerBeforeItCloses) {
  auto out = std::make_shared<TextWriter>();
  auto [engine_end, agent_end] = Pipe();
  OneshotRun r = FastRun(agent_end, out);
  r.facilities = std::make_shared<YesToInvites>();
  // The invite's claim marker goes under the configuration folder, as the tray's queue does.
  std::filesystem::create_directories(product::ConfigDir());
  int code = -1;
  std::thread run([&] { code = runOneshotHeadless(server_->HTTPURL(), false, r); });
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    line = out->Text();
    if (line.empty()) std::this_thread::sleep_for(20ms);
  }
  if (line.empty()) (void)engine_end->Close();
  ASSERT_FALSE(line.empty());
  auto access = server_->OneshotByCode(nlohmann::json::parse(line)["code"]);
  ASSERT_TRUE(access);
  ASSERT_TRUE(server_->WaitAgentConnected(access->device_id, 10s));
  server_->Script(
      {.path = "/api/agent/invite-response", .times = 1, .delay = 700ms, .routed = true});
  ASSERT_FALSE(server_->Push(
      access->device_id,
      {{"type", "host_invite_notify"}, {"invite_id", "inv-1"}, {"invite_code", "777-111"}}));
  auto answer = server_->WaitAgentMessage(
      [](const controlserver::AgentMessage& m) { return m.type == "host_invite_response"; }, 10s);
  ASSERT_TRUE(engine_end->Write(AsBytes("x")));
  run.join();
  ASSERT_TRUE(answer) << LogText();
  EXPECT_EQ(answer->json.value("accepted", false), true) << answer->text;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(server_->OneshotByCode(access->code)->closed);
  std::vector<int> statuses;
  for (const auto& q : server_->Requests()) {
    if (q.path == "/api/agent/invite-response") statuses.push_back(q.status);
  }
  EXPECT_EQ(statuses, std::vector<int>{200});
  EXPECT_TRUE(server_->Faults().empty()) << ::testing::PrintToString(server_->Faults());
}

TEST_F(OneshotServer, HeadlessFailures) {
  auto empty = [] { return std::make_shared<BytesReader>(ByteView()); };
  {
    SCOPED_TRACE("another one-shot access holds the mutex");
    auto held = platform::NamedMutex::Create("Local\\QELGateway2Oneshot");
    ASSERT_TRUE(held);
    auto out = std::make_shared<TextWriter>();
    EXPECT_EQ(runOneshotHeadless(server_->HTTPURL(), false, FastRun(empty(), out)), 1);
    EXPECT_EQ(out->Text(), "{\"error\":\"Приглашение уже открыто на этом компьютере.\"}\n");
    EXPECT_TRUE(server_->OneshotAccesses().empty());
  }
  {
    SCOPED_TRACE("the server refuses");
    server_->Script({.path = "/api/oneshot/open",
                     .status = 403,
                     .body = R"({"error":"one-shot access is off"})",
                     .times = 1});
    auto out = std::make_shared<TextWriter>();
    EXPECT_EQ(runOneshotHeadless(server_->HTTPURL(), false, FastRun(empty(), out)), 1);
    EXPECT_EQ(out->Text(), "{\"error\":\"Не удалось получить код: one-shot access is off\"}\n");
  }
  {
    SCOPED_TRACE("the line cannot be written");
    EXPECT_EQ(runOneshotHeadless(server_->HTTPURL(), false,
                                 FastRun(empty(), std::make_shared<BrokenWriter>())),
              1);
    auto all = server_->OneshotAccesses();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].closed);
  }
}

TEST_F(OneshotServer, LoopReportsOnlineAndRetriesWithTheSameToken) {
  auto creds = openOneshot(Context(), server_->HTTPURL(), "PC", false);
  ASSERT_TRUE(creds);
  std::mutex mu;
  std::vector<std::string> seen;
  OneshotLoopArgs args{server_->HTTPURL(), creds->token, "PC", false, [&](const std::string& s) {
                         std::lock_guard lk(mu);
                         seen.push_back(s);
                       }};
  auto [ctx, cancel] = WithCancel(Context());
  OneshotRun run = FastRun(nullptr, nullptr);
  std::thread loop([&, ctx = ctx] { runOneshotLoop(ctx, oneshotLogger(), args, run); });
  auto count = [&](std::string_view s) {
    std::lock_guard lk(mu);
    return std::count(seen.begin(), seen.end(), std::string(s));
  };
  auto waitCount = [&](std::string_view s, long n) {
    for (int i = 0; i < 500 && count(s) < n; ++i) std::this_thread::sleep_for(10ms);
    return count(s) >= n;
  };
  EXPECT_TRUE(waitCount(kOneshotOnline, 1));
  ASSERT_FALSE(server_->DropAgent(creds->device_id));
  EXPECT_TRUE(waitCount(kOneshotRetrying, 1));
  EXPECT_TRUE(waitCount(kOneshotOnline, 2));
  cancel();
  loop.join();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.front(), kOneshotOnline);
    EXPECT_EQ(seen.back(), kOneshotOnline);
  }
  EXPECT_GE(server_->Agent(creds->device_id).connections, 2);
  EXPECT_NE(LogText().find("msg=\"oneshot disconnected\""), std::string::npos);
}

}  // namespace
}  // namespace qel::agent2
