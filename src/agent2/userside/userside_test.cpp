// The screen helper's user-side work on a simulated session: commands with their exit codes and
// time limit, the placer's list file, and the watcher child kept running.
#include "agent2/userside/userside.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/textwriter.h"
#include "fixtures/environment.h"
#include "platform/knownfolders.h"
#include "platform/sessions.h"
#include "platform/sim/sessiontable.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;

class UserSide : public ::testing::Test {
 protected:
  UserSide() {
    platform::SessionTable t;
    t.console = 2;
    t.sessions = {{0, "Services", platform::kWTSDisconnected, "", "", "", 0},
                  {2, "Console", platform::kWTSActive, "bob", "PC", "", 0}};
    EXPECT_FALSE(t.Save());
    // This process is the screen helper: LocalSystem in session 2.
    env_.Set("QEL_PLATFORM_ACCOUNT", "SYSTEM");
    env_.Set("QEL_PLATFORM_SESSION", "2");
  }
  // A platform whose starts run a shell script in place of the program, after showing the
  // options to seen.
  agentsession::Platform Shell(std::string script,
                               std::function<void(const platform::ProcessOptions&)> seen = {}) {
    agentsession::Platform p = agentsession::System();
    p.start = [script, seen](const platform::ProcessOptions& o) {
      if (seen) seen(o);
      platform::ProcessOptions own = o;
      own.program = "/bin/sh";
      own.args = {"-c", script};
      own.end_with_owner = true;
      return platform::StartProcess(own);
    };
    return p;
  }

  fixtures::TempRoot root_;
  fixtures::EnvOverride env_;
};

TEST_F(UserSide, CommandResults) {
  struct Case {
    std::string script;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 5", "код 5"},
      {"sleep 30", "растеризация не завершилась"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto began = std::chrono::steady_clock::now();
    Error err = runCommandInSession(2, "/bin/sh", {"-c", c.script}, 300ms);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
}

TEST_F(UserSide, CommandRunsAsTheSessionUser) {
  platform::ProcessOptions got;
  EXPECT_FALSE(runCommandInSession(2, "renderer.exe", {"a b"}, 5s,
                                   Shell("exit 0", [&](const auto& o) { got = o; })));
  ASSERT_TRUE(got.token);
  EXPECT_EQ(got.token->user, "PC\\bob");
  EXPECT_EQ(got.token->session, 2u);
  EXPECT_EQ(got.program, "renderer.exe");
  EXPECT_EQ(got.args, std::vector<std::string>{"a b"});
}

TEST_F(UserSide, PlacerGetsAListFileRemovedWhenItFails) {
  for (bool placer_ok : {true, false}) {
    SCOPED_TRACE(placer_ok);
    std::filesystem::path list;
    std::string text;
    auto p = Shell(placer_ok ? "exit 0" : "exit 1", [&](const platform::ProcessOptions& o) {
      ASSERT_EQ(o.args.size(), 2u);
      EXPECT_EQ(o.args[0], "-place-clipboard");
      list = o.args[1];
      std::ifstream in(list);
      text.assign(std::istreambuf_iterator<char>(in), {});
    });
    Error err = placeClipboardAsUser(2, {"C:\\a.txt", "C:\\b c.txt", "D:\\d"}, p);
    EXPECT_EQ(bool(err), !placer_ok) << err.Message();
    EXPECT_EQ(text, "C:\\a.txt\nC:\\b c.txt\nD:\\d\n");
    EXPECT_TRUE(list.filename().string().starts_with("qel-clip-")) << list;
    // In the platform's temporary folder of the account, not the machine's /tmp.
    EXPECT_EQ(std::filesystem::relative(list, platform::PlatformRoot()).string().rfind("..", 0),
              std::string::npos)
        << list;
    EXPECT_EQ(list.extension(), ".txt");
    // The placer removes the list itself; on a failure it is removed here.
    EXPECT_EQ(std::filesystem::exists(list), placer_ok);
    std::filesystem::remove(list);
  }
}

TEST_F(UserSide, WatcherIsRestartedAfterAMalformedLineAndStoppedWithTheHelper) {
  // Shared with the watch task, which may outlive this test by a moment.
  struct seen {
    std::mutex mu;
    std::vector<std::string> lines;
    int starts = 0;
  };
  auto got = std::make_shared<seen>();
  // Each child reports one snapshot, then a line that is none, then waits.
  auto p = Shell("echo '{\"seq\":1}'; echo 'not json'; exec sleep 30",
                 [got](const platform::ProcessOptions& o) {
                   std::lock_guard lk(got->mu);
                   ++got->starts;
                   EXPECT_EQ(o.args, std::vector<std::string>{"-clipboard-watch"});
                 });
  auto out = std::make_shared<TextWriter>();
  auto [ctx, cancel] = WithCancel(Context());
  auto stop =
      startClipboardWatch(ctx, Logger(out), 2,
                          [got](std::string_view line) {
                            std::lock_guard lk(got->mu);
                            got->lines.emplace_back(line);
                            return line.starts_with("{");
                          },
                          {.platform = p,
                           .exe = [] { return Result<std::filesystem::path>("qel-agent2"); },
                           .restart = 20ms,
                           .retry = 20ms});
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard lk(got->mu);
      if (got->starts >= 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  cancel();
  stop();
  std::lock_guard lk(got->mu);
  EXPECT_GE(got->starts, 3);
  ASSERT_GE(got->lines.size(), 3u);
  EXPECT_EQ(got->lines[0], "{\"seq\":1}");
  EXPECT_EQ(got->lines[1], "not json");
  EXPECT_EQ(got->lines[2], "{\"seq\":1}");
  EXPECT_TRUE(out->Has("clipboard watch started"));
}

TEST_F(UserSide, WatchEndsWhenTheProgramCannotBeFound) {
  auto out = std::make_shared<TextWriter>();
  auto [ctx, cancel] = WithCancel(Context());
  startClipboardWatch(
      ctx, Logger(out), 2, [](std::string_view) { return true; },
      {.exe = []() -> Result<std::filesystem::path> { return Unexpected(Error("no program")); }});
  for (int i = 0; i < 250 && !out->Has("no program"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(out->Has("msg=\"clipboard watch\" err=\"no program\"")) << out->Text();
  cancel();
}

}  // namespace
}  // namespace qel::agent2
