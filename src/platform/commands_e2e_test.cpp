#include "platform/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/e2e_testutil.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessRunner, CollectsOutputAndExitCode) {
  ProcessRunner r;
  auto res = r.Run(Context::Background(), Command{"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.err.Message(), "exit status 3");
  EXPECT_EQ(res.stdout_text, "out\n");
  EXPECT_EQ(res.stderr_text, "err\n");
  EXPECT_EQ(res.output.size(), 8u);
  EXPECT_NE(res.output.find("out\n"), std::string::npos);
  EXPECT_NE(res.output.find("err\n"), std::string::npos);

  auto ok = r.Run(Context::Background(), Command{"printf", {"%s,", "a b", "*"}});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.output, "a b,*,");
}

TEST(ProcessRunner, WorkingFolderAndStartFailure) {
  fs::path dir = testing::MakeTempDir();
  ProcessRunner r;
  Command pwd{"pwd", {}};
  pwd.dir = dir;
  EXPECT_EQ(r.Run(Context::Background(), pwd).output, dir.string() + "\n");

  auto missing = r.Run(Context::Background(), Command{"no-such-tool-qel", {"x"}});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_TRUE(Is(missing.err, ErrNotFound));
  EXPECT_EQ(missing.err.Message(), "start no-such-tool-qel: executable file not found in $PATH");
  fs::remove_all(dir);
}

// A tool started without waiting: Run returns while it still runs (it waits here for a file the
// test makes only afterwards), and it goes on to its end on its own.
TEST(ProcessRunner, AToolThatIsNotWaitedForRunsOnItsOwn) {
  fs::path dir = testing::MakeTempDir();
  const fs::path go = dir / "go", out = dir / "out";
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ProcessRunner r;
  Command cmd{"sh",
              {"-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done; echo done > \"$1\"", go.string(),
               out.string()}};
  cmd.wait = false;
  auto res = r.Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(res.ok()) << res.err.Message();
  EXPECT_TRUE(res.output.empty());
  EXPECT_FALSE(fs::exists(out));
  std::ofstream(go).put('1');
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    done = fs::exists(out) && fs::file_size(out) > 0;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done);
  Command missing{"no-such-tool-qel", {}};
  missing.wait = false;
  EXPECT_TRUE(Is(r.Run(Context::Background(), missing).err, ErrNotFound));
  fs::remove_all(dir);
}

TEST(ProcessRunner, EndedContextKillsTheToolAndItsChildren) {
  fs::path dir = testing::MakeTempDir();
  const fs::path pid_file = dir / "pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Cancel once the tool has started its child (bounded wait).
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      auto size = fs::file_size(pid_file, ec);
      if (!ec && size > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  ProcessRunner r;
  auto res =
      r.Run(ctx, Command{"sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()}});
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_TRUE(Is(res.err, ErrCanceled)) << res.err.Message();
  std::ifstream f(pid_file);
  pid_t sleeper = 0;
  f >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::WaitEnded(sleeper));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::platform
