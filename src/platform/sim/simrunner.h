// SimulatedRunner (commands.h's CommandRunner) stands in for the Windows tools that Linux lacks:
// it records every call and answers from a table that tests and setup code fill; a command that
// no rule matches fails as an unknown command does under Windows' command interpreter (exit code
// 1, "'<tool>' is not recognized as an internal or external command, ..."). The rules of the
// simulated system tools (sc, schtasks, netsh advfirewall, icacls, taskkill, the companion
// package's PowerShell scripts) keep their state under the platform root.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/commands.h"

namespace qel::platform {

// Which argument lists a rule matches.
using ArgMatcher = std::function<bool(const std::vector<std::string>&)>;
ArgMatcher AnyArgs();
ArgMatcher ArgsEqual(std::vector<std::string> args);
ArgMatcher ArgsStartWith(std::vector<std::string> prefix);

// What a simulated tool does.
struct CommandAnswer {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;  // output is stdout_text followed by stderr_text
  Error start_error;        // set: the tool fails to start (exit code -1, no output)
};
using AnswerFunc = std::function<CommandAnswer(const Context& ctx, const Command& cmd)>;
// What a simulated tool does when it is started detached: it starts a real process that stands
// for it, or fails to start.
using StartFunc = std::function<Result<std::uint32_t>(const Command& cmd)>;

// SimulatedRunner stands in for the Windows tools: it records each call and answers it from
// its rules. Safe from any thread.
class SimulatedRunner final : public CommandRunner {
 public:
  SimulatedRunner();

  // Adds a rule for a tool (matched by ToolName, so "netsh" also matches "netsh.exe" and full
  // paths). The latest rule that matches answers, so a test can override a general rule.
  void On(std::string_view program, ArgMatcher match, CommandAnswer answer);
  void On(std::string_view program, std::vector<std::string> exact_args, CommandAnswer answer);
  // A rule whose answer is computed at the call (it may change files, count calls, or wait on
  // ctx to act as a tool that hangs).
  void OnCall(std::string_view program, ArgMatcher match, AnswerFunc answer);
  // The answer for commands that no rule matches.
  void SetUnknownAnswer(AnswerFunc answer);
  // A rule for detached starts of a tool; a start that no such rule matches fails as the start
  // of a missing program does (error 2).
  void OnStart(std::string_view program, ArgMatcher match, StartFunc start);
  void ClearRules();

  // Every command run so far, in order, as it was asked.
  std::vector<Command> Calls() const;
  // The calls of one tool (by ToolName).
  std::vector<Command> CallsOf(std::string_view program) const;
  void ClearCalls();
  // Every detached start so far, in order (they are not among Calls).
  std::vector<Command> Starts() const;

  CommandResult Run(const Context& ctx, const Command& cmd) override;
  Result<std::uint32_t> Start(const Command& cmd) override;

 private:
  struct Rule {
    std::string tool;
    ArgMatcher match;
    AnswerFunc answer;
  };
  struct StartRule {
    std::string tool;
    ArgMatcher match;
    StartFunc start;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<StartRule> start_rules_;
  AnswerFunc unknown_;
  std::vector<Command> calls_;
  std::vector<Command> starts_;
};

// Rules that answer "sc query NAME" and apply "sc failure NAME reset= S actions= ..." from the
// simulated service control manager (services.h); the process-wide runner starts with them.
void AddServiceToolRules(SimulatedRunner& runner);

// The simulated system tools (schtasks, netsh advfirewall, icacls, taskkill, sc) with their
// state under the platform root, every call logged to ROOT/.kernel/tools.log (toolsim.cpp).
// Detached, PowerShell runs the folder clean-up script of an uninstall ("$d = '<folder>'" and
// up to 90 tries, 2 s apart, to remove it) as a shell process of its own group; a try removes
// nothing while a file under the folder is held open (filemove.h).
void AddSystemToolRules(SimulatedRunner& runner);
// The simulated PowerShell scripts of the companion package: the Start-menu listing and the
// open-file dialog (pssim.cpp); part of the system tool rules.
void AddShellScriptRules(SimulatedRunner& runner);
// A task name that stays one file name.
bool IsPlainNameForTask(std::string_view name);

// The answer of Windows' command interpreter for a program it cannot find.
CommandAnswer NotRecognizedAnswer(std::string_view program);

}  // namespace qel::platform
