#include "platform/commands.h"

#include <algorithm>
#include <thread>

#include "platform/process.h"
#include "platform/sessions.h"
#include "platform/sysutil.h"

namespace qel::platform {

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
