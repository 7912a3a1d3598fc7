// The uninstall's folder clean-up as processes: started detached by a process that ends at once,
// it lives on in a process group of its own and removes the folder once nothing holds its files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/fileutil.h"
#include "fixtures/environment.h"
#include "platform/commands.h"
#include "platform/filemove.h"
#include "platform/process.h"
#include "platform/sim/simrunner.h"
#include "setup/install.h"

namespace qel::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Pred>
bool WaitUntil(Pred pred, Duration limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

TEST(TreeCleanup, RunsDetachedAndOutlivesTheProcessThatStartedIt) {
  fixtures::TempRoot root;
  const fs::path folder = root.path() / "Program Files" / "QEL's agent";
  const fs::path engine = folder / "client" / "qel-client-engine";
  fs::create_directories(engine.parent_path());
  ASSERT_FALSE(WriteFileAtomic(engine, std::string_view("engine"), 0755));
  ASSERT_FALSE(WriteFileAtomic(folder / "agent.log", std::string_view("log"), 0644));
  // The engine's own file is still held open when the uninstall's child ends.
  ASSERT_FALSE(platform::HoldFileOpen(engine));

  platform::ProcessOptions o;
  o.program = QEL_CLEANUP_CHILD_EXE;
  o.args = {folder.string()};
  o.env = {{"QEL_PLATFORM_ROOT", root.path().string()}};
  o.std_out = platform::Stdio::Pipe();
  auto child = platform::StartProcess(o);
  ASSERT_TRUE(child) << child.error().Message();
  std::string out;
  std::uint8_t buf[64];
  (void)(*child)->Stdout()->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  while (auto n = (*child)->Stdout()->Read(buf)) {
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto st = (*child)->WaitFor(10s);
  ASSERT_TRUE(st && st->Success()) << out;
  const pid_t cleanup = static_cast<pid_t>(std::stoul(out));

  // Its starter has ended; the clean-up runs on in a group of its own and waits for the file.
  EXPECT_EQ(::kill(cleanup, 0), 0) << "the clean-up ended with the process that started it";
  EXPECT_EQ(::getpgid(cleanup), cleanup);
  EXPECT_NE(::getpgid(cleanup), ::getpgrp());
  EXPECT_TRUE(fs::exists(engine));
  ASSERT_FALSE(platform::ReleaseHeldFile(engine));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder); }, 15s)) << "the folder stayed";
}

// The uninstall starts its clean-up detached on the runner; nothing waits for it.
TEST(TreeCleanup, StartsOnTheRunnerDetached) {
  fixtures::TempRoot root;
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::AddSystemToolRules(*runner);
  platform::ScopedCommandRunner scoped{runner};
  const fs::path folder = root.path() / "ProgramData" / "QELGateway2";
  fs::create_directories(folder);
  ASSERT_FALSE(WriteFileAtomic(folder / "agent.json", std::string_view("{}"), 0644));
  auto pid = scheduleTreeCleanup(folder);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_TRUE(runner->Calls().empty());
  auto starts = runner->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, "powershell.exe");
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden",
                                                      "-Command", treeCleanupScript(folder)}));
  EXPECT_TRUE(starts[0].hidden);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder); }, 10s));
  // A runner that cannot start it reports the failure.
  auto bare = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped_bare{bare};
  EXPECT_EQ(scheduleTreeCleanup(folder).error().Message(),
            "start powershell.exe: The system cannot find the file specified.");
}

}  // namespace
}  // namespace qel::setup
