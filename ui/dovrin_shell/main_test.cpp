#include "dovrin_shell/main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <fstream>
#include <map>

#include "app/app_testutil.h"
#include "base/encoding.h"
#include "controlserver/release.h"
#include "fakedovrin/fakedovrin.h"
#include "platform/codesign.h"
#include "platform/commands.h"
#include "platform/env.h"
#include "platform/sim/simrunner.h"
#include "platform/temproot_testutil.h"

namespace qel::dovrin_shell {
namespace {

namespace fs = std::filesystem;
using app::testutil::s;
using app::testutil::waitFor;
using fakedovrin::FakeDovrin;
using fakedovrin::ordered_json;
using fakedovrin::Scripted;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits for a callback's value (bounded).
template <class T>
struct Await {
  std::optional<T> value;
  std::function<void(T)> cb() {
    return [this](T v) { value = std::move(v); };
  }
  T get(int ms = 5000) {
    EXPECT_TRUE(waitFor([&] { return value.has_value(); }, ms)) << "no answer";
    return value ? std::move(*value) : T{};
  }
};

// A platform root with the fake companion engine announced in APPDATA, a recording tool runner
// and a client whose pauses are a tenth to a hundredth of the real ones.
class DovrinClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeDovrin::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    app_data_ = *platform::Getenv("APPDATA");
    ASSERT_FALSE(fake_->WriteEndpoint(app_data_));
    fs::create_directories(program_dir_);
    // Pauses shrink a hundredfold, the start deadline (15 s) tenfold. Request time-outs keep
    // their real length, so a reply on a loaded machine always comes in time; only a test that
    // waits one out shortens them.
    options_.wait = [](std::chrono::milliseconds d) {
      return d >= std::chrono::seconds(5) ? d / 10 : d / 100;
    };
    options_.clock = [this] { return now_; };
    options_.gate = std::make_shared<PromptGate>();
    options_.program_dir = program_dir_;
    options_.publisher = HexEncode(key_.Public());
    client_ = std::make_unique<DovrinIpcClient>(nullptr, options_);
    runner_->OnCall("powershell", platform::AnyArgs(),
                    [this](const Context&, const platform::Command&) {
                      return platform::CommandAnswer{.exit_code = powershell_exit_};
                    });
  }
  void TearDown() override {
    if (fake_) fake_->ReleaseHolds();
    client_.reset();
    fs::remove_all(program_dir_);
  }

  DovrinResult<DovrinStatus> status() {
    Await<DovrinResult<DovrinStatus>> a;
    client_->status(a.cb());
    return a.get();
  }
  DovrinResult<void> run(const std::function<void(DovrinIpcClient&, DovrinDone)>& call) {
    Await<DovrinResult<void>> a;
    call(*client_, a.cb());
    return a.get();
  }
  // A signed engine program at %ProgramFiles%\QEL.Dovrin.
  fs::path installEngine(bool signed_ = true) {
    fs::path exe = installedDovrinEnginePaths().at(0);
    writeFile(exe, "engine program");
    if (signed_) {
      writeFile(fs::path(exe.string() + std::string(platform::DetachedSignatureSuffix())),
                key_.Sign("engine program"));
    }
    return exe;
  }
  std::vector<platform::Command> powershellCalls() { return runner_->CallsOf("powershell"); }
  // Hides ProgramFiles and ProgramFiles(x86) (unset hides the simulated ones), or shows them.
  void hideProgramFiles(bool hide) {
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
      if (hide) {
        saved_[var] = platform::Getenv(var).value_or("");
        ASSERT_FALSE(platform::Unsetenv(var));
      } else {
        ASSERT_FALSE(platform::Setenv(var, saved_[var]));
      }
    }
  }
  std::map<std::string, std::string> saved_;

  platform::testing::TempRoot root_;
  controlserver::ReleaseKey key_;
  std::shared_ptr<platform::SimulatedRunner> runner_ =
      std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped_{runner_};
  int powershell_exit_ = 0;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::unique_ptr<FakeDovrin> fake_;
  fs::path app_data_;
  fs::path program_dir_ = root_.path() / "runner";
  DovrinClientOptions options_;
  std::unique_ptr<DovrinIpcClient> client_;
};

TEST_F(DovrinClientTest, StatusReadsEveryKeyWithTheTokenHeader) {
  fake_->Patch(ordered_json::parse(R"({
    "organization": "Орг", "state": "enabled", "reason": "активно",
    "effective_processes": ["a.exe", 7], "assigned_processes": null,
    "allow_user_additions": true, "local_processes": ["x.exe"],
    "resources": ["text", {"name": "  "}, {"name": "site.ru", "mole": true}, {"name": "b.ru", "mole": "yes"}],
    "active_proxied_processes": ["a.exe"], "runtime_running": true, "runtime_error": 5,
    "tunnel_mode": "vless", "updated_at": {"odd": 1}})"));
  auto st = status();
  ASSERT_TRUE(st) << s(st.error().text());
  EXPECT_EQ(s(st->organization), "Орг");
  EXPECT_EQ(s(st->reason), "активно");
  EXPECT_EQ(st->effective_processes, (QStringList{"a.exe", "7"}));
  EXPECT_FALSE(st->assigned_processes.has_value());
  EXPECT_TRUE(st->allow_user_additions);
  ASSERT_EQ(st->resources.size(), 2u);
  EXPECT_EQ(st->resources[0], (ProxiedResource{"site.ru", true}));
  EXPECT_EQ(st->resources[1], (ProxiedResource{"b.ru", false}));
  EXPECT_TRUE(st->runtime_running);
  EXPECT_EQ(s(st->runtime_error), "5");
  auto seen = fake_->Requests("GET /status");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].token, fake_->Token());

  fake_->Patch({{"assigned_processes", ordered_json::array()}});
  st = status();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->assigned_processes.has_value());
  EXPECT_TRUE(st->assigned_processes->isEmpty());
}

TEST_F(DovrinClientTest, StatusFailures) {
  struct Case {
    Scripted reply;
    std::string error;
  };
  std::vector<Case> cases = {
      {{.status = 204, .body = ""}, "Exception: IPC status HTTP 204"},
      {{.status = 500, .body = "{}"}, "Exception: IPC status HTTP 500"},
      {{.status = 200, .body = "[1]"}, "status reply is not a JSON object"},
      {{.status = 200, .body = R"({"local_processes": "x.exe"})"},
       "status: local_processes is not a list"},
      {{.status = 200, .body = R"({"resources": {}})"}, "status: resources is not a list"},
  };
  for (const Case& c : cases) {
    fake_->Script("GET /status", c.reply);
    auto st = status();
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(s(st.error().text()), c.error);
  }
  fake_->Script("GET /status", {.status = 200, .body = "{not json"});
  auto st = status();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().raised);
}

TEST_F(DovrinClientTest, RouteBodiesAndStatusCodes) {
  struct Case {
    std::string route, what;
    std::function<void(DovrinIpcClient&, DovrinDone)> call;
    std::string body;  // exact bytes sent; empty: no body
  };
  std::vector<Case> cases = {
      {"POST /processes", "processes",
       [](DovrinIpcClient& c, DovrinDone d) {
         c.setProcesses({"a.exe", "б.exe"}, d);
       },
       R"({"processes":["a.exe","б.exe"]})"},
      {"POST /mole", "mole",
       [](DovrinIpcClient& c, DovrinDone d) { c.setMole("site.ru", true, d); },
       R"({"name":"site.ru","enabled":true})"},
      {"POST /resources", "resources",
       [](DovrinIpcClient& c, DovrinDone d) {
         c.setResources({{"a.ru", false}, {"b.ru", true}}, d);
       },
       R"({"resources":[{"name":"a.ru","mole":false},{"name":"b.ru","mole":true}]})"},
      {"POST /stop", "stop", [](DovrinIpcClient& c, DovrinDone d) { c.stopProxy(d); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    fake_->Script(c.route, {.status = 204, .body = ""});
    ASSERT_TRUE(run(c.call));
    auto seen = fake_->Requests(c.route);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].token, fake_->Token());
    if (!c.body.empty()) {
      EXPECT_EQ(seen[0].content_type, "application/json");
    }
    fake_->Script(c.route, {.status = 302, .body = ""});
    auto failed = run(c.call);
    ASSERT_FALSE(failed);
    EXPECT_EQ(s(failed.error().text()), "Exception: IPC " + c.what + " HTTP 302");
  }
  // Against the model: the lists really change.
  fake_->ClearScripts();
  ASSERT_TRUE(run([](DovrinIpcClient& c, DovrinDone d) { c.setResources({{"a.ru", false}}, d); }));
  ASSERT_TRUE(run([](DovrinIpcClient& c, DovrinDone d) { c.setMole("a.ru", true, d); }));
  auto st = status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->resources, (std::vector<ProxiedResource>{{"a.ru", true}}));
}

TEST_F(DovrinClientTest, EndpointFileProblems) {
  fs::path file = app_data_ / "QEL.Dovrin" / "engine_ipc.json";
  auto text = [&] {
    auto st = status();
    return st ? std::string("ok") : s(st.error().text());
  };
  ASSERT_FALSE(platform::Setenv("APPDATA", "   "));
  EXPECT_EQ(text(), "Exception: APPDATA is empty");
  ASSERT_FALSE(platform::Setenv("APPDATA", app_data_.string()));
  fs::remove(file);
  EXPECT_EQ(text(), "Exception: Missing endpoint file: " + file.string());
  writeFile(file, "[]");
  EXPECT_NE(text(), "ok");
  // No address, or one that is not this PC: nothing is sent anywhere.
  ASSERT_FALSE(FakeDovrin::WriteEndpointFile(app_data_, {{"token", fake_->Token()}}));
  EXPECT_EQ(text(), "IPC address is missing or unreadable");
  ASSERT_FALSE(FakeDovrin::WriteEndpointFile(
      app_data_, {{"addr", "http://engine.invalid:47000"}, {"token", fake_->Token()}}));
  EXPECT_EQ(text(), std::string("Exception: ") + kNotLoopback + "http://engine.invalid:47000");
  EXPECT_TRUE(fake_->Requests().empty());
  // localhost and the path of addr: the route replaces the path.
  std::string port = fake_->URL().substr(fake_->URL().rfind(':') + 1);
  ASSERT_FALSE(FakeDovrin::WriteEndpointFile(
      app_data_,
      {{"addr", "http://localhost:" + port + "/ignored?q=1"}, {"token", fake_->Token()}}));
  EXPECT_EQ(text(), "ok");
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->Requests()[0].path, "/status");
}

TEST_F(DovrinClientTest, AWaitThatRunsOutFailsWithTheTimeOutText) {
  options_.request_timeout = [](std::chrono::milliseconds d) { return d / 10; };
  client_ = std::make_unique<DovrinIpcClient>(nullptr, options_);
  fake_->Script("GET /status", {.hold = true});
  auto st = status();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().raised);
  EXPECT_EQ(s(st.error().text()), "Время ожидания ответа истекло (6 с).");
  fake_->Script("POST /mole", {.hold = true});
  auto mole = run([](DovrinIpcClient& c, DovrinDone d) { c.setMole("a", false, d); });
  ASSERT_FALSE(mole);
  EXPECT_EQ(s(mole.error().text()), "Время ожидания ответа истекло (8 с).");
}

TEST(DovrinReplyBody, DecodedByItsCharset) {
  QByteArray cyr = QStringEncoder("windows-1251").encode(QString("Привет"));
  EXPECT_EQ(s(*decodeReplyBody("application/json", "\xd0\x9f")), "П");
  EXPECT_EQ(s(*decodeReplyBody("application/json; charset=\"windows-1251\"", cyr)), "Привет");
  EXPECT_EQ(s(*decodeReplyBody("text/plain", "\xcf")), "Ï");
  EXPECT_EQ(s(*decodeReplyBody("", "\xcf")), "Ï");
  EXPECT_FALSE(decodeReplyBody("application/json; charset=no-such-set", "x").has_value());
}

TEST(DovrinGateway, Normalised) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://gw.example///  ", "https://gw.example"},   {"gw.example/", "https://gw.example"},
      {"http://gw.example:8080/", "http://gw.example:8080"}, {"   ", ""},
      {"HTTPS://GW.example", "https://HTTPS://GW.example"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(s(_normalizeGateway(QString::fromStdString(in))), out) << in;
}

TEST_F(DovrinClientTest, ARunningEngineIsNotStarted) {
  fake_->Patch({{"runtime_running", true}});
  installEngine();
  ASSERT_TRUE(run([](DovrinIpcClient& c, DovrinDone d) { c.ensureEngineRunning(d); }));
  EXPECT_TRUE(powershellCalls().empty());
}

TEST_F(DovrinClientTest, AStoppedEngineIsStartedElevatedAndReturnsAtTheFirstAnswer) {
  // A quote in the install folder is doubled inside the single-quoted path.
  fs::path pf = root_.path() / "Program 'Files";
  ASSERT_FALSE(platform::Setenv("ProgramFiles", pf.string()));
  fs::path exe = installEngine();
  EXPECT_EQ(exe, pf / "QEL.Dovrin" / "dovrin-engine.exe");
  ASSERT_TRUE(run([](DovrinIpcClient& c, DovrinDone d) { c.ensureEngineRunning(d); }));
  auto calls = powershellCalls();
  ASSERT_EQ(calls.size(), 1u);
  std::string quoted =
      (root_.path() / "Program ''Files" / "QEL.Dovrin" / "dovrin-engine.exe").string();
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-Command",
                                                     "Start-Process -FilePath '" + quoted +
                                                         "' -Verb RunAs -WindowStyle Hidden"}));
  EXPECT_EQ(fake_->Requests("GET /status").size(), 2u);
}

TEST_F(DovrinClientTest, StartFailures) {
  fake_->Patch({{"runtime_running", false}});
  auto ensure = [&] {
    auto r = run([](DovrinIpcClient& c, DovrinDone d) { c.ensureEngineRunning(d); });
    return r ? std::string("ok") : s(r.error().text());
  };
  // Not installed.
  fs::path exe = installedDovrinEnginePaths().at(0);
  EXPECT_EQ(ensure(), "Exception: Not found: " + exe.string());
  // A program beside the runner is never started elevated from a folder users write.
  writeFile(program_dir_ / "dovrin-engine.exe", "engine program");
  EXPECT_EQ(client_->enginePath(), exe);
  // Without program-files folders the program beside the runner is found but not started.
  {
    hideProgramFiles(true);
    EXPECT_EQ(client_->enginePath(), program_dir_ / "dovrin-engine.exe");
    EXPECT_EQ(ensure(), std::string("Exception: ") + kUntrusted +
                            (program_dir_ / "dovrin-engine.exe").string());
    hideProgramFiles(false);
  }
  // Unsigned: refused before any prompt.
  installEngine(false);
  EXPECT_EQ(ensure(), std::string("Exception: ") + kUntrusted + exe.string());
  EXPECT_TRUE(powershellCalls().empty());
  installEngine();
  // Declined (the refusal of an untrusted program showed no prompt: no pause).
  powershell_exit_ = 1;
  EXPECT_EQ(ensure(), "Exception: Запуск движка отклонён");
  EXPECT_EQ(powershellCalls().size(), 1u);
  // Started but silent for 15 s.
  now_ += 2 * kPromptPause;
  powershell_exit_ = 0;
  fake_->Script("GET /status", {.status = 503});
  EXPECT_EQ(ensure(), "Exception: Engine did not respond via IPC");
  EXPECT_EQ(powershellCalls().size(), 2u);
  // Polled about every 350 ms within the 15 s (a hundredth each here).
  EXPECT_GE(fake_->Requests("GET /status").size(), 5u);
}

TEST_F(DovrinClientTest, ThePromptIsNotShownAgainWithinAMinute) {
  installEngine();
  fake_->Script("GET /status", {.status = 503});
  powershell_exit_ = 1;
  auto refresh = [&] {
    Await<DovrinResult<DovrinStatus>> a;
    client_->statusOrStart(a.cb());
    auto r = a.get();
    return r ? std::string("ok") : s(r.error().text());
  };
  EXPECT_EQ(refresh(), "Exception: Запуск движка отклонён");
  now_ += 59s;
  EXPECT_EQ(refresh(), "Exception: Запуск движка отклонён");
  EXPECT_EQ(powershellCalls().size(), 1u);
  // The user's own restart asks again.
  auto restarted = run([](DovrinIpcClient& c, DovrinDone d) { c.restartEngine(d); });
  EXPECT_FALSE(restarted);
  EXPECT_EQ(powershellCalls().size(), 2u);
  EXPECT_EQ(fake_->Requests("POST /restart").size(), 1u);
  now_ += 61s;
  powershell_exit_ = 0;
  fake_->ClearScripts();
  EXPECT_EQ(refresh(), "ok");
  EXPECT_EQ(powershellCalls().size(), 2u) << "the engine answered: no start needed";
  // Down once more after the pause: asked again, and the first answer ends the wait.
  fake_->Patch({{"runtime_running", false}});
  fake_->Script("GET /status", {.status = 503, .times = 1});
  EXPECT_EQ(refresh(), "ok");
  EXPECT_EQ(powershellCalls().size(), 3u);
}

TEST_F(DovrinClientTest, WriteConfigBindsOverTheInterface) {
  ASSERT_TRUE(run(
      [](DovrinIpcClient& c, DovrinDone d) { c.writeConfig(" gw.example/ ", "  ", " tok ", d); }));
  auto seen = fake_->Requests("POST /binding");
  ASSERT_EQ(seen.size(), 1u);
  ordered_json expected = {{"gateway", "https://gw.example"},
                           {"token", "tok"},
                           {"hostname", computerHostName().toStdString()}};
  EXPECT_EQ(seen[0].body, expected.dump());
  EXPECT_FALSE(fs::exists(program_dir_ / "dovrin.json"));
}

TEST_F(DovrinClientTest, WriteConfigFallsBackToAPrivateFile) {
  fake_->Script("POST /binding", {.status = 500});
  ASSERT_TRUE(run([](DovrinIpcClient& c, DovrinDone d) {
    c.writeConfig("https://gw.example", "pc-1", " secret-token ", d);
  }));
  fs::path file = program_dir_ / "dovrin.json";
  EXPECT_EQ(readFile(file), R"({
  "gateway": "https://gw.example",
  "agent_token": "secret-token",
  "hostname": "pc-1",
  "processes": [
    "telegram.exe",
    "whatsapp.exe",
    "discord.exe"
  ],
  "tunnel": {
    "enabled": false,
    "ws_url": "",
    "remote_dns": ""
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token is for the user and administrators only";
  EXPECT_FALSE(fs::exists(program_dir_ / "dovrin.json.write_test"));
}

// A folder that cannot be made: a plain file stands where its parent should be (root included).
fs::path unwritable(const fs::path& root, const std::string& name) {
  writeFile(root / (name + ".file"), "not a folder");
  return root / (name + ".file") / name;
}

TEST_F(DovrinClientTest, WriteConfigUnderProgramDataWhenTheProgramFolderIsNotWritable) {
  fake_->Script("POST /binding", {.status = 500});
  options_.program_dir = unwritable(root_.path(), "runner");
  client_ = std::make_unique<DovrinIpcClient>(nullptr, options_);
  ASSERT_TRUE(run([](DovrinIpcClient& c, DovrinDone d) { c.writeConfig("gw", "pc", "t", d); }));
  fs::path file = fs::path(*platform::Getenv("ProgramData")) / "QEL.Dovrin" / "dovrin.json";
  EXPECT_NE(readFile(file).find("\"agent_token\": \"t\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DovrinClientTest, WriteConfigStartsTheEngineWhenNoFileCanBeWritten) {
  fake_->Script("POST /binding", {.status = 500, .times = 1});
  options_.program_dir = unwritable(root_.path(), "runner");
  client_ = std::make_unique<DovrinIpcClient>(nullptr, options_);
  ASSERT_FALSE(platform::Setenv("ProgramData", unwritable(root_.path(), "pd").string()));
  fake_->Patch({{"runtime_running", true}});
  auto r = run([](DovrinIpcClient& c, DovrinDone d) { c.writeConfig("gw", "pc", "t", d); });
  ASSERT_TRUE(r) << s(r.error().text());
  EXPECT_EQ(fake_->Requests("POST /binding").size(), 2u);
  // The second binding failing is the result.
  fake_->Script("POST /binding", {.status = 500});
  r = run([](DovrinIpcClient& c, DovrinDone d) { c.writeConfig("gw", "pc", "t", d); });
  ASSERT_FALSE(r);
  EXPECT_EQ(s(r.error().text()), "Exception: IPC binding HTTP 500");
  ASSERT_FALSE(platform::Unsetenv("ProgramData"));
}

TEST(DovrinImport, TheFirstAgentFileWithAnAddressAndATokenBinds) {
  fs::path dir = platform::testing::MakeTempDir();
  fs::path a = dir / "a.json", b = dir / "b.json", c = dir / "c.json";
  struct Case {
    std::string first, second;
    std::optional<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {R"({"server":"https://one/","token":" t1 "})", R"({"server":"two","token":"t2"})",
       std::pair{"https://one", "t1"}},
      {"{malformed", R"({"server":"two","token":"t2"})", std::pair{"https://two", "t2"}},
      {R"({"server":"one","token":"  "})", R"({"server":"two","token":"t2"})",
       std::pair{"https://two", "t2"}},
      {R"({"active_url":" ","server":"","servers":["three/"],"token":"t3"})", "",
       std::pair{"https://three", "t3"}},
      {R"({"active_url":"http://act","server":"one","token":"t"})", "",
       std::pair{"http://act", "t"}},
      {R"([1])", R"({"token":"t"})", std::nullopt},
      // Values the agent's own reader refuses still give their text.
      {R"({"server":"one","servers":"not-a-list","token":12345,"device_id":7})", "",
       std::pair{"https://one", "12345"}},
      {R"({"active_url":null,"server":false,"servers":[{"u":1}],"token":"t4"})", "",
       std::pair{"https://false", "t4"}},
  };
  for (const Case& k : cases) {
    fs::remove(a);
    fs::remove(b);
    writeFile(a, k.first);
    if (!k.second.empty()) writeFile(b, k.second);
    auto got = importGatewayAgent({c, a, b});
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.first;
    if (got) {
      EXPECT_EQ(s(got->gateway), k.want->first);
      EXPECT_EQ(s(got->token), k.want->second);
    }
  }
  fs::remove_all(dir);
}

TEST(DovrinImport, CandidateFilesInOrderWithoutRepeats) {
  platform::testing::TempRoot root;
  ASSERT_FALSE(platform::Setenv("ProgramData", "/pd"));
  ASSERT_FALSE(platform::Setenv("APPDATA", "/PD"));
  auto paths = _gatewayAgentConfigPaths();
  std::vector<std::string> got;
  for (const auto& p : paths) got.push_back(p.string());
  EXPECT_EQ(got,
            (std::vector<std::string>{"/pd/QELGateway2/agent.json", "/pd/QELGateway/agent.json"}));
  ASSERT_FALSE(platform::Setenv("APPDATA", "/roam"));
  EXPECT_EQ(_gatewayAgentConfigPaths().size(), 4u);
  EXPECT_EQ(_gatewayAgentConfigPaths()[2].string(), "/roam/QELGateway/agent.json");
  ASSERT_FALSE(platform::Unsetenv("ProgramData"));
  ASSERT_FALSE(platform::Unsetenv("APPDATA"));
}

TEST(DovrinEnroll, RequestAndAnswers) {
  app::testutil::FakeEngine server;
  DovrinIpcClient client;
  auto enroll = [&](app::testutil::Answer answer) {
    server.on("POST /api/enroll/agent", answer);
    Await<DovrinResult<EnrollResult>> a;
    client.enroll(" me@x.ru ", server.base() + "/", " pc-7 ", " ORG ", " pw ", a.cb());
    return a.get();
  };
  auto ok = enroll({200, R"({"token":"dev-token","server":"https://srv"})"});
  ASSERT_TRUE(ok) << s(ok.error().text());
  EXPECT_EQ(s(ok->token), "dev-token");
  EXPECT_EQ(s(ok->server), "https://srv");
  auto seen = server.requests("POST /api/enroll/agent");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.toStdString(),
            R"({"org_code":"ORG","email":"me@x.ru","password":" pw ","hostname":"pc-7"})");
  EXPECT_EQ(s(seen[0].headers.value("content-type")), "application/json");
  EXPECT_FALSE(seen[0].headers.contains("x-dovrin-ipc-token"));
  struct Case {
    app::testutil::Answer answer;
    std::string error;
  };
  std::vector<Case> cases = {
      {{200, R"({"token":""})"}, "Exception: Gateway не вернул token"},
      {{201, "  "}, "Exception: Gateway не вернул token"},
      {{403, ""}, "Exception: 403"},
      {{403, R"({"error":null})"}, "Exception: 403"},
      {{403, R"({"error":"invalid credentials"})"}, "Exception: invalid credentials"},
  };
  for (const Case& c : cases) {
    auto r = enroll(c.answer);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(s(r.error().text()), c.error);
  }
  auto bad = enroll({200, "<html>"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().raised);
  auto other = enroll({200, R"({"token":"t"})"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->server.isEmpty());
}

}  // namespace
}  // namespace qel::dovrin_shell
