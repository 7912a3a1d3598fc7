// qel_ui as a user starts it, on a private X display: no engine runs, so it starts the real one
// beside itself, loads the UI library from data/, and shows its window.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/net.h"
#include "platform/knownfolders.h"
#include "platform/tcptable.h"
#include "platform/temproot_testutil.h"
#include "platform/x11/xvfb_testutil.h"
#include "ui/runner.h"

namespace qel::ui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint16_t freePort() {
  auto ln = ListenTCP("127.0.0.1:0");
  auto hp = SplitHostPort((*ln)->Address().address);
  return static_cast<std::uint16_t>(std::stoul(hp->second));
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
        (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
        if (auto n = (*c)->Read(MutableByteView(b, sizeof b)); n && *n > 0) received_ += *n;
      }
    });
  }
  ~ForeignListener() { Close(); }
  std::uint16_t port() const { return port_; }
  // Stops listening; the bytes received until then.
  int Close() {
    if (ln_) ln_->Close();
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
    fs::copy_file(QEL_ENGINE_EXE, app_ / "qel-client-engine.exe");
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
  bool start(std::uint16_t port, const fs::path& shot) {
    platform::ProcessOptions o;
    o.program = (app_ / "qel_ui").string();
    o.args = {"--skip-ui-apply", "hello world"};
    o.env = {{"DISPLAY", x_->display()},
             {"QEL_UI_ENGINE_PORT", std::to_string(port)},
             {"QEL_TESTAPP_OUT", out_.string()},
             {"QEL_TESTAPP_SHOT", shot.string()},
             {"QT_QPA_PLATFORM", "xcb"}};
    o.std_err = platform::Stdio::File(root_.path() / "qel_ui.log");
    auto r = platform::StartProcess(o);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return false;
    runner_ = std::move(*r);
    return true;
  }
  std::string log() { return readFile(root_.path() / "qel_ui.log"); }

  platform::testing::TempRoot root_;
  std::unique_ptr<platform::x11::Xvfb> x_;
  fs::path app_, out_;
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
  EXPECT_EQ(owner->exe, app_ / "qel-client-engine.exe");
  EXPECT_TRUE(ProbeLiveEngine(port, 2s));
  EXPECT_FALSE(fs::exists(root_.path() / "Windows" / "MessageBoxes"));

  // Ended from outside, the runner takes its engine with it.
  ASSERT_FALSE(runner_->Kill());
  (void)runner_->WaitFor(10s);
  runner_.reset();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = !IsEnginePortOpen(port, 100ms);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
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

}  // namespace
}  // namespace qel::ui
