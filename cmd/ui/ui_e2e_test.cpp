// qel_ui as a user starts it, on a private X display: no engine runs, so it starts the real one
// beside itself, loads the UI library from data/, and shows its window.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/net.h"
#include "clientupdate/uiupdate.h"
#include "controlserver/release.h"
#include "fixtures/loopback.h"
#include "platform/knownfolders.h"
#include "platform/tcptable.h"
#include "platform/temproot_testutil.h"
#include "platform/x11/xvfb_testutil.h"
#include "ui/runner.h"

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

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint16_t freePort() {
  std::string port = fixtures::FreePort();
  EXPECT_FALSE(port.empty());
  return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(port));
}

// Whether an engine of this test's program folder listens on port (another program may have
// taken the port since it was free).
bool engineOfListens(const fs::path& folder, std::uint16_t port) {
  auto l = platform::TCPListenerOwner(port);
  return l && l->exe == folder / kEngineProgramFile;
}

// Another program on the engine port: this test process listens and counts what it is sent.
class ForeignListener {
 public:
  ForeignListener() {
    auto ln = ListenTCP("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    auto hp = SplitHostPort(ln_->Address().address);
    port_ = static_cast<std::uint16_t>(std::stoul(hp->second));
    server_ = std::thread([this] {
      while (auto c = ln_->Accept()) {
        std::uint8_t b[64];
        (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
        if (auto n = (*c)->Read(MutableByteView(b, sizeof b)); n && *n > 0) received_ += *n;
      }
    });
  }
  ~ForeignListener() { Close(); }
  std::uint16_t port() const { return port_; }
  // Stops listening; the bytes received until then.
  int Close() {
    if (ln_) (void)ln_->Close();
    if (server_.joinable()) server_.join();
    return received_.load();
  }

 private:
  std::unique_ptr<Listener> ln_;
  std::uint16_t port_ = 0;
  std::atomic<int> received_{0};
  std::thread server_;
};

// The installed folder (the runner, the engine beside it, the UI library in data/) and the
// runner started from it on a private X display as a user starts it.
class UiRunnerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = platform::x11::Xvfb::Start(1280, 800);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    app_ = root_.path() / "QEL";
    fs::create_directories(app_ / "data");
    fs::copy_file(QEL_UI_EXE, app_ / "qel_ui");
    fs::copy_file(QEL_ENGINE_EXE, app_ / kEngineProgramFile);
    fs::copy_file(QEL_UI_TESTAPP, app_ / "data" / "app.so");
    out_ = root_.path() / "app.out";
  }
  void TearDown() override {
    if (runner_) {
      (void)runner_->Kill();
      (void)runner_->WaitFor(10s);
    }
  }
  // Starts the runner and waits until the test UI has shown its window; what the UI saw.
  std::string run(std::uint16_t port, const fs::path& shot) {
    if (!start(port, shot)) return "";
    for (int i = 0; i < 300 && readFile(out_).find("window ") == std::string::npos; i++) {
      if (runner_->Exited()) break;
      std::this_thread::sleep_for(100ms);
    }
    return readFile(out_);
  }
  bool start(std::uint16_t port, const fs::path& shot,
             std::vector<std::string> args = {"--skip-ui-apply", "hello world"},
             fs::path program = {}) {
    platform::ProcessOptions o;
    o.program = (program.empty() ? app_ / "qel_ui" : program).string();
    o.args = std::move(args);
    o.env = {{"DISPLAY", x_->display()},
             {"QEL_UI_ENGINE_PORT", std::to_string(port)},
             {"QEL_TESTAPP_OUT", out_.string()},
             {"QEL_TESTAPP_SHOT", shot.string()},
             {"QEL_TEST_UI_RECORD", record_.string()},
             {"QT_QPA_PLATFORM", "xcb"}};
    o.std_err = platform::Stdio::File(root_.path() / "qel_ui.log");
    auto r = platform::StartProcess(o);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return false;
    runner_ = std::move(*r);
    return true;
  }
  std::string log() { return readFile(root_.path() / "qel_ui.log"); }

  // Stages a signed release of the stand-in runner and the engine, as the engine's check does;
  // the stand-in's bytes.
  std::string stageRelease() {
    std::string ui = readFile(QEL_TEST_UI_EXE), engine = readFile(QEL_CLIENT_ENGINE_SMALL_EXE);
    EXPECT_FALSE(ui.empty());
    EXPECT_FALSE(engine.empty());
    auto rel = controlserver::MakeClientRelease(
        controlserver::TestBuildReleaseKey(), {{kUiProgramFile, ui}, {kEngineProgramFile, engine}},
        "2026.12.01-q2");
    auto m = clientupdate::verifyManifest(AsBytes(rel.manifest), rel.signature);
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return "";
    Error e = clientupdate::stageUiPackage(rel.package, *m, rel.manifest, rel.signature);
    EXPECT_FALSE(e) << e.Message();
    return ui;
  }

  platform::testing::TempRoot root_;
  std::unique_ptr<platform::x11::Xvfb> x_;
  fs::path app_, out_, record_ = root_.path() / "ui-started.json";
  platform::ProcessPtr runner_;
};

TEST_F(UiRunnerE2E, StartsTheEngineLoadsTheUiAndShowsItsWindow) {
  std::uint16_t port = freePort();
  std::string seen = run(port, fs::path(QEL_TEST_BINARY_DIR) / "ui_e2e_window.png");
  ASSERT_TRUE(runner_);
  EXPECT_NE(seen.find("args --skip-ui-apply hello world\n"), std::string::npos) << seen << log();
  EXPECT_NE(seen.find("engineStatus running\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("createVideoTexture id:1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("hiddenPaths list:2\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("setFullscreen error:bad_args\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("noSuchMethod not_implemented\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("window qel_ui "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" maximized\n"), std::string::npos) << seen;

  // The engine it started is the real one from its folder, and it answers.
  auto owner = platform::TCPListenerOwner(port);
  ASSERT_TRUE(owner) << log();
  EXPECT_EQ(owner->exe, app_ / kEngineProgramFile);
  EXPECT_TRUE(ProbeLiveEngine(port, 2s));
  EXPECT_FALSE(fs::exists(root_.path() / "Windows" / "MessageBoxes"));

  // Ended from outside, the runner takes its engine with it.
  ASSERT_FALSE(runner_->Kill());
  (void)runner_->WaitFor(10s);
  runner_.reset();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    auto l = platform::TCPListenerOwner(port);
    gone = !l || l->pid != owner->pid;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(UiRunnerE2E, HelpPrintsTheUsageAndNoDisplayIsSaidPlainlyBeforeAnythingStarts) {
  const std::uint16_t port = freePort();
  struct {
    std::vector<std::string> args;
    platform::EnvList env;
    int rc;
    const char* out;  // on standard output
    const char* err;  // on standard error
  } cases[] = {
      {{"-h"}, {{"DISPLAY", x_->display()}}, 0, "Usage: qel_ui", ""},
      {{"--skip-ui-apply"},
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       1,
       "",
       "no display to open the window on"},
  };
  for (const auto& c : cases) {
    platform::ProcessOptions o;
    o.program = (app_ / "qel_ui").string();
    o.args = c.args;
    o.env = c.env;
    o.env.push_back({"QEL_UI_ENGINE_PORT", std::to_string(port)});
    o.std_out = platform::Stdio::File(root_.path() / "out.txt");
    o.std_err = platform::Stdio::File(root_.path() / "err.txt");
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    auto rc = (*p)->WaitFor(30s);
    ASSERT_TRUE(rc) << c.args[0];
    EXPECT_EQ(rc->code, c.rc) << c.args[0] << " " << rc->String();
    EXPECT_NE(readFile(root_.path() / "out.txt").find(c.out), std::string::npos)
        << readFile(root_.path() / "out.txt");
    EXPECT_NE(readFile(root_.path() / "err.txt").find(c.err), std::string::npos)
        << readFile(root_.path() / "err.txt");
    // No engine was started on the runner's port.
    EXPECT_FALSE(engineOfListens(app_, port)) << c.args[0];
  }
}

TEST_F(UiRunnerE2E, APortHeldByAnotherProgramIsNeitherUsedNorEnded) {
  // This test program listens on the port: the same user, but not the engine.
  ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  auto port = foreign.port();
  std::string seen = run(port, root_.path() / "foreign.png");
  auto owner = platform::TCPListenerOwner(port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, platform::CurrentProcessId());  // still ours: not ended, not replaced
  int received = foreign.Close();
  EXPECT_NE(seen.find("engineStatus foreign\n"), std::string::npos) << seen << log();
  EXPECT_NE(seen.find("window qel_ui "), std::string::npos) << seen;
  EXPECT_EQ(received, 0);  // only the port probe's empty connection
  EXPECT_FALSE(fs::exists(root_.path() / "Windows" / "MessageBoxes"));
}

// The real UI library in the runner: it records the runner's path for the host's tray, and with
// another program on the engine port it shows the runner's text and sends that program nothing
// (no update probe, no sign-in).
TEST_F(UiRunnerE2E, TheRealUiRecordsTheRunnerAndSendsNothingToAForeignPort) {
  fs::remove(app_ / "data" / "app.so");
  fs::copy_file(QEL_UI_APP, app_ / "data" / "app.so");
  ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  auto port = foreign.port();
  ASSERT_TRUE(start(port, root_.path() / "unused.png"));
  auto local = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData);
  ASSERT_TRUE(local);
  fs::path record = *local / "QEL" / "client.path";
  for (int i = 0; i < 300 && readFile(record).empty() && !runner_->Exited(); i++) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(readFile(record), (app_ / "qel_ui").string() + "\n") << log();
  // The sign-in page would probe for a UI update at once; give it time to (not) do so.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(runner_->Exited()) << log();
  int received = foreign.Close();
  EXPECT_EQ(received, 0);
}

// A verified staged update: the runner hands over to the staged engine and exits without a
// window; the staged engine waits for it, installs into the runner's folder and starts the new
// runner with the user's arguments and --skip-ui-apply.
TEST_F(UiRunnerE2E, HandsOverToAVerifiedStagedUpdate) {
  // The runner's folder holds an older release that an earlier update installed.
  fs::path launch = root_.path() / "Apps" / "QEL client";
  auto older = controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(),
      {{kUiProgramFile, "old ui"}, {kEngineProgramFile, "old engine"}}, "2026.11.01-q1");
  auto m = clientupdate::verifyManifest(AsBytes(older.manifest), older.signature);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_FALSE(clientupdate::installVerifiedUi(launch, {*m, older.package}));
  fs::remove(launch / kUiProgramFile);
  fs::copy_file(QEL_UI_EXE, launch / kUiProgramFile);
  std::string ui = stageRelease();
  ASSERT_FALSE(ui.empty());
  fs::path stage = clientupdate::uiUpdateDir();
  ASSERT_TRUE(fs::exists(stage / "ready"));

  std::uint16_t port = freePort();
  ASSERT_TRUE(
      start(port, root_.path() / "unused.png", {"hello world", "--x"}, launch / kUiProgramFile));
  auto st = runner_->WaitFor(30s);
  ASSERT_TRUE(st) << st.error().Message() << log();
  EXPECT_TRUE(st->Success()) << st->String() << log();
  runner_.reset();

  nlohmann::json started;
  for (int i = 0; i < 600 && started.is_null(); i++) {
    started = nlohmann::json::parse(readFile(record_), nullptr, false);
    if (started.is_discarded()) started = nullptr;
    if (started.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(started.is_null()) << "the new runner was not started\n" << log();
  auto pid = started["pid"].get<platform::ProcessId>();
  struct Stop {
    platform::ProcessId pid;
    ~Stop() { (void)platform::TerminateProcessByID(pid, 1); }
  } stop{pid};
  EXPECT_EQ(started["args"], nlohmann::json::array({"hello world", "--x", "--skip-ui-apply"}));
  EXPECT_EQ(fs::path(started["dir"].get<std::string>()), launch);
  EXPECT_EQ(readFile(launch / kUiProgramFile), ui);
  EXPECT_EQ(readFile(launch / "release-version.txt"), "2026.12.01-q2\n");
  EXPECT_FALSE(fs::exists(stage / "ready"));
  // No window: the old runner handed over and never loaded the UI, nor tried to start its
  // engine, which the older copy's file cannot be and would have been said in a message box.
  EXPECT_NE(log().find("handed over to the staged ui update"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_FALSE(fs::exists(root_.path() / "Windows" / "MessageBoxes")) << log();
}

// A stage whose engine does not match the signed package is not handed over: the runner starts
// as usual and leaves the stage where it is.
TEST_F(UiRunnerE2E, ATamperedStageIsNotHandedOverAndLeftInPlace) {
  ASSERT_FALSE(stageRelease().empty());
  fs::path stage = clientupdate::uiUpdateDir();
  fs::path engine = stage / "next" / kEngineProgramFile;
  ASSERT_TRUE(fs::exists(engine));
  {
    std::ofstream f(engine, std::ios::binary | std::ios::app);
    f << "tampered";
  }
  std::string tampered = readFile(engine);
  std::uint16_t port = freePort();
  if (!start(port, root_.path() / "tampered.png", {"hello world"})) return;
  for (int i = 0; i < 300 && readFile(out_).find("window ") == std::string::npos; i++) {
    if (runner_->Exited()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string seen = readFile(out_);
  EXPECT_NE(seen.find("args hello world\n"), std::string::npos) << seen << log();
  EXPECT_NE(seen.find("window qel_ui "), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(record_));  // no staged runner was started
  EXPECT_TRUE(fs::exists(stage / "ready"));
  EXPECT_EQ(readFile(engine), tampered);
}

}  // namespace
}  // namespace qel::ui
