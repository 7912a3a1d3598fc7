#include "platform/commands.h"
#include "platform/sim/simrunner.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"

namespace qel::platform {
namespace {

using Args = std::vector<std::string>;

CommandResult RunOn(CommandRunner& r, std::string program, Args args) {
  return r.Run(Context::Background(), Command{std::move(program), std::move(args)});
}

TEST(ToolName, StripsFolderCaseAndExe) {
  EXPECT_EQ(ToolName("netsh"), "netsh");
  EXPECT_EQ(ToolName("NETSH.EXE"), "netsh");
  EXPECT_EQ(ToolName("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"),
            "powershell");
  EXPECT_EQ(ToolName("/usr/bin/icacls"), "icacls");
  EXPECT_EQ(ToolName(".exe"), ".exe");
}

TEST(SimulatedRunner, UnknownCommandFailsLikeTheCommandInterpreter) {
  SimulatedRunner r;
  CommandResult res = RunOn(r, "schtasks.exe", {"/Query"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err.Message(), "exit status 1");
  EXPECT_EQ(res.stdout_text, "");
  EXPECT_EQ(res.output,
            "'schtasks.exe' is not recognized as an internal or external command,\r\n"
            "operable program or batch file.\r\n");
  ASSERT_EQ(r.Calls().size(), 1u);
}

TEST(SimulatedRunner, AnswersFromTheTableAndRecordsExactArguments) {
  SimulatedRunner r;
  r.On("netsh", ArgsStartWith({"advfirewall", "firewall", "show"}), {0, "Rule Name: x\r\n"});
  r.On("netsh", Args{"advfirewall", "firewall", "delete", "rule", "name=QEL-Direct-UDP-Agent"},
       {1, "No rules match the specified criteria.\r\n"});
  r.On("icacls", AnyArgs(), {0, "processed file: x\r\n", "warning\r\n"});

  auto show = RunOn(r, "netsh.exe", {"advfirewall", "firewall", "show", "rule", "name=x"});
  EXPECT_TRUE(show.ok());
  EXPECT_EQ(show.exit_code, 0);
  EXPECT_EQ(show.output, "Rule Name: x\r\n");

  auto del =
      RunOn(r, "netsh", {"advfirewall", "firewall", "delete", "rule", "name=QEL-Direct-UDP-Agent"});
  EXPECT_EQ(del.exit_code, 1);
  EXPECT_EQ(del.err.Message(), "exit status 1");
  // One argument more is another command: the exact rule does not match it.
  auto other = RunOn(
      r, "netsh", {"advfirewall", "firewall", "delete", "rule", "name=QEL-Direct-UDP-Agent", "x"});
  EXPECT_NE(other.output.find("is not recognized"), std::string::npos);

  auto grant = RunOn(r, "C:\\Windows\\System32\\icacls.exe",
                     {"C:\\ProgramData\\QEL Gateway", "/grant", "*S-1-5-32-545:(OI)(CI)M"});
  EXPECT_EQ(grant.stdout_text, "processed file: x\r\n");
  EXPECT_EQ(grant.stderr_text, "warning\r\n");
  EXPECT_EQ(grant.output, "processed file: x\r\nwarning\r\n");

  auto calls = r.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].program, "netsh.exe");
  EXPECT_EQ(calls[3].program, "C:\\Windows\\System32\\icacls.exe");
  EXPECT_EQ(calls[3].args,
            (Args{"C:\\ProgramData\\QEL Gateway", "/grant", "*S-1-5-32-545:(OI)(CI)M"}));
  EXPECT_EQ(r.CallsOf("NETSH").size(), 3u);
  r.ClearCalls();
  EXPECT_TRUE(r.Calls().empty());
}

TEST(SimulatedRunner, LatestMatchingRuleWins) {
  SimulatedRunner r;
  r.On("sc", AnyArgs(), {0, "general"});
  r.On("sc", ArgsStartWith({"failure"}), {5, "specific"});
  EXPECT_EQ(RunOn(r, "sc.exe", {"failure", "svc"}).output, "specific");
  EXPECT_EQ(RunOn(r, "sc.exe", {"query"}).output, "general");
  EXPECT_EQ(RunOn(r, "sc2", {"query"}).exit_code, 1) << "another tool name";
  r.ClearRules();
  EXPECT_EQ(RunOn(r, "sc.exe", {"query"}).exit_code, 1);
}

TEST(SimulatedRunner, AnswerFunctionsAndStartErrors) {
  SimulatedRunner r;
  int count = 0;
  r.OnCall("taskkill", AnyArgs(), [&](const Context&, const Command& c) {
    ++count;
    return CommandAnswer{count == 1 ? 0 : 128, "call " + std::to_string(count) + " " + c.args[1]};
  });
  EXPECT_EQ(RunOn(r, "taskkill.exe", {"/IM", "qel-updater.exe", "/F"}).output,
            "call 1 qel-updater.exe");
  auto second = RunOn(r, "taskkill.exe", {"/IM", "x.exe", "/F"});
  EXPECT_EQ(second.exit_code, 128);

  Error denied("Access is denied.");
  r.On("wscript", AnyArgs(), CommandAnswer{.start_error = denied});
  auto failed = RunOn(r, "wscript.exe", {"x.vbs"});
  EXPECT_EQ(failed.exit_code, -1);
  EXPECT_TRUE(Is(failed.err, denied));
  EXPECT_EQ(failed.err.Message(), "start wscript.exe: Access is denied.");

  r.SetUnknownAnswer([](const Context&, const Command&) { return CommandAnswer{0, "fine"}; });
  EXPECT_TRUE(RunOn(r, "anything", {}).ok());
}

TEST(SimulatedRunner, ContextEndsAHangingTool) {
  SimulatedRunner r;
  Signal started;
  r.OnCall("powershell", AnyArgs(), [&](const Context& ctx, const Command&) {
    started.Close();
    ctx.Wait();
    return CommandAnswer{0, "partial"};
  });
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60), clock);
  CommandResult res;
  std::jthread t([&, ctx = ctx] { res = r.Run(ctx, Command{"powershell.exe", {"-NoProfile"}}); });
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(5)));
  clock.Advance(std::chrono::seconds(60));
  t.join();
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_TRUE(Is(res.err, ErrContextDeadline)) << res.err.Message();
  cancel();
}

TEST(SimulatedRunner, EndedContextRunsNothing) {
  SimulatedRunner r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = r.Run(ctx, Command{"netsh", {"x"}});
  EXPECT_TRUE(Is(res.err, ErrCanceled));
  EXPECT_TRUE(r.Calls().empty());
}

TEST(DefaultCommandRunner, ScopedReplacementIsRestored) {
  auto before = DefaultCommandRunner();
  ASSERT_TRUE(before);
  auto sim = std::make_shared<SimulatedRunner>();
  sim->On("schtasks", AnyArgs(), {0, "SUCCESS"});
  {
    ScopedCommandRunner scoped(sim);
    EXPECT_EQ(DefaultCommandRunner(), sim);
    auto res = RunCommand(Context::Background(), Command{"schtasks.exe", {"/Delete", "/F"}});
    EXPECT_EQ(res.output, "SUCCESS");
  }
  EXPECT_EQ(DefaultCommandRunner(), before);
  ASSERT_EQ(sim->Calls().size(), 1u);
  EXPECT_EQ(sim->Calls()[0].args, (Args{"/Delete", "/F"}));
}

}  // namespace
}  // namespace qel::platform
