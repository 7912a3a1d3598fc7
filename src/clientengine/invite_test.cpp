#include "clientengine/invite.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "clientengine/api_testutil.h"

#include "platform/programfiles.h"

namespace {
// The programs' file names on this platform.
const std::string kOneshotProgramFile = qel::platform::ProgramFile(qel::platform::kOneshotProgram);
}  // namespace

namespace qel::clientengine {
namespace {

constexpr std::string_view kLine =
    R"({"code":"123456789","device_id":"os-1","name":"PC-9","password":"654321"})";

// The engine beside a fake one-shot program: a shell script that records its arguments.
class InviteAPI : public EngineAPI {
 protected:
  void SetUp() override {
    EngineAPI::SetUp();
    dir_ = root_.path() / "bin";
    std::filesystem::create_directories(dir_);
    auto& h = engine_->invite_hooks;
    h.executable = [d = dir_] { return Result<std::filesystem::path>(d / "qel-client-engine"); };
    h.agent_state = [this] { return agent_; };
    h.hostname = [] { return std::string(" pc-1 "); };
    h.line_wait = 5s;
    h.short_stop = 2s;
    h.stop_wait = 2s;
    h.call_pause = 1ms;
  }
  void TearDown() override {
    Call("POST", "/v1/invite/stop");
    EngineAPI::TearDown();
  }
  // body runs after the arguments are written to args.txt.
  void Child(const std::string& body) {
    auto p = dir_ / kOneshotProgramFile;
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > '" << (dir_ / "args.txt").string() << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string Args() {
    std::ifstream in(dir_ / "args.txt");
    std::string s;
    std::getline(in, s);
    return s;
  }
  std::string Serves() { return "echo '" + std::string(kLine) + "'\ncat >/dev/null"; }

  std::filesystem::path dir_;
  std::pair<bool, bool> agent_{false, false};
};

TEST_F(InviteAPI, GuestHostStartsTheChildAndReportsItsLine) {
  Child(Serves());
  auto a = Call("POST", "/v1/guest/host", R"({"server":" cs.example.org// "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.j["code"], "123456789");
  EXPECT_EQ(a.j["password"], "654321");
  EXPECT_EQ(a.j["name"], "PC-9");
  EXPECT_EQ(a.j["device_id"], "os-1");
  EXPECT_EQ(a.j["host_device_id"], "os-1");
  EXPECT_EQ(a.j["host_via"], "oneshot");
  EXPECT_NE(a.j["note"].get<std::string>().find("по коду"), std::string::npos);
  EXPECT_EQ(Args(), "--oneshot-headless --server https://cs.example.org");

  auto info = Call("GET", "/v1/invite");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.j, a.j);
  // A second start is refused while the first runs, and no second child starts.
  std::filesystem::remove(dir_ / "args.txt");
  auto again = Call("POST", "/v1/guest/host", R"({"server":"cs.example.org"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Error(), "Приглашение уже открыто на этом компьютере.");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args.txt"));

  auto stop = Call("POST", "/v1/invite/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.j["ok"], true);
  EXPECT_EQ(Call("GET", "/v1/invite").status, 404);
}

TEST_F(InviteAPI, ChildFailuresAnswer502AndFreeTheSlot) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"exits early", "exit 3", "Сервер не выдал код приглашения."},
      {"error line", "echo '{\"error\":\"  сервер недоступен \"}'\ncat >/dev/null",
       "сервер недоступен"},
      {"no password", "echo '{\"code\":\"1\",\"password\":\"\"}'\ncat",
       "Сервер не выдал код приглашения."},
      {"not json", "echo 'hello'\ncat", "Сервер не выдал код приглашения."},
      {"hangs", "exec sleep 30", "Сервер не выдал код приглашения."},
  };
  engine_->invite_hooks.line_wait = 300ms;
  engine_->invite_hooks.short_stop = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child(c.body);
    auto t0 = std::chrono::steady_clock::now();
    auto a = Call("POST", "/v1/guest/host", R"({"server":"http://127.0.0.1:9"})");
    EXPECT_EQ(a.status, 502) << a.body;
    EXPECT_EQ(a.Error(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_EQ(Call("GET", "/v1/invite").status, 404);
  }
}

TEST_F(InviteAPI, RequestErrors) {
  EXPECT_EQ(Call("POST", "/v1/invite/start").status, 401);
  EXPECT_EQ(Call("POST", "/v1/guest/host", "[").Error(), "не разобрать запрос");
  EXPECT_EQ(Call("POST", "/v1/guest/host", R"({"server":" / "})").Error(), "нужен сервер");
  // No child program: 400 with its text.
  auto a = Call("POST", "/v1/guest/host", R"({"server":"cs.example.org"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(), kMissingOneshot);
  EXPECT_EQ(Call("GET", "/v1/invite").Error(), "Приглашение не открыто.");
  EXPECT_EQ(Call("POST", "/v1/invite/stop").status, 200);
}

TEST_F(InviteAPI, ChildThatExitedIsNoLongerReported) {
  Child("echo '" + std::string(kLine) + "'");
  ASSERT_EQ(Call("POST", "/v1/guest/host", R"({"server":"cs.example.org"})").status, 200);
  Answer a;
  for (int i = 0; i < 200; i++) {
    a = Call("GET", "/v1/invite");
    if (a.status == 404) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(a.status, 404);
  // Plain http to a host that is not loopback skips the certificate check.
  Child(Serves());
  EXPECT_EQ(Call("POST", "/v1/guest/host", R"({"server":"http://cs.example.org"})").status, 200);
  EXPECT_EQ(Args(), "--oneshot-headless --server http://cs.example.org --allow-insecure");
}

TEST_F(InviteAPI, StopWhileOpeningWinsOverTheOpening) {
  // The child prints once the stop file appears, so the stop surely comes first.
  auto flag = (dir_ / "stopped").string();
  Child("while [ ! -e '" + flag + "' ]; do sleep 0.02; done\n" + Serves());
  Answer open;
  std::thread opener(
      [&] { open = Call("POST", "/v1/guest/host", R"({"server":"cs.example.org"})"); });
  for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "args.txt"); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Call("GET", "/v1/invite").status, 404);
  auto stop = Call("POST", "/v1/invite/stop");
  EXPECT_EQ(stop.status, 200);
  std::ofstream{flag};
  opener.join();
  EXPECT_EQ(open.status, 409) << open.body;
  EXPECT_EQ(open.Error(), "Приглашение закрыто.");
  EXPECT_EQ(Call("GET", "/v1/invite").status, 404);
}

TEST_F(InviteAPI, StartSignedInChoosesTheHostByTheAgentState) {
  ASSERT_EQ(Login().status, 200);
  struct Case {
    std::pair<bool, bool> agent;
    std::string via, host, note_head;
  } cases[] = {
      {{false, false}, "oneshot", "os-1", "Агент на этом компьютере не установлен."},
      {{true, false}, "oneshot", "os-1", "Агент установлен, но не запущен."},
      {{true, true}, "agent", "dev-1", "Приглашение без кода откроет"},
  };
  Child(Serves());
  for (const auto& c : cases) {
    agent_ = c.agent;
    auto a = Call("POST", "/v1/invite/start");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j["host_via"], c.via);
    EXPECT_EQ(a.j["host_device_id"], c.host);
    EXPECT_TRUE(a.j["note"].get<std::string>().starts_with(c.note_head)) << a.j["note"];
    EXPECT_EQ(Args(), "--oneshot-headless --server " + cs_->HTTPURL());
    Call("POST", "/v1/invite/stop");
  }
}

// The device list marks one-shot devices and, while an invitation is open, this PC's own
// entries: its one-shot device and the device of its running agent.
TEST_F(InviteAPI, TheDeviceListMarksOneShotDevicesAndThisPC) {
  ASSERT_EQ(Login().status, 200);
  // One-shot accesses: devices of no organisation.
  ASSERT_TRUE(cs_->CreateDevice({"os-1", "", "oneshot-PC-9"}));
  ASSERT_TRUE(cs_->CreateDevice({"os-2", "", "oneshot-OTHER"}));
  cs_->Engine().AddOneshot({"111111111", "111111", "os-1"});
  cs_->Engine().AddOneshot({"222222222", "222222", "os-2"});
  auto marks = [&] {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto list = Call("GET", "/v1/devices");
    EXPECT_EQ(list.status, 200) << list.body;
    for (const auto& d : list.j["devices"])
      out[d["id"]] = {d["oneshot"].get<std::string>(), d["this_pc"].get<std::string>()};
    return out;
  };
  using M = std::map<std::string, std::pair<std::string, std::string>>;
  EXPECT_EQ(marks(), (M{{"dev-1", {"false", "false"}},
                        {"dev-2", {"false", "false"}},
                        {"os-1", {"true", "false"}},
                        {"os-2", {"true", "false"}}}));
  Child(Serves());
  struct {
    std::pair<bool, bool> agent;
    M want;
  } cases[] = {
      {{false, false},
       {{"dev-1", {"false", "false"}},
        {"dev-2", {"false", "false"}},
        {"os-1", {"true", "true"}},
        {"os-2", {"true", "false"}}}},
      {{true, true},
       {{"dev-1", {"false", "true"}},
        {"dev-2", {"false", "false"}},
        {"os-1", {"true", "true"}},
        {"os-2", {"true", "false"}}}},
  };
  for (const auto& c : cases) {
    agent_ = c.agent;
    ASSERT_EQ(Call("POST", "/v1/invite/start").status, 200);
    EXPECT_EQ(marks(), c.want) << c.agent.first << c.agent.second;
    Call("POST", "/v1/invite/stop");
  }
  EXPECT_EQ(marks()["os-1"].second, "false");  // the invitation is closed
}

TEST_F(InviteAPI, CallAsksTheServerAndRetriesWhileOffline) {
  ASSERT_EQ(Login().status, 200);
  agent_ = {true, true};
  Child(Serves());
  EXPECT_EQ(Call("POST", "/v1/invite/call", R"({"device_id":"dev-2"})").Error(),
            "Сначала откройте приглашение.");
  ASSERT_EQ(Call("POST", "/v1/invite/start").status, 200);
  for (const char* own :
       {R"({"device_id":" dev-1 "})", R"({"device_id":"os-1"})", R"({"device_id":""})"}) {
    EXPECT_EQ(Call("POST", "/v1/invite/call", own).Error(), "Выберите другой компьютер.");
  }
  cs_->Script({"POST", "/api/devices/dev-2/support-invite", 409, R"({"error":"device offline"})",
               "application/json", 7});
  cs_->Script({"POST", "/api/devices/dev-2/support-invite", 201,
               R"({"session_id":"s-9","status":"pending"})", "application/json", 1});
  auto a = Call("POST", "/v1/invite/call", R"({"device_id":"dev-2"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.j["status"], "waiting");
  EXPECT_EQ(a.j["session_id"], "s-9");
  std::size_t asked = 0;
  for (const auto& r : cs_->Requests())
    asked += r.path == "/api/devices/dev-2/support-invite" ? 1 : 0;
  EXPECT_EQ(asked, 8u);

  // The invite result is passed through; the session id is one escaped path segment.
  cs_->Script({"GET", "/api/sessions/a%2Fb/invite-result", 200,
               R"({"status":"accepted","comment":"ok"})", "application/json", 1});
  auto st = Call("GET", "/v1/invite/call/a%2Fb");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.j["comment"], "ok");
  auto gone = Call("GET", "/v1/invite/call/zzz");
  EXPECT_EQ(gone.j["status"], "declined");
  EXPECT_EQ(Call("POST", "/v1/invite/cancel", R"({"session_id":" "})").Error(), "нет сеанса");
}

TEST_F(InviteAPI, CallFromAOneshotHostFailsWithTheClaimsText) {
  ASSERT_EQ(Login().status, 200);
  Child(Serves());  // no agent: the invite's host is the one-shot device
  ASSERT_EQ(Call("POST", "/v1/invite/start").j["host_via"], "oneshot");
  cs_->Script({"POST", "/api/oneshot/claim", 404, R"({"error":"код больше не действует"})",
               "application/json", 1});
  auto a = Call("POST", "/v1/invite/call", R"({"device_id":"dev-2"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.Error(), "код больше не действует");
  for (const auto& r : cs_->Requests()) EXPECT_NE(r.path, "/api/devices/dev-2/support-invite");
}

TEST_F(InviteAPI, CallToAnOfflineDeviceEndsWithTheServersText) {
  ASSERT_EQ(Login().status, 200);
  agent_ = {true, true};
  Child(Serves());
  ASSERT_EQ(Call("POST", "/v1/invite/start").status, 200);
  // The server's own answer for a device whose agent is not connected, eight times.
  auto a = Call("POST", "/v1/invite/call", R"({"device_id":"dev-2"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.Error(), "device offline");
  std::size_t asked = 0;
  for (const auto& r : cs_->Requests())
    asked += r.path == "/api/devices/dev-2/support-invite" ? 1 : 0;
  EXPECT_EQ(asked, 8u);
}

TEST_F(InviteAPI, CallStatusFallsBackToTheSessionWhenTheResultFails) {
  ASSERT_EQ(Login().status, 200);
  struct Case {
    std::string session_status, status;
  } cases[] = {{"active", "accepted"}, {"accepted", "accepted"}, {"closed", "declined"},
               {"failed", "declined"}, {"open", "waiting"},      {"pending", "waiting"}};
  for (const auto& c : cases) {
    cs_->Script({"GET", "/api/sessions/s-1/invite-result", 500, R"({"error":"boom"})",
                 "application/json", 1});
    cs_->Script({"GET", "/api/sessions/s-1", 200,
                 nlohmann::json{{"id", "s-1"}, {"status", c.session_status}}.dump(),
                 "application/json", 1});
    auto a = Call("GET", "/v1/invite/call/s-1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"status":")" + c.status +
                          R"(","comment":""})"
                          "\n")
        << c.session_status;
  }
}

}  // namespace
}  // namespace qel::clientengine
