#include "platform/commands.h"

#include <algorithm>
#include <thread>

#include "platform/process.h"
#include "platform/sessions.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace {

std::mutex& DefaultMutex() {
  static std::mutex mu;
  return mu;
}

CommandRunnerPtr& DefaultSlot() {
  static CommandRunnerPtr* slot = [] {
    auto r = std::make_shared<SimulatedRunner>();
    AddSystemToolRules(*r);
    return new CommandRunnerPtr(r);
  }();
  return *slot;
}

}  // namespace

CommandRunnerPtr DefaultCommandRunner() {
  std::lock_guard lk(DefaultMutex());
  return DefaultSlot();
}

CommandRunnerPtr SetDefaultCommandRunner(CommandRunnerPtr runner) {
  if (!runner) runner = std::make_shared<SimulatedRunner>();
  std::lock_guard lk(DefaultMutex());
  return std::exchange(DefaultSlot(), std::move(runner));
}

CommandResult RunCommand(const Context& ctx, const Command& cmd) {
  return DefaultCommandRunner()->Run(ctx, cmd);
}

Result<std::uint32_t> StartCommand(const Command& cmd) {
  return DefaultCommandRunner()->Start(cmd);
}

std::string ToolName(std::string_view program) {
  auto slash = program.find_last_of("\\/");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string name = detail::ToLowerAscii(program);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

ArgMatcher AnyArgs() {
  return [](const std::vector<std::string>&) { return true; };
}

ArgMatcher ArgsEqual(std::vector<std::string> args) {
  return [args = std::move(args)](const std::vector<std::string>& got) { return got == args; };
}

ArgMatcher ArgsStartWith(std::vector<std::string> prefix) {
  return [prefix = std::move(prefix)](const std::vector<std::string>& got) {
    return got.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), got.begin());
  };
}

CommandAnswer NotRecognizedAnswer(std::string_view program) {
  CommandAnswer a;
  a.exit_code = 1;
  a.stderr_text = "'" + std::string(program) +
                  "' is not recognized as an internal or external command,\r\n"
                  "operable program or batch file.\r\n";
  return a;
}

SimulatedRunner::SimulatedRunner()
    : unknown_(
          [](const Context&, const Command& cmd) { return NotRecognizedAnswer(cmd.program); }) {}

void SimulatedRunner::On(std::string_view program, ArgMatcher match, CommandAnswer answer) {
  OnCall(program, std::move(match),
         [answer = std::move(answer)](const Context&, const Command&) { return answer; });
}

void SimulatedRunner::On(std::string_view program, std::vector<std::string> exact_args,
                         CommandAnswer answer) {
  On(program, ArgsEqual(std::move(exact_args)), std::move(answer));
}

void SimulatedRunner::OnCall(std::string_view program, ArgMatcher match, AnswerFunc answer) {
  std::lock_guard lk(mu_);
  rules_.push_back({ToolName(program), std::move(match), std::move(answer)});
}

void SimulatedRunner::SetUnknownAnswer(AnswerFunc answer) {
  std::lock_guard lk(mu_);
  unknown_ = std::move(answer);
}

void SimulatedRunner::ClearRules() {
  std::lock_guard lk(mu_);
  rules_.clear();
  start_rules_.clear();
}

std::vector<Command> SimulatedRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Command> SimulatedRunner::CallsOf(std::string_view program) const {
  std::string tool = ToolName(program);
  std::lock_guard lk(mu_);
  std::vector<Command> out;
  for (const Command& c : calls_) {
    if (ToolName(c.program) == tool) out.push_back(c);
  }
  return out;
}

void SimulatedRunner::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
  starts_.clear();
}

CommandResult SimulatedRunner::Run(const Context& ctx, const Command& cmd) {
  CommandResult res;
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  AnswerFunc answer;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(cmd);
    const std::string tool = ToolName(cmd.program);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->tool == tool && it->match(cmd.args)) {
        answer = it->answer;
        break;
      }
    }
    if (!answer) answer = unknown_;
  }
  // The answer runs outside the lock: it may run commands itself or wait.
  CommandAnswer a = answer(ctx, cmd);
  if (a.start_error) {
    res.err = Wrapf(a.start_error, "start {}", cmd.program);
    return res;
  }
  res.stdout_text = std::move(a.stdout_text);
  res.stderr_text = std::move(a.stderr_text);
  res.output = res.stdout_text + res.stderr_text;
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  res.exit_code = a.exit_code;
  res.err = ExitStatus{a.exit_code, 0}.Err();
  return res;
}

Result<std::uint32_t> SimulatedRunner::Start(const Command& cmd) {
  StartFunc start;
  {
    std::lock_guard lk(mu_);
    starts_.push_back(cmd);
    const std::string tool = ToolName(cmd.program);
    for (auto it = start_rules_.rbegin(); it != start_rules_.rend(); ++it) {
      if (it->tool == tool && it->match(cmd.args)) {
        start = it->start;
        break;
      }
    }
  }
  if (!start) return Unexpected(Wrapf(SystemError(2), "start {}", cmd.program));
  return start(cmd);
}

void SimulatedRunner::OnStart(std::string_view program, ArgMatcher match, StartFunc start) {
  std::lock_guard lk(mu_);
  start_rules_.push_back({ToolName(program), std::move(match), std::move(start)});
}

std::vector<Command> SimulatedRunner::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

Result<std::uint32_t> ProcessRunner::Start(const Command& cmd) {
  ProcessOptions opts;
  opts.program = cmd.program;
  opts.args = cmd.args;
  opts.dir = cmd.dir;
  opts.hidden = cmd.hidden;
  opts.new_group = true;
  opts.std_in = opts.std_out = opts.std_err = Stdio::Null();
  auto started = StartProcess(opts);
  if (!started) return Unexpected(started.error());
  // Not waited for: the child is reaped in the background when it ends.
  return (*started)->Pid();
}

CommandResult ProcessRunner::Run(const Context& ctx, const Command& cmd) {
  CommandResult res;
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  ProcessOptions opts;
  opts.program = cmd.program;
  opts.args = cmd.args;
  opts.dir = cmd.dir;
  opts.hidden = cmd.hidden;
  if (!cmd.wait) {
    // Left running on its own: it outlives this process.
    opts.std_in = Stdio::Null();
    opts.std_out = Stdio::Null();
    opts.std_err = Stdio::Null();
    auto started = StartProcess(opts);
    if (!started) {
      res.err = started.error();
      return res;
    }
    res.exit_code = 0;
    return res;
  }
  opts.end_with_owner = true;
  opts.std_in = Stdio::Null();
  opts.std_out = Stdio::Pipe();
  opts.std_err = Stdio::Pipe();
  auto started = StartProcess(opts);
  if (!started) {
    res.err = started.error();
    return res;
  }
  std::shared_ptr<Process> proc = std::move(*started);

  std::mutex mu;
  auto collect = [&](PipeReaderPtr r, std::string* own) {
    std::uint8_t buf[8192];
    for (;;) {
      auto n = r->Read(buf);
      if (!n) return;
      std::lock_guard lk(mu);
      own->append(reinterpret_cast<const char*>(buf), *n);
      res.output.append(reinterpret_cast<const char*>(buf), *n);
    }
  };
  std::jthread out_reader(collect, proc->Stdout(), &res.stdout_text);
  std::jthread err_reader(collect, proc->Stderr(), &res.stderr_text);
  auto unregister = AfterFunc(ctx, [proc] {
    (void)proc->KillGroup();
    (void)proc->Stdout()->Close();
    (void)proc->Stderr()->Close();
  });
  auto status = proc->Wait();
  out_reader.join();
  err_reader.join();
  unregister();

  if (!status) {
    res.err = status.error();
    return res;
  }
  if (ctx.Done() && !status->Success()) {
    res.err = ctx.Err();
    return res;
  }
  res.exit_code = status->signal ? -1 : status->code;
  res.err = status->Err();
  return res;
}

}  // namespace qel::platform
