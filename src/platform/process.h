// Child processes (CreateProcess) and anonymous pipes (CreatePipe).
//
// A program starts with an argument list (no shell), an environment, a working folder and each of
// its standard streams inherited, piped, a file or null. "End with the owner" stands in for a job
// object that kills its processes when its owner ends: on Linux the child gets its own process
// group and the parent-death signal SIGKILL, and KillGroup ends the group. Unlike a job, the
// parent-death signal reaches the child alone; its own children end with it only through
// KillGroup (or when they were started with end_with_owner themselves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/env.h"
#include "platform/sessions.h"

namespace qel::platform {

using ProcessId = std::uint32_t;

// The reading end of a pipe. Close may be called from any thread and wakes a blocked Read, which
// then fails with ErrClosed; a Read pending at or started after the deadline fails with
// ErrDeadlineExceeded and the pipe stays usable. One Read at a time.
class PipeReader : public Reader {
 public:
  virtual Error Close() = 0;
  // kNoDeadline (the zero time point) clears it.
  virtual Error SetReadDeadline(TimePoint t) = 0;
};

// The writing end of a pipe, with the same rules; writing after the reader has gone fails
// ("write pipe: broken pipe") and never raises a signal.
class PipeWriter : public Writer {
 public:
  virtual Error Close() = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

using PipeReaderPtr = std::shared_ptr<PipeReader>;
using PipeWriterPtr = std::shared_ptr<PipeWriter>;

// A new anonymous pipe: what is written to the writer is read from the reader.
Result<std::pair<PipeReaderPtr, PipeWriterPtr>> MakePipe();

// Where a standard stream of the child goes.
struct Stdio {
  enum class Kind {
    kInherit,   // the parent's own stream
    kPipe,      // a pipe whose other end the parent gets (Process::Stdin/Stdout/Stderr)
    kNull,      // the null device
    kFile,      // a file: read for input; created or truncated (or appended to) for output
    kToStdout,  // standard error only: the same place as standard output
  };
  Kind kind = Kind::kInherit;
  std::filesystem::path file;
  bool append = false;

  static Stdio Inherit() { return {}; }
  static Stdio Pipe() { return {Kind::kPipe}; }
  static Stdio Null() { return {Kind::kNull}; }
  static Stdio File(std::filesystem::path path, bool append = false) {
    return {Kind::kFile, std::move(path), append};
  }
  static Stdio ToStdout() { return {Kind::kToStdout}; }
};

struct ProcessOptions {
  // A path, or a bare name looked up in this process's PATH.
  std::string program;
  // The arguments after the program name, each passed as it is.
  std::vector<std::string> args;
  // With inherit_env the child gets this process's environment with env added (replacing
  // variables of the same name); without it, exactly env.
  bool inherit_env = true;
  EnvList env;
  // The working folder; empty: this process's.
  std::filesystem::path dir;
  // Start without a window (a no-op on Linux).
  bool hidden = false;
  // The child ends when this process ends, and KillGroup ends the processes it started.
  bool end_with_owner = false;
  // Start in a process group of its own (CREATE_NEW_PROCESS_GROUP outside the owner's job): a
  // KillGroup of the starting process's group does not reach it. Implied by end_with_owner.
  bool new_group = false;
  Stdio std_in, std_out, std_err;
  // Start in a Windows session under a token (CreateProcessAsUser): the child runs as the
  // token's user in the token's session, on desktop ("winsta0\default" when empty), with the
  // environment block of env_token's user (nullopt: this process's environment). Linux: the
  // session must be in the session table (sessions.h) in the active, connected or disconnected
  // state, else error 7022; the desktop must be WinSta0's "Default" or "Winlogon", else error
  // 2. The child's environment records its session, account and desktop (kSessionVar,
  // kAccountVar, kDesktopVar), DISPLAY is the session's X display, and env_token sets USERNAME
  // and USER to that token's account name.
  std::optional<Token> token;
  std::string desktop;
  std::optional<Token> env_token;
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // the exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
  // nil on success, else an error with String() as its text.
  Error Err() const;
};

// Process is a started child. Destroying it neither waits nor kills; an unwaited child is reaped
// in the background when it ends.
class Process {
 public:
  virtual ~Process() = default;
  virtual ProcessId Pid() const = 0;
  // Blocks until the process ends. Later calls return the same status.
  virtual Result<ExitStatus> Wait() = 0;
  // As Wait; fails with the context's error when ctx ends first (the process goes on).
  virtual Result<ExitStatus> Wait(const Context& ctx) = 0;
  // As Wait; fails with ErrWaitTimeout when d passes first.
  virtual Result<ExitStatus> WaitFor(Duration d) = 0;
  // The status when the process has ended, without blocking.
  virtual std::optional<ExitStatus> Exited() = 0;
  // Ends the process at once (TerminateProcess); ErrProcessDone once it has been waited for.
  virtual Error Kill() = 0;
  // Ends the process and every process of its group (the job); the same as Kill unless it was
  // started with end_with_owner.
  virtual Error KillGroup() = 0;
  // The parent's ends of piped streams; nullptr for streams that are not piped.
  virtual PipeWriterPtr Stdin() const = 0;
  virtual PipeReaderPtr Stdout() const = 0;
  virtual PipeReaderPtr Stderr() const = 0;
};

using ProcessPtr = std::unique_ptr<Process>;

// Starts a program. Failures read "start <program>: <cause>".
Result<ProcessPtr> StartProcess(const ProcessOptions& opts);

ProcessId CurrentProcessId();

// Waits up to limit for another process to end (OpenProcess for waiting, WaitForSingleObject):
// nil once it has ended, ErrWaitTimeout when limit passes first, and the system's error 87 when
// no process of that id can be opened (it has ended and gone).
Error WaitProcessByID(ProcessId pid, Duration limit);

// Ends another process by its id (OpenProcess for termination and TerminateProcess); the exit
// code is what Windows would report (Linux: the process ends by SIGKILL).
Error TerminateProcessByID(ProcessId pid, std::uint32_t exit_code);

// One argument of a Windows command line, as CommandLineToArgvW reads it back: empty gives "";
// a text without blank, tab, newline and double quote stays as it is; any other is wrapped in
// double quotes, each double quote inside escaped with a backslash, and the backslashes right
// before a double quote or the closing quote doubled.
std::string QuoteArg(std::string_view arg);
// The command line of a program and its arguments: QuoteArg of each, joined with single spaces.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);
// A Windows command line split into its program and arguments as CommandLineToArgvW reads it
// (the inverse of BuildCommandLine).
std::vector<std::string> SplitCommandLine(std::string_view line);
// The full path of this process's program file.
Result<std::filesystem::path> ExecutablePath();

extern const Error& ErrNotFound;     // "executable file not found in $PATH"
extern const Error& ErrWaitTimeout;  // "wait timed out" (IsTimeout is true)
extern const Error& ErrProcessDone;  // "process already finished"

}  // namespace qel::platform
