// The agent's side of the tray queue against the test tray running as a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faketray/process_testutil.h"
#include "hostconsent/consent.h"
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

}  // namespace
}  // namespace qel::faketray
