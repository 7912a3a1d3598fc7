#include "agentsession/session.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_sessions.h"

namespace qel::agentsession {
namespace {

using platform::FakeSessions;
using platform::MakeToken;

// A started process that has already ended well.
class DoneProcess final : public platform::Process {
 public:
  explicit DoneProcess(platform::PipeReaderPtr out) : out_(std::move(out)) {}
  platform::ProcessId Pid() const override { return 4711; }
  Result<platform::ExitStatus> Wait() override { return platform::ExitStatus{}; }
  Result<platform::ExitStatus> Wait(const Context&) override { return platform::ExitStatus{}; }
  Result<platform::ExitStatus> WaitFor(Duration) override { return platform::ExitStatus{}; }
  std::optional<platform::ExitStatus> Exited() override { return platform::ExitStatus{}; }
  Error Kill() override { return {}; }
  Error KillGroup() override { return {}; }
  platform::PipeWriterPtr Stdin() const override { return nullptr; }
  platform::PipeReaderPtr Stdout() const override { return out_; }
  platform::PipeReaderPtr Stderr() const override { return nullptr; }

 private:
  platform::PipeReaderPtr out_;
};

// Sessions, desktops and a process start that records what was asked.
struct Machine {
  FakeSessions sessions;
  platform::FakeDesktops desktops;
  std::vector<platform::ProcessOptions> starts;
  std::set<std::string> refused_desktops;
  std::string stdout_text;
  Platform p;
  Machine() {
    p.sessions = &sessions;
    p.desktops = &desktops;
    p.start = [this](const platform::ProcessOptions& o) -> Result<platform::ProcessPtr> {
      starts.push_back(o);
      if (refused_desktops.contains(o.desktop)) return Unexpected(platform::SystemError(5));
      platform::PipeReaderPtr out;
      if (o.std_out.kind == platform::Stdio::Kind::kPipe) {
        auto pipe = platform::MakePipe();
        (void)WriteString(*pipe->second, stdout_text);
        (void)pipe->second->Close();
        out = pipe->first;
      }
      return platform::ProcessPtr(std::make_unique<DoneProcess>(out));
    };
  }
  void Session(std::uint32_t id, std::uint32_t state, std::string station = "Console") {
    sessions.sessions.push_back({id, std::move(station), state});
  }
  void Proc(std::uint32_t pid, std::string name, std::uint32_t session, std::string account) {
    sessions.processes.push_back({{pid, std::move(name), session}, MakeToken(account, session)});
  }
};

TEST(SpawnSource, Tables) {
  struct {
    const char* in;
    const char* out;
  } norm[] = {{" WinLogon.EXE ", "winlogon"},
              {".exe", ""},
              {"exe", "exe"},
              {"csrss.exe", "csrss"},
              {"User", "user"}};
  for (auto c : norm) EXPECT_EQ(normalizeSpawnSource(c.in), c.out) << c.in;

  struct {
    const char* identity;
    const char* desktop;
    const char* out;
  } pong[] = {{"SYSTEM", "Default", "winlogon"},
              {"", "Default", "user"},
              {"", "", "winlogon"},
              {" user ", "Winlogon", "user"},
              {"", "Secure", "winlogon"},
              {"other", "winlogon", "winlogon"}};
  for (auto c : pong) EXPECT_EQ(SpawnSourceFromPong(c.identity, c.desktop), c.out);

  EXPECT_TRUE(NeedsLogonHandoff("Winlogon.exe", true));
  EXPECT_TRUE(NeedsLogonHandoff("csrss", true));
  EXPECT_FALSE(NeedsLogonHandoff("winlogon", false));
  EXPECT_FALSE(NeedsLogonHandoff("explorer", true));
  EXPECT_FALSE(NeedsLogonHandoff("user", true));

  using V = std::vector<std::string>;
  EXPECT_EQ(launchDesktops("winlogon"), (V{"winsta0\\Winlogon", "winsta0\\default"}));
  EXPECT_EQ(launchDesktops("csrss"), (V{"winsta0\\Winlogon", "winsta0\\default"}));
  EXPECT_EQ(launchDesktops("explorer"), (V{"winsta0\\default", "winsta0\\Winlogon"}));
  EXPECT_EQ(launchDesktops("user"), (V{"winsta0\\default", "winsta0\\Winlogon"}));
}

TEST(Sessions, InteractiveSessionChoice) {
  struct Case {
    std::optional<std::uint32_t> console;
    std::vector<std::uint32_t> users;  // sessions with a logged-on user
    std::uint32_t want;
  } cases[] = {
      {1, {1, 3}, 1},  // console user
      {1, {3}, 3},     // console at the logon screen, RDP user
      {1, {}, 1},      // nobody anywhere: the console
      {std::nullopt, {}, kNoSession},
      {std::nullopt, {4}, 4},
      {0, {}, kNoSession},  // only the services session
  };
  for (const auto& c : cases) {
    Machine m;
    m.sessions.console = c.console;
    m.Session(0, platform::kWTSDisconnected, "Services");
    m.Session(1, platform::kWTSConnected);
    m.Session(3, platform::kWTSActive, "RDP-Tcp#1");
    m.Session(4, platform::kWTSDisconnected, "");
    for (auto u : c.users) m.sessions.LogOn(u, "PC", "u" + std::to_string(u));
    EXPECT_EQ(InteractiveSessionID(m.p), c.want);
  }
}

TEST(Sessions, ListShowsUsersStatesAndTheConsole) {
  Machine m;
  m.sessions.console = 1;
  m.Session(0, platform::kWTSDisconnected, "Services");
  m.Session(1, platform::kWTSConnected, "Console");
  m.Session(2, platform::kWTSDisconnected, "RDP-Tcp#0");
  m.Session(3, platform::kWTSListen, "RDP-Tcp");
  m.Session(5, platform::kWTSActive, "");
  m.sessions.LogOn(2, "CORP", "bob");
  m.sessions.user_names[5] = "eve";  // a name whose token can't be had
  m.sessions.user_names[1] = "";
  auto list = ListInteractiveSessions(m.p);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (SessionInfo{1, "", "connected", "Console", true, false}));
  EXPECT_EQ(list[1], (SessionInfo{2, "CORP\\bob", "disconnected", "RDP-Tcp#0", false, false}));
  EXPECT_EQ(list[2], (SessionInfo{5, "eve", "active", "", false, false}));

  m.sessions.enumerate_missing = true;
  m.sessions.console = std::nullopt;
  EXPECT_TRUE(ListInteractiveSessions(m.p).empty());
  EXPECT_EQ(ActiveConsoleSessionID(m.p), kNoSession);
}

TEST(Sessions, TokenFallbackOrderAndDesktops) {
  Machine m;
  m.Proc(10, "csrss.exe", 2, "SYSTEM");
  m.Proc(11, "explorer.exe", 2, "PC\\bob");
  m.Proc(12, "WINLOGON.EXE", 2, "SYSTEM");
  m.Proc(13, "winlogon.exe", 3, "SYSTEM");

  // No user token: winlogon of the session first, on the secure desktop first.
  auto s = StartInSessionSource(2, "/opt/qel-agent2", {"-helper"}, m.p);
  ASSERT_FALSE(s.error) << s.error.Message();
  EXPECT_EQ(s.source, "winlogon");
  ASSERT_EQ(m.starts.size(), 1u);
  EXPECT_EQ(m.starts[0].desktop, "winsta0\\Winlogon");
  EXPECT_EQ(m.starts[0].token->session, 2u);
  EXPECT_TRUE(m.starts[0].token->IsSystem());
  EXPECT_EQ(m.sessions.enabled.size(), 5u);
  EXPECT_EQ(m.sessions.enabled.front(), "SeTcbPrivilege");

  // winlogon's token can't be opened: explorer's, then the user desktop first.
  m.sessions.processes[2].token.reset();
  m.starts.clear();
  s = StartInSessionSource(2, "/opt/qel-agent2", {}, m.p);
  EXPECT_EQ(s.source, "explorer");
  EXPECT_EQ(m.starts.at(0).desktop, "winsta0\\default");

  // With the user logged on, the user's token; one refused desktop falls to the next.
  m.sessions.LogOn(2, "PC", "bob");
  m.starts.clear();
  m.refused_desktops = {"winsta0\\default"};
  s = StartInSessionSource(2, "/opt/qel-agent2", {}, m.p);
  ASSERT_FALSE(s.error);
  EXPECT_EQ(s.source, "user");
  ASSERT_EQ(m.starts.size(), 2u);
  EXPECT_EQ(m.starts[1].desktop, "winsta0\\Winlogon");
  EXPECT_EQ(m.starts[1].token->user, "PC\\bob");

  // Both refused: the last attempt's error, with the source.
  m.refused_desktops = {"winsta0\\default", "winsta0\\Winlogon"};
  s = StartInSessionSource(2, "/opt/qel-agent2", {}, m.p);
  EXPECT_FALSE(s.process);
  EXPECT_EQ(s.source, "user");
  EXPECT_TRUE(s.error.Message().starts_with("CreateProcessAsUser(winsta0\\Winlogon): "))
      << s.error.Message();

  // No token anywhere.
  s = StartInSessionSource(7, "/opt/qel-agent2", {}, m.p);
  EXPECT_EQ(s.source, "");
  EXPECT_TRUE(s.error.Message().starts_with("WTSQueryUserToken session 7: "));
  EXPECT_TRUE(s.error.Message().ends_with("; no winlogon/explorer/csrss token"));

  for (std::uint32_t bad : {0u, kNoSession}) {
    m.sessions.enabled.clear();
    s = StartInSessionSource(bad, "/opt/qel-agent2", {}, m.p);
    EXPECT_EQ(s.error.Message(), "invalid session id " + std::to_string(bad));
    EXPECT_TRUE(m.sessions.enabled.empty()) << "no privilege touched";
  }
}

TEST(Sessions, StdoutStartAndUserDesktop) {
  Machine m;
  m.sessions.LogOn(2, "PC", "bob");
  m.stdout_text = "hello from the session\n";
  auto s = StartInSessionStdout(2, "/bin/tool", {"a b"}, m.p);
  ASSERT_FALSE(s.error);
  ASSERT_TRUE(s.process->Stdout());
  auto text = ReadAll(*s.process->Stdout());
  EXPECT_EQ(AsString(*text), "hello from the session\n");
  EXPECT_EQ(m.starts[0].std_out.kind, platform::Stdio::Kind::kPipe);
  EXPECT_EQ(m.starts[0].std_err.kind, platform::Stdio::Kind::kNull);

  EXPECT_FALSE(UserDesktopReady(2, m.p)) << "no explorer yet";
  m.Proc(20, "explorer.exe", 2, "PC\\bob");
  EXPECT_TRUE(UserDesktopReady(2, m.p));
  EXPECT_FALSE(UserDesktopReady(0, m.p));
}

TEST(Sessions, SystemStartMovesTheOwnToken) {
  Machine m;
  m.sessions.self = MakeToken("PC\\admin", 1);
  auto r = StartInSessionAsSystem(2, "/opt/qel-agent2", {"-screen-helper"}, m.p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SYSTEM spawn needs a LocalSystem caller");
  EXPECT_TRUE(m.sessions.enabled.empty());

  m.sessions.self = MakeToken("SYSTEM", 0);
  m.sessions.LogOn(2, "PC", "bob");
  r = StartInSessionAsSystem(2, "/opt/qel-agent2", {"-screen-helper"}, m.p);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(m.starts.size(), 1u);
  EXPECT_TRUE(m.starts[0].token->IsSystem());
  EXPECT_EQ(m.starts[0].token->session, 2u);
  EXPECT_EQ(m.starts[0].env_token->user, "PC\\bob");
  EXPECT_EQ(m.starts[0].desktop, "winsta0\\default");

  m.sessions.set_session_error = platform::SystemError(1314);
  r = StartInSessionAsSystem(2, "/opt/qel-agent2", {}, m.p);
  EXPECT_TRUE(r.error().Message().starts_with("SetTokenInformation(session 2): "));
}

TEST(Sessions, RunAsSessionUserImpersonatesOnItsOwnThread) {
  Machine m;
  EXPECT_TRUE(Is(RunAsSessionUser(
                     2, [] { return Error(); }, m.p),
                 ErrNoSessionUser));
  EXPECT_TRUE(m.sessions.thread_tokens.empty()) << "no thread started";

  m.sessions.LogOn(2, "PC", "bob");
  std::string seen;
  auto caller = std::this_thread::get_id();
  Error e = RunAsSessionUser(
      2,
      [&] {
        seen = m.sessions.ThreadToken()->user;
        EXPECT_NE(std::this_thread::get_id(), caller);
        return Error("fn failed");
      },
      m.p);
  EXPECT_EQ(e.Message(), "fn failed");
  EXPECT_EQ(seen, "PC\\bob");
  EXPECT_FALSE(m.sessions.ThreadToken()) << "the caller never impersonates";

  m.sessions.revert_error = Error("cannot revert");
  e = RunAsSessionUser(
      2, [] { return Error(); }, m.p);
  EXPECT_EQ(e.Message(), "RevertToSelf: cannot revert");
}

TEST(Sessions, InteractiveUserNameFromTheShell) {
  Machine m;
  m.stdout_text = "  CORP\\bob \r\n";
  EXPECT_EQ(interactiveUserName(m.p), "CORP\\bob");
  EXPECT_EQ(m.starts.at(0).program, "powershell.exe");
  EXPECT_EQ(m.starts[0].args.at(0), "-NoProfile");
  EXPECT_TRUE(m.starts[0].hidden);
  m.stdout_text = "bob\n";
  EXPECT_EQ(interactiveUserName(m.p), "") << "no backslash, no user";
  // With a user token nobody runs the shell.
  m.sessions.LogOn(1, "PC", "alice");
  m.starts.clear();
  EXPECT_TRUE(HasInteractiveSession(m.p));
  EXPECT_TRUE(m.starts.empty());
}

TEST(Sessions, CurrentSessionIsZeroWhenUnknown) {
  Machine m;
  m.Proc(platform::CurrentProcessId(), "qel-agent2.exe", 3, "PC\\bob");
  EXPECT_EQ(CurrentSessionID(m.p), 3u);
  m.sessions.processes.clear();
  EXPECT_EQ(CurrentSessionID(m.p), 0u);
  m.Proc(platform::CurrentProcessId(), "qel-agent2.exe", kNoSession, "PC\\bob");
  EXPECT_EQ(CurrentSessionID(m.p), 0u);
}

TEST(Sessions, HelperArgsAndCommandLine) {
  EXPECT_EQ(HelperArgs("https://srv", false),
            (std::vector<std::string>{"-helper", "-server", "https://srv"}));
  EXPECT_EQ(HelperArgs("https://srv", true).back(), "-allow-insecure");
  EXPECT_EQ(buildCommandLine(R"(C:\Program Files\QEL\)", {"-helper"}),
            R"("C:\Program Files\QEL\\" -helper)");
}

// The secure-desktop grant.
class Grant : public ::testing::Test {
 protected:
  Grant() {
    m.sessions.console = 1;
    m.Session(1, platform::kWTSActive);
    m.Session(2, platform::kWTSActive, "RDP-Tcp#1");
    for (std::uint32_t s : {1u, 2u}) {
      m.desktops.acls[platform::FakeDesktops::AclKey(s, "WinSta0", "Winlogon")] = {
          {"S-1-5-18", true, 0xF01FF}};
    }
  }
  std::vector<platform::DesktopAccessEntry> Acl(std::uint32_t s) {
    return *m.desktops.DesktopAccess(s, "WinSta0", "Winlogon");
  }
  Machine m;
};

TEST_F(Grant, LogonScreenOnlyTouchesNothing) {
  Machine only;
  only.sessions.console = 1;
  only.Session(1, platform::kWTSActive);
  only.desktops.acls[platform::FakeDesktops::AclKey(1, "WinSta0", "Winlogon")] = {};
  Error e = GrantInteractiveSecureDesktops(only.p);
  EXPECT_TRUE(e.Message().starts_with("WTSQueryUserToken session 1: ")) << e.Message();
  EXPECT_EQ(only.desktops.acl_writes, 0);
}

TEST_F(Grant, EachUserGetsOneEntryInItsOwnSession) {
  m.sessions.LogOn(1, "PC", "alice");
  m.sessions.LogOn(2, "PC", "bob");
  for (int round = 0; round < 3; ++round) ASSERT_FALSE(GrantInteractiveSecureDesktops(m.p));
  auto alice = MakeToken("PC\\alice", 1).sid, bob = MakeToken("PC\\bob", 2).sid;
  EXPECT_EQ(Acl(1), (std::vector<platform::DesktopAccessEntry>{
                        {"S-1-5-18", true, 0xF01FF}, {alice, true, kHelperDesktopRights}}));
  EXPECT_EQ(Acl(2), (std::vector<platform::DesktopAccessEntry>{{"S-1-5-18", true, 0xF01FF},
                                                               {bob, true, kHelperDesktopRights}}));
  EXPECT_EQ(m.desktops.acl_writes, 2) << "later rounds change nothing";
}

TEST_F(Grant, EntriesTheUserHoldsAreKept) {
  m.sessions.LogOn(2, "PC", "bob");
  auto bob = MakeToken("PC\\bob", 2).sid;
  m.desktops.acls[platform::FakeDesktops::AclKey(2, "WinSta0", "Winlogon")] = {
      {bob, false, platform::kDesktopSwitchDesktop}, {bob, true, 0x8}};
  ASSERT_FALSE(GrantSecureDesktop(2, m.p));
  EXPECT_EQ(Acl(2), (std::vector<platform::DesktopAccessEntry>{
                        {bob, false, platform::kDesktopSwitchDesktop},
                        {bob, true, 0x8 | kHelperDesktopRights}}));
}

TEST_F(Grant, InvalidSessionsAndFailures) {
  EXPECT_EQ(GrantSecureDesktop(0, m.p).Message(), "invalid session 0");
  EXPECT_EQ(GrantSecureDesktop(kNoSession, m.p).Message(), "invalid session 4294967295");
  m.sessions.LogOn(2, "PC", "bob");
  m.sessions.LogOn(1, "PC", "alice");
  m.desktops.acls.erase(platform::FakeDesktops::AclKey(1, "WinSta0", "Winlogon"));
  Error e = GrantInteractiveSecureDesktops(m.p);
  EXPECT_TRUE(e.Message().starts_with("OpenDesktop(Winlogon): ")) << e.Message();
  EXPECT_EQ(Acl(2).size(), 2u) << "the other session is still granted";
  m.desktops.acl_write_error = Error("denied");
  m.desktops.acls[platform::FakeDesktops::AclKey(2, "WinSta0", "Winlogon")] = {};
  EXPECT_EQ(GrantSecureDesktop(2, m.p).Message(), "SetSecurityInfo: denied");
}

}  // namespace
}  // namespace qel::agentsession
