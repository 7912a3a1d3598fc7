#include "platform/sessions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/desktops.h"
#include "platform/printing.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/sim/sessiontable.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

// Every test runs in a root of its own, with the process's identity unset.
class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest() {
    unsetenv("QEL_PLATFORM_SESSION");
    unsetenv("QEL_PLATFORM_ACCOUNT");
  }
  ~SessionsTest() override {
    unsetenv("QEL_PLATFORM_SESSION");
    unsetenv("QEL_PLATFORM_ACCOUNT");
  }
  static SessionTable TwoUsers() {
    SessionTable t;
    t.console = 1;
    t.sessions = {{0, "Services", kWTSDisconnected, "", "", "", 0},
                  {1, "Console", kWTSActive, "", "", ":91", 0},
                  {2, "RDP-Tcp#4", kWTSActive, "bob", "PC", ":92", 1001},
                  {3, "RDP-Tcp#5", kWTSListen, "", "", "", 0}};
    t.processes = {{4242, "winlogon.exe", 1, "SYSTEM"}};
    return t;
  }
  testing::TempRoot root_;
};

TEST_F(SessionsTest, DefaultMachineHasTheConsoleOfThisUser) {
  auto& s = SystemSessions();
  EXPECT_EQ(s.ActiveConsoleSession(), 1u);
  auto list = s.EnumerateSessions();
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0], (SessionEntry{0, "Services", kWTSDisconnected}));
  EXPECT_EQ((**list)[1], (SessionEntry{1, "Console", kWTSActive}));
  EXPECT_EQ(CurrentSessionId(), 1u);
  EXPECT_FALSE(s.CurrentToken().IsSystem());
}

TEST_F(SessionsTest, TableRoundTripsAndDrivesTheQueries) {
  ASSERT_FALSE(TwoUsers().Save());
  EXPECT_EQ(SessionTable::Load().sessions, TwoUsers().sessions);
  EXPECT_EQ(SessionTable::Load().processes, TwoUsers().processes);
  auto& s = SystemSessions();
  auto name = s.SessionUserName(2);
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "bob");

  // Only LocalSystem may take a user's token.
  EXPECT_EQ(SystemErrorCode(s.QueryUserToken(2).error()), kErrorPrivilegeNotHeld);
  setenv("QEL_PLATFORM_ACCOUNT", "SYSTEM", 1);
  setenv("QEL_PLATFORM_SESSION", "0", 1);
  auto tok = s.QueryUserToken(2);
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->user, "PC\\bob");
  EXPECT_EQ(tok->session, 2u);
  EXPECT_EQ(SystemErrorCode(s.QueryUserToken(1).error()), kErrorNoToken);
  auto acct = s.LookupAccount(tok->sid);
  ASSERT_TRUE(acct);
  EXPECT_EQ(*acct, (std::pair<std::string, std::string>("PC", "bob")));

  auto winlogon = s.ProcessToken(4242);
  ASSERT_TRUE(winlogon);
  EXPECT_TRUE(winlogon->IsSystem());
  EXPECT_EQ(winlogon->session, 1u);
  EXPECT_EQ(SessionAccounts(), (std::vector<SessionAccount>{{2, 1001}}));
}

TEST_F(SessionsTest, OwnSessionIsOneNotionForEveryFacility) {
  ASSERT_FALSE(TwoUsers().Save());
  setenv("QEL_PLATFORM_SESSION", "2", 1);
  EXPECT_EQ(CurrentSessionId(), 2u);
  EXPECT_EQ(SystemDesktops().ProcessSessionId(), 2u);
  EXPECT_EQ(SystemDesktops().SessionConnectState(), kWTSActive);
  setenv("QEL_PLATFORM_SESSION", "9", 1);
  EXPECT_EQ(SystemDesktops().SessionConnectState(), std::nullopt) << "no such session";
  setenv("QEL_PLATFORM_SESSION", "x", 1);
  EXPECT_EQ(CurrentSessionId(), kNoSession);
  EXPECT_EQ(SystemDesktops().ProcessSessionId(), std::nullopt);
}

TEST_F(SessionsTest, FrameBusNamesDifferPerSession) {
  const std::string info = "Local\\QEL.Gateway.Frame.Info";
  EXPECT_NE(PosixSharedName(info, 1), PosixSharedName(info, 2));
  EXPECT_EQ(PosixSharedName(info, 0), PosixSharedName("Global\\QEL.Gateway.Frame.Info", 5));
  EXPECT_EQ(PosixSharedName("QEL.Gateway.Frame.Info", 3), PosixSharedName(info, 3));

  setenv("QEL_PLATFORM_SESSION", "1", 1);
  auto mem = SharedMemory::Create(info, 4096);
  ASSERT_TRUE(mem) << mem.error().Message();
  auto ev = NamedEvent::Create("Local\\QEL.Gateway.Frame.Ready", false, false);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(SharedMemory::Open(info, true));
  setenv("QEL_PLATFORM_SESSION", "2", 1);
  EXPECT_TRUE(Is(SharedMemory::Open(info, true).error(), ErrSharedNotFound))
      << "session 2 must not see session 1's frame bus";
  EXPECT_FALSE(NamedEvent::Open("Local\\QEL.Gateway.Frame.Ready"));
}

TEST_F(SessionsTest, DesktopDaclsHoldDefaultsAndKeepWhatIsWritten) {
  ASSERT_FALSE(TwoUsers().Save());
  auto& d = SystemDesktops();
  auto winlogon = d.DesktopAccess(2, "WinSta0", "Winlogon");
  ASSERT_TRUE(winlogon) << winlogon.error().Message();
  ASSERT_EQ(winlogon->size(), 1u);
  EXPECT_EQ((*winlogon)[0].sid, kLocalSystemSid);
  auto def = d.DesktopAccess(2, "winsta0", "default");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->back().sid, AccountSid("PC\\bob"));

  std::vector<DesktopAccessEntry> acl = *winlogon;
  acl.push_back({AccountSid("PC\\bob"), false, 0x1});
  ASSERT_FALSE(d.SetDesktopAccess(2, "WinSta0", "Winlogon", acl));
  EXPECT_EQ(*d.DesktopAccess(2, "WinSta0", "Winlogon"), acl);
  EXPECT_EQ(d.DesktopAccess(1, "WinSta0", "Winlogon")->size(), 1u) << "sessions apart";
  EXPECT_EQ(SystemErrorCode(d.DesktopAccess(7, "WinSta0", "Winlogon").error()), 2u);
  EXPECT_EQ(SystemErrorCode(d.DesktopAccess(2, "Service-0x0", "Default").error()), 2u);
  EXPECT_EQ(SystemErrorCode(d.DesktopAccess(2, "WinSta0", "Elsewhere").error()), 2u);
}

TEST_F(SessionsTest, StartInSessionChecksTheSessionAndDesktop) {
  ASSERT_FALSE(TwoUsers().Save());
  ProcessOptions o;
  o.program = "true";
  o.std_in = o.std_out = Stdio::Null();
  o.token = MakeToken("SYSTEM", 3);  // a listening session hosts no process
  EXPECT_EQ(SystemErrorCode(StartProcess(o).error()), 7022u);
  o.token = MakeToken("SYSTEM", 2);
  o.desktop = "winsta0\\Nowhere";
  EXPECT_EQ(SystemErrorCode(StartProcess(o).error()), 2u);
  o.desktop = "WinSta0\\Winlogon";
  auto p = StartProcess(o);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE((*p)->Wait()->Success());

  // The child knows where it runs, and as whom.
  o.program = "sh";
  o.args = {"-c",
            "printf '%s|' \"$QEL_PLATFORM_SESSION\" \"$QEL_PLATFORM_ACCOUNT\" "
            "\"$QEL_PLATFORM_DESKTOP\" \"$DISPLAY\" \"$USERNAME\""};
  o.std_out = Stdio::Pipe();
  o.token = MakeToken("PC\\bob", 2);
  o.env_token = o.token;
  o.desktop = "";
  auto sh = StartProcess(o);
  ASSERT_TRUE(sh) << sh.error().Message();
  auto out = ReadAll(*(*sh)->Stdout());
  ASSERT_TRUE(out);
  EXPECT_EQ(AsString(*out), std::string(R"(2|PC\bob|winsta0\default|:92|bob|)"));
  EXPECT_TRUE((*sh)->Wait()->Success());
}

TEST(QuoteArg, FollowsTheWindowsCommandLineRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"-helper", "-helper"},
      {R"(C:\Program Files\QEL\qel-agent2.exe)", R"("C:\Program Files\QEL\qel-agent2.exe")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(C:\no\space\)", R"(C:\no\space\)"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArg(c.in), c.out) << c.in;
  EXPECT_EQ(BuildCommandLine(R"(C:\Program Files\a.exe)", {"-helper", "-server", "x y"}),
            R"("C:\Program Files\a.exe" -helper -server "x y")");
}

}  // namespace
}  // namespace qel::platform
