// qel_ui as a user starts it, on a private X display: no engine runs, so it starts the real one
// beside itself, loads the UI library from data/, and shows its window.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/net.h"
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

TEST(UiRunnerE2E, StartsTheEngineLoadsTheUiAndShowsItsWindow) {
  platform::testing::TempRoot root;
  auto x = platform::x11::Xvfb::Start(1280, 800);
  ASSERT_TRUE(x) << x.error().Message();
  // The installed folder: the runner, the engine beside it, the UI library in data/.
  fs::path app = root.path() / "QEL";
  fs::create_directories(app / "data");
  fs::copy_file(QEL_UI_EXE, app / "qel_ui");
  fs::copy_file(QEL_ENGINE_EXE, app / "qel-client-engine.exe");
  fs::copy_file(QEL_UI_TESTAPP, app / "data" / "app.so");
  fs::path out = root.path() / "app.out";
  fs::path shot = fs::path(QEL_TEST_BINARY_DIR) / "ui_e2e_window.png";
  std::uint16_t port = freePort();

  platform::ProcessOptions o;
  o.program = (app / "qel_ui").string();
  o.args = {"--skip-ui-apply", "hello world"};
  o.env = {{"DISPLAY", (*x)->display()},
           {"QEL_UI_ENGINE_PORT", std::to_string(port)},
           {"QEL_TESTAPP_OUT", out.string()},
           {"QEL_TESTAPP_SHOT", shot.string()},
           {"QT_QPA_PLATFORM", "xcb"}};
  o.std_err = platform::Stdio::File(root.path() / "qel_ui.log");
  auto runner = platform::StartProcess(o);
  ASSERT_TRUE(runner) << runner.error().Message();

  for (int i = 0; i < 300 && readFile(out).find("window ") == std::string::npos; i++) {
    ASSERT_FALSE((*runner)->Exited()) << readFile(root.path() / "qel_ui.log");
    std::this_thread::sleep_for(100ms);
  }
  std::string seen = readFile(out);
  EXPECT_NE(seen.find("args --skip-ui-apply hello world\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("engineStatus running\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("createVideoTexture id:1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("hiddenPaths list:2\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("setFullscreen error:bad_args\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("noSuchMethod not_implemented\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("window qel_ui "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" maximized\n"), std::string::npos) << seen;

  // The engine it started is the real one from its folder, and it answers.
  auto owner = platform::TCPListenerOwner(port);
  ASSERT_TRUE(owner) << readFile(root.path() / "qel_ui.log");
  EXPECT_EQ(owner->exe, app / "qel-client-engine.exe");
  EXPECT_TRUE(ProbeLiveEngine(port, 2s));
  EXPECT_FALSE(fs::exists(root.path() / "Windows" / "MessageBoxes"));

  // Ended from outside, the runner takes its engine with it.
  ASSERT_FALSE((*runner)->Kill());
  (void)(*runner)->WaitFor(10s);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = !IsEnginePortOpen(port, 100ms);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qel::ui
