// Running system tools (netsh, schtasks, icacls, sc, taskkill, powershell, wscript, ...) with an
// argument list, waiting for them and collecting their output.
//
// Callers take a CommandRunner (or use the process-wide default) so tests can see exactly what
// was run. Linux has none of the Windows tools: the default runner there is a SimulatedRunner
// (platform/sim/simrunner.h) that records every call and answers from a table that tests and
// setup code fill. The ProcessRunner runs real programs, for the tools that do exist on Linux.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qel::platform {

struct Command {
  // The tool as the caller names it: "netsh", "icacls.exe" or a full path.
  std::string program;
  // Each element is one argument, passed as it is (no shell, no splitting).
  std::vector<std::string> args;
  // The working folder; empty: the caller's.
  std::filesystem::path dir;
  // Run without a window.
  bool hidden = true;
  // false: started and left running (CreateProcess without a wait); the result then only says
  // whether it started (exit code 0 and no output when it did).
  bool wait = true;
};

struct CommandResult {
  // The tool's exit code; -1 when it did not run to its end (not started, killed, cancelled).
  int exit_code = -1;
  // Standard output and standard error together, in the order they came.
  std::string output;
  std::string stdout_text;
  std::string stderr_text;
  // nil when the tool exited with code 0; else "exit status N", the start error, or the
  // context's error when ctx ended first (the tool is then ended).
  Error err;
  bool ok() const { return !err; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command and waits for it; ctx bounds the wait.
  virtual CommandResult Run(const Context& ctx, const Command& cmd) = 0;
  // Starts the command detached and does not wait (CreateProcess with DETACHED_PROCESS and
  // CREATE_NEW_PROCESS_GROUP, breaking away from the caller's job): it runs in a process group
  // of its own, without the caller's standard handles, and outlives the caller. Its process id.
  virtual Result<std::uint32_t> Start(const Command& cmd) = 0;
};

using CommandRunnerPtr = std::shared_ptr<CommandRunner>;

// The process-wide runner (on Linux a SimulatedRunner with the system tool rules until replaced).
CommandRunnerPtr DefaultCommandRunner();
// Replaces the process-wide runner and returns the previous one.
CommandRunnerPtr SetDefaultCommandRunner(CommandRunnerPtr runner);
// Runs cmd on the process-wide runner.
CommandResult RunCommand(const Context& ctx, const Command& cmd);
// Starts cmd detached on the process-wide runner.
Result<std::uint32_t> StartCommand(const Command& cmd);

// Puts a runner in place for the life of a scope (a test), then restores the previous one.
class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(CommandRunnerPtr runner)
      : previous_(SetDefaultCommandRunner(std::move(runner))) {}
  ~ScopedCommandRunner() { SetDefaultCommandRunner(std::move(previous_)); }
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  CommandRunnerPtr previous_;
};

// The name a tool is known by: the last path element, lower case, without ".exe"
// ("C:\Windows\System32\NETSH.EXE" -> "netsh").
std::string ToolName(std::string_view program);

// ProcessRunner runs each command as a real child process (process.h); a context that ends
// first kills the tool and every process it started.
class ProcessRunner final : public CommandRunner {
 public:
  CommandResult Run(const Context& ctx, const Command& cmd) override;
  Result<std::uint32_t> Start(const Command& cmd) override;
};

}  // namespace qel::platform
