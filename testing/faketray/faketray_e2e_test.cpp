// The agent's side of the tray queue against the test tray running as a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "faketray/process_testutil.h"
#include "hostconsent/consent.h"
#include "platform/sessions.h"
#include "platform/sim/sessiontable.h"
#include "platform/sim/simrunner.h"
#include "platform/temproot_testutil.h"
#include "product/product.h"

namespace qel::faketray {
namespace {

using ::testing::HasSubstr;

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    env = hostconsent::DefaultEnv();
    env.runner = runner;  // no box may be needed while the tray answers
  }
  platform::testing::TempRoot root;
  std::shared_ptr<platform::SimulatedRunner> runner = std::make_shared<platform::SimulatedRunner>();
  hostconsent::Env env;
};

TEST_F(TrayE2E, TrayAnswersEachKindThroughTheQueue) {
  TrayProcess tray(QEL_FAKETRAY_EXE, root.path());
  ASSERT_TRUE(tray.ok()) << tray.Output();
  ASSERT_TRUE(hostconsent::trayAppRunning());
  EXPECT_TRUE(hostconsent::Prompt(Context(), env, "op@x", "rdp", false, false));
  EXPECT_THAT(tray.WaitLine(R"("kind":"")"), HasSubstr("сейчас подключается"));
  EXPECT_TRUE(hostconsent::PromptInvite(Context(), env, "inv-1", "op@x", "123", "pc"));
  hostconsent::ShowNotice(env, "op@x", "удалённый экран");
  hostconsent::ShowAlert(env, "T", "M");
  EXPECT_FALSE(hostconsent::OpenURLViaTray(Context(), env, "http://127.0.0.1:1/", 10s));
  for (const char* kind : {"host_invite", "notice", "alert", "open_screen"}) {
    EXPECT_FALSE(tray.WaitLine(std::string(R"("kind":")") + kind + "\"").empty()) << kind;
  }
  EXPECT_TRUE(runner->Calls().empty()) << "a box was shown although the tray answered";
  auto dir = env.place.config_dir / "ui" / std::to_string(env.place.session);
  for (const char* folder : {"requests", "responses", "busy"}) {
    EXPECT_TRUE(std::filesystem::is_empty(dir / folder)) << folder;
  }
}

TEST_F(TrayE2E, DeclineWithCommentAndEndFromTheTray) {
  TrayProcess tray(QEL_FAKETRAY_EXE, root.path(),
                   {"-decline", "-comment", "  не сейчас ", "-end", "sess-5", "-end-incoming"});
  ASSERT_TRUE(tray.ok()) << tray.Output();
  auto a = hostconsent::PromptSupportView(Context(), env, "op@x", "pc", "screen");
  EXPECT_FALSE(a.accepted);
  EXPECT_FALSE(a.timed_out);
  EXPECT_EQ(a.comment, "не сейчас");
  auto [tctx, stop] = hostsessionui::Track(Context(), "sess-5", "screen", "op@x");
  EXPECT_THAT(tray.WaitLine(R"("event":"incoming")"), HasSubstr(R"("requester":"op@x")"));
  EXPECT_TRUE(tctx.WaitFor(10s));
  EXPECT_TRUE(Is(tctx.Cause(), hostsessionui::ErrEndedByHost));
  stop();
}

// Each Windows session has a tray of its own, also two sessions of one account: a tray of one
// session never counts as the tray of another, and a second tray in a session gives way.
TEST_F(TrayE2E, EachSessionHasItsOwnTrayAndOnlyItCountsThere) {
  auto table = platform::SessionTable::Default();
  auto second = table.sessions.back();  // the console session's user, in a second session
  second.id = 2;
  second.station = "RDP-Tcp#1";
  table.sessions.push_back(second);
  ASSERT_FALSE(table.Save());

  TrayProcess one(QEL_FAKETRAY_EXE, root.path());
  ASSERT_TRUE(one.ok()) << one.Output();
  EXPECT_TRUE(hostconsent::trayAppRunningIn(1));
  EXPECT_FALSE(hostconsent::trayAppRunningIn(2)) << "session 2 looks served by session 1's tray";
  {
    TrayProcess two(QEL_FAKETRAY_EXE, root.path(), {}, {{"QEL_PLATFORM_SESSION", "2"}});
    ASSERT_TRUE(two.ok()) << two.Output();
    EXPECT_TRUE(hostconsent::trayAppRunningIn(2));
    TrayProcess again(QEL_FAKETRAY_EXE, root.path());
    EXPECT_FALSE(again.ok()) << again.Output();
    EXPECT_THAT(again.Output(), HasSubstr(R"("event":"exit")"));
  }
  EXPECT_FALSE(hostconsent::trayAppRunningIn(2));
  EXPECT_TRUE(hostconsent::trayAppRunningIn(1));

  // A prompt of session 2 with only session 1's tray: nobody claims it, so the fallback box of a
  // session without a tray shows at once (the box declines here: no PowerShell on Linux).
  hostconsent::Env e2 = env;
  e2.place = hostsessionui::PlaceFor(2);
  e2.tray_running = [] { return hostconsent::trayAppRunningIn(2); };
  e2.own_session = 2;
  FakeClock clock;
  e2.clock = &clock;
  std::atomic<bool> done{false};
  std::jthread prompt([&] {
    EXPECT_FALSE(hostconsent::Prompt(Context(), e2, "op@x", "screen", false, false));
    done = true;
  });
  // After 3 s without a tray the box is started, not after the 20 s a served session waits;
  // session 1's tray never saw the request.
  const TimePoint start = clock.Now();
  while (clock.Now() - start < 3400ms) {
    clock.WaitForTimers(1, 10s);
    clock.Advance(200ms);
  }
  for (int i = 0; i < 1000 && runner->CallsOf("powershell").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(runner->CallsOf("powershell").empty())
      << "no fallback box 3.4 s into the prompt: the session looked served";
  EXPECT_TRUE(one.WaitLine(R"("kind":"")", 200ms).empty()) << one.Output();
  for (int i = 0; i < 1000 && !done; ++i) {  // past the 120 s limit at most
    clock.WaitForTimers(1, 100ms);
    clock.Advance(200ms);
  }
  prompt.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qel::faketray
