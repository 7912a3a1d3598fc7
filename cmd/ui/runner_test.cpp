#include "ui/runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/fileutil.h"
#include "base/net.h"
#include "clientupdate/uiupdate.h"
#include "controlserver/release.h"
#include "fixtures/loopback.h"
#include "platform/tcptable.h"
#include "platform/temproot_testutil.h"

#include "platform/programfiles.h"

namespace {
// The programs' file names on this platform.
const std::string kUiProgramFile = qel::platform::ProgramFile(qel::platform::kRunnerProgram);
const std::string kEngineProgramFile = qel::platform::ProgramFile(qel::platform::kEngineProgram);
}  // namespace

namespace qel::ui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t freePort() {
  return static_cast<std::uint16_t>(std::stoul(fixtures::FreePort()));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fake engine program copied under a name into a folder of its own.
fs::path placeProgram(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(QEL_FAKE_ENGINE_EXE, dir / name, fs::copy_options::overwrite_existing);
  return dir / name;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : dir_(platform::testing::MakeTempDir()), port_(freePort()) {
    o_.port = port_;
    o_.poll_gap = 10ms;
    o_.stale_wait = 2000ms;
    o_.liveness_timeout = 300ms;
  }
  ~EngineTest() override {
    for (auto& p : procs_) (void)p->Kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A listener on the port: program (under name) in mode, its requests logged.
  platform::Process& listen(const std::string& name, const std::string& mode) {
    platform::ProcessOptions po;
    po.program = placeProgram(dir_ / ("l-" + name), name).string();
    po.args = {"-listen", "127.0.0.1:" + std::to_string(port_)};
    po.env = {{"FAKE_ENGINE_MODE", mode}, {"FAKE_ENGINE_LOG", (dir_ / "requests").string()}};
    auto p = platform::StartProcess(po);
    EXPECT_TRUE(p) << p.error().Message();
    procs_.push_back(std::move(*p));
    for (int i = 0; i < 500 && !IsEnginePortOpen(port_, 100ms); i++)
      std::this_thread::sleep_for(10ms);
    return *procs_.back();
  }
  fs::path dir_;
  std::uint16_t port_;
  EngineOptions o_;
  std::vector<platform::ProcessPtr> procs_;
};

TEST(Liveness, ReplyRule) {
  struct Case {
    std::string reply;
    bool live;
  };
  for (const auto& c : std::vector<Case>{{"HTTP/1.1 401 Unauthorized\r\n", true},
                                         {"HTTP/1.1 200 OK\r\n", true},
                                         {"HTTP/1.0 500 x", true},
                                         {"HTTP/1.1 404 Not Found\r\n", false},
                                         {"SSH-2.0-OpenSSH\r\n", false},
                                         {"", false}}) {
    EXPECT_EQ(IsLiveReply(c.reply), c.live) << c.reply;
  }
  EXPECT_EQ(kLivenessRequest.size(), 68u);
}

TEST_F(EngineTest, ALiveEngineIsReusedAndHearsTheExactProbe) {
  listen(kEngineProgramFile, "401");
  o_.engine = placeProgram(dir_ / "runner", kEngineProgramFile);
  EngineStart s = EnsureEngine(o_, Logger());
  EXPECT_EQ(s.state, EngineState::kRunning);
  EXPECT_EQ(s.started, nullptr);  // no second engine
  EXPECT_EQ(readFile(dir_ / "requests"), kLivenessRequest);
  EXPECT_FALSE(procs_[0]->Exited());
}

TEST_F(EngineTest, AStaleEngineIsEndedAndANewOneStarted) {
  for (std::string mode : {"404", "silent"}) {
    SCOPED_TRACE(mode);
    platform::Process& old = listen(kEngineProgramFile, mode);
    o_.engine = placeProgram(dir_ / "runner", kEngineProgramFile);
    EngineStart s = EnsureEngine(o_, Logger());
    EXPECT_EQ(s.state, EngineState::kRunning);
    ASSERT_NE(s.started, nullptr);
    EXPECT_TRUE(old.WaitFor(5s));
    auto owner = platform::TCPListenerOwner(port_);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, s.started->Pid());
    EXPECT_TRUE(ProbeLiveEngine(port_, 2s));
    (void)s.started->KillGroup();
    (void)s.started->WaitFor(5s);
  }
}

TEST_F(EngineTest, AnotherProgramOnThePortIsLeftAloneAndNotTalkedTo) {
  platform::Process& other = listen("some-server", "401");
  o_.engine = placeProgram(dir_ / "runner", kEngineProgramFile);
  EngineStart s = EnsureEngine(o_, Logger());
  EXPECT_EQ(s.state, EngineState::kForeign);
  EXPECT_EQ(s.started, nullptr);
  EXPECT_FALSE(other.Exited());
  EXPECT_EQ(readFile(dir_ / "requests"), "");  // no liveness request, no sign-in data
  EXPECT_NE(EngineProblemText(s.state, port_).find("занят другой программой"), std::string::npos);
}

TEST_F(EngineTest, NoEngineStartsOneOrFailsWithoutTheProgram) {
  o_.engine = dir_ / "runner" / kEngineProgramFile;
  o_.start_polls = 5;
  EXPECT_EQ(EnsureEngine(o_, Logger()).state, EngineState::kFailed);
  placeProgram(dir_ / "runner", kEngineProgramFile);
  o_.start_polls = 400;
  EngineStart s = EnsureEngine(o_, Logger());
  ASSERT_EQ(s.state, EngineState::kRunning);
  ASSERT_NE(s.started, nullptr);
  EXPECT_TRUE(ProbeLiveEngine(port_, 2s));
  (void)s.started->KillGroup();
  (void)s.started->WaitFor(5s);
  // What answers on the port after the start must still be our engine program.
  o_.engine = placeProgram(dir_ / "impostor", "not-the-engine");
  EngineStart t = EnsureEngine(o_, Logger());
  EXPECT_EQ(t.state, EngineState::kForeign);
  if (t.started) (void)t.started->KillGroup();
}

TEST(EngineProgram, NamesAndPaths) {
  EXPECT_TRUE(IsEngineProgram("/a/QEL-Client-Engine.EXE"));
  EXPECT_TRUE(IsEngineProgram("/a/qel-client-engine"));
  EXPECT_TRUE(IsEngineProgram("/a/qel-client-engine (deleted)"));
  EXPECT_FALSE(IsEngineProgram("/a/qel-client-engine.exe.bak"));
  EXPECT_FALSE(IsEngineProgram(""));
  EXPECT_EQ(EngineExePath("/opt/qel/qel_ui"), fs::path("/opt/qel") / kEngineProgramFile);
  EXPECT_EQ(EngineExePath("qel_ui"), fs::path(kEngineProgramFile));
  EXPECT_EQ(EngineExePath(""), fs::path());
}

TEST(RunnerArgs, FlagsAndTitle) {
  struct Case {
    std::vector<std::string> args;
    bool viewer, skip, help = false;
  };
  for (const auto& c : std::vector<Case>{
           {{"--screen-viewer=http://127.0.0.1:5/"}, true, false},
           {{"--screen-viewer="}, false, false},
           {{"--screen-viewer", "http://127.0.0.1:5/"}, false, false},
           {{"--skip-ui-apply", "x"}, false, true},
           {{"--skip-ui-apply=1"}, false, false},
           {{"-h"}, false, false, true},
           {{"--skip-ui-apply", "--help"}, false, true, true},
           {{"/?"}, false, false, true},
           {{"-hx"}, false, false, false},
       }) {
    RunnerArgs a = ParseRunnerArgs(c.args);
    EXPECT_EQ(a.screen_viewer, c.viewer) << c.args[0];
    EXPECT_EQ(a.skip_ui_apply, c.skip) << c.args[0];
    EXPECT_EQ(a.help, c.help) << c.args[0];
    EXPECT_EQ(a.args, c.args);
    EXPECT_EQ(WindowTitle(a), c.viewer ? "QEL Screen" : "qel_ui");
  }
}

TEST(HandOver, CommandLineQuotesEachArgument) {
  std::string line = HandOverCommandLine(
      "/stage/next/qel-client-engine.exe", "/opt/my qel", 4242,
      {"--screen-viewer=http://127.0.0.1:9/", "a b", "say \"hi\"", "", "dir\\"});
  EXPECT_EQ(line,
            "/stage/next/qel-client-engine.exe --apply-ui-client=\"/opt/my qel\" --wait-pid=4242 "
            "-- --screen-viewer=http://127.0.0.1:9/ \"a b\" \"say \\\"hi\\\"\" \"\" dir\\");
  // The staged engine splits it back into the same words.
  EXPECT_EQ(
      platform::SplitCommandLine(line),
      (std::vector<std::string>{
          "/stage/next/qel-client-engine.exe", "--apply-ui-client=/opt/my qel", "--wait-pid=4242",
          "--", "--screen-viewer=http://127.0.0.1:9/", "a b", "say \"hi\"", "", "dir\\"}));
  EXPECT_EQ(platform::SplitCommandLine(HandOverCommandLine("/e", "/d", 1, {"x y\\"})).back(),
            "x y\\");
}

// A stage written as the engine writes it, from a release signed by the test key.
void stage(const std::map<std::string, std::string>& files) {
  auto r = controlserver::MakeClientRelease(controlserver::TestBuildReleaseKey(), files);
  auto m = clientupdate::verifyManifest(AsBytes(r.manifest), r.signature);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_FALSE(clientupdate::stageUiPackage(r.package, *m, r.manifest, r.signature));
}

constexpr char kRecorder[] =
    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";

TEST(StagedUpdate, OnlyAVerifiedStageIsHandedOver) {
  platform::testing::TempRoot root;
  fs::path dir = clientupdate::uiUpdateDir();
  EXPECT_EQ(*VerifiedStagedEngine(), std::nullopt);  // nothing staged

  stage({{kUiProgramFile, "ui"}, {kEngineProgramFile, kRecorder}});
  auto ok = VerifiedStagedEngine();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(**ok, dir / "next" / kEngineProgramFile);

  // ready without the staged engine: no update waits.
  fs::rename(dir / "next" / kEngineProgramFile, dir / "engine.bak");
  EXPECT_EQ(*VerifiedStagedEngine(), std::nullopt);
  fs::rename(dir / "engine.bak", dir / "next" / kEngineProgramFile);

  // A staged engine that is not the package's, a package that does not match its manifest, a
  // manifest signed by another key: refused and left in place.
  ASSERT_FALSE(WriteFileAtomic(dir / "next" / kEngineProgramFile,
                               std::string_view("#!/bin/sh\necho evil\n"), 0755));
  EXPECT_FALSE(VerifiedStagedEngine());
  EXPECT_FALSE(LaunchStagedUiUpdate("/opt/qel/qel_ui", {}, Logger()));
  EXPECT_TRUE(fs::exists(dir / "ready"));
  EXPECT_FALSE(fs::exists(dir / "next" / (kEngineProgramFile + ".args")));

  stage({{kUiProgramFile, "ui"}, {kEngineProgramFile, kRecorder}});
  ASSERT_FALSE(WriteFileAtomic(dir / "next" / "client.zip", std::string_view("zip?"), 0644));
  EXPECT_FALSE(VerifiedStagedEngine());

  auto other = controlserver::ReleaseKey();
  auto r = controlserver::MakeClientRelease(
      other, {{kUiProgramFile, "ui"}, {kEngineProgramFile, kRecorder}});
  stage({{kUiProgramFile, "ui"}, {kEngineProgramFile, kRecorder}});
  ASSERT_FALSE(WriteFileAtomic(dir / "next" / "manifest.sig", r.signature, 0644));
  EXPECT_FALSE(VerifiedStagedEngine());
}

TEST(StagedUpdate, HandsOverWithTheRunnersFolderPidAndArguments) {
  platform::testing::TempRoot root;
  stage({{kUiProgramFile, "ui"}, {kEngineProgramFile, kRecorder}});
  fs::path engine = clientupdate::uiUpdateDir() / "next" / kEngineProgramFile;
  ASSERT_TRUE(LaunchStagedUiUpdate("/opt/my qel/qel_ui", {"a b", "--x"}, Logger()));
  fs::path out = engine.string() + ".args";
  for (int i = 0; i < 500 && readFile(out).find("--x\n") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFile(out), "--apply-ui-client=/opt/my qel\n--wait-pid=" +
                               std::to_string(platform::CurrentProcessId()) + "\n--\na b\n--x\n");
}

}  // namespace
}  // namespace qel::ui
