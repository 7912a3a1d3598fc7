#include "screen/capture/desktop.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_desktops.h"

namespace qel::screen {
namespace {

TEST(Desktop, SecureNames) {
  for (const char* n : {"Winlogon", "winlogon", "WINLOGON", "Secure", "sEcUrE"}) {
    EXPECT_TRUE(isSecureDesktopName(n)) << n;
  }
  for (const char* n : {"Secure Desktop", "Default", "", "Winlogon2", "Securé"}) {
    EXPECT_FALSE(isSecureDesktopName(n)) << n;
  }
}

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() : desks(fake) {}
  platform::FakeDesktops fake;
  InputDesktops desks;
};

TEST_F(DesktopTest, SwitchesToTheInputDesktopAndKeepsThatHandle) {
  fake.input_name = "Winlogon";
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"Winlogon", true}));
  EXPECT_EQ(fake.thread_name, "Winlogon");
  EXPECT_EQ(fake.set_thread_calls, 1);
  EXPECT_EQ(desks.RetainedCount(), 1u);
  EXPECT_EQ(fake.open.size(), 1u);
  EXPECT_EQ(fake.input_access.front(), platform::kMaximumAllowed);
}

TEST_F(DesktopTest, AlreadyOnThatDesktopNeitherSwitchesNorKeepsTheNewHandle) {
  fake.input_name = "default";  // the thread is on "Default"
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"default", true}));
  }
  EXPECT_EQ(fake.set_thread_calls, 0);
  EXPECT_TRUE(fake.open.empty());  // one handle per call, each closed
  EXPECT_EQ(desks.RetainedCount(), 0u);
}

TEST_F(DesktopTest, BusyAndFailedSwitches) {
  fake.input_name = "Winlogon";
  fake.set_thread_result = platform::kErrorBusy;
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"Winlogon", false}));
  EXPECT_TRUE(fake.open.empty());
  fake.input_name = "";
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"Default", true}));  // nameless: stays
  fake.set_thread_result = 5;
  fake.input_name = "Secure";
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"Secure", false}));
  EXPECT_TRUE(fake.open.empty());
  EXPECT_EQ(desks.RetainedCount(), 0u);
}

TEST_F(DesktopTest, UnopenableInputDesktop) {
  fake.input_opens = false;
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"", false}));
  EXPECT_EQ(desks.CaptureDesktopState(), (DesktopState{"secure_desktop_blocked", ""}));
  EXPECT_EQ(desks.PeekDesktopState(), (DesktopState{"secure_desktop_blocked", ""}));
  EXPECT_EQ(fake.input_access,
            (std::vector<std::uint32_t>{0x2000000, 0x1AB, 0x1A1, 0x181, 0x1, 0x2000000, 0x1AB,
                                        0x1A1, 0x181, 0x1, 0x2000000, 0x1AB, 0x1A1, 0x181, 0x1}));

  // Disconnected: the thread attaches to "Default" instead.
  fake.connect_state = platform::kWTSDisconnected;
  fake.thread_name = "Winlogon";
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"Default", true}));
  EXPECT_EQ(fake.thread_name, "Default");
  // "Default" cannot be opened either: the thread's own desktop.
  fake.openable.clear();
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"Default", true}));
  fake.thread_name.reset();
  EXPECT_EQ(desks.AttachInputDesktopEx(), (AttachResult{"", false}));
  EXPECT_EQ(desks.CaptureDesktopState(), (DesktopState{"helper_down", ""}));
  EXPECT_EQ(desks.PeekDesktopState(), (DesktopState{"helper_down", ""}));
}

TEST_F(DesktopTest, StatesOfTheInputDesktop) {
  EXPECT_EQ(desks.PeekDesktopState(), (DesktopState{"ready", "Default"}));
  EXPECT_TRUE(fake.open.empty());
  fake.input_name = "Winlogon";
  EXPECT_EQ(desks.PeekDesktopState(), (DesktopState{"secure_desktop", "Winlogon"}));
  EXPECT_EQ(fake.thread_name, "Default");  // peeking does not attach
  EXPECT_EQ(desks.CaptureDesktopState(), (DesktopState{"secure_desktop", "Winlogon"}));
  fake.input_name = "Secure";
  fake.set_thread_result = 5;
  EXPECT_EQ(desks.CaptureDesktopState(), (DesktopState{"secure_desktop_blocked", "Secure"}));
  fake.input_name = "Screen-saver";
  EXPECT_EQ(desks.CaptureDesktopState(), (DesktopState{"helper_down", "Screen-saver"}));
  fake.input_name = "";
  fake.thread_name = "Default";
  EXPECT_EQ(desks.PeekDesktopState(), (DesktopState{"ready", "Default"}));
}

TEST(LogonHandoff, HooksRunInOrderAndUnregister) {
  std::vector<int> ran;
  auto u1 = RegisterLogonHandoff([&] { ran.push_back(1); });
  auto u2 = RegisterLogonHandoff([&] { ran.push_back(2); });
  auto none = RegisterLogonHandoff(nullptr);
  none();
  NotifyLogonHandoff();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  u1();
  u1();
  NotifyLogonHandoff();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 2}));
  // A hook that unregisters another while running: that one still runs this time.
  std::function<void()> u4;
  auto u3 = RegisterLogonHandoff([&] {
    ran.push_back(3);
    u4();
  });
  u4 = RegisterLogonHandoff([&] { ran.push_back(4); });
  NotifyLogonHandoff();
  NotifyLogonHandoff();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 2, 2, 3, 4, 2, 3}));
  u2();
  u3();
}

}  // namespace
}  // namespace qel::screen
