// The agent's clipboard watcher and placer modes on a private X display.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/io.h"
#include "fixtures/environment.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"

namespace qel::agent2 {
namespace {

TEST(ClipboardModes, PlacedFilesReachTheWatcher) {
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  fixtures::TempRoot root;
  platform::EnvList env = {{"QEL_PLATFORM_ROOT", root.path().string()},
                           {"DISPLAY", (*x)->display()}};
  platform::ProcessOptions w;
  w.program = QEL_AGENT2_EXE;
  w.args = {"-clipboard-watch"};
  w.env = env;
  w.end_with_owner = true;
  w.std_out = platform::Stdio::Pipe();
  auto watcher = platform::StartProcess(w);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto out = (*watcher)->Stdout();
  (void)out->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  BufReader lines(*out);
  auto first = lines.ReadString('\n');
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->rfind("{\"seq\":", 0), 0u) << *first;

  auto list = root.path() / "qel-clip-1.txt";
  std::ofstream(list, std::ios::binary) << "/tmp/one.txt\r\n\r\n/tmp/two words.txt\n";
  auto run = [&](std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = std::move(args);
    o.env = env;
    o.std_out = platform::Stdio::Null();
    o.std_err = platform::Stdio::Null();
    auto p = platform::StartProcess(o);
    if (!p) return -100;
    auto st = (*p)->WaitFor(std::chrono::seconds(20));
    return st ? st->code : -101;
  };
  EXPECT_EQ(run({"-place-clipboard", list.string()}), 0);
  EXPECT_FALSE(std::filesystem::exists(list));
  auto placed = lines.ReadString('\n');
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_NE(placed->find(R"("files":["/tmp/one.txt","/tmp/two words.txt"])"), std::string::npos)
      << *placed;
  std::ofstream(list, std::ios::binary) << "\r\n";
  EXPECT_EQ(run({"-place-clipboard", list.string()}), 1);
  ::kill((*watcher)->Pid(), SIGTERM);
  (void)(*watcher)->WaitFor(std::chrono::seconds(10));
}

}  // namespace
}  // namespace qel::agent2
