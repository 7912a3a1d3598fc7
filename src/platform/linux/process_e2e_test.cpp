#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/commands.h"
#include "platform/e2e_testutil.h"
#include "platform/elevation.h"
#include "platform/knownfolders.h"
#include "platform/sessions.h"
#include "platform/sim/simrunner.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadLine;
using testing::ReadToEnd;

ProcessPtr MustStart(ProcessOptions opts) {
  auto p = StartProcess(opts);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

ProcessOptions Opts(std::string program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.std_in = Stdio::Null();
  o.std_out = Stdio::Pipe();
  return o;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  ~ProcessTest() override { fs::remove_all(dir_); }
  fs::path dir_ = testing::MakeTempDir();
};

TEST_F(ProcessTest, PipesToAndFromTheChild) {
  ProcessOptions o = Opts("cat", {});
  o.std_in = Stdio::Pipe();
  o.std_err = Stdio::Pipe();
  ProcessPtr p = MustStart(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Stdin() && p->Stdout() && p->Stderr());
  std::string big(300000, 'q');  // larger than a pipe buffer, so both sides must stream
  std::jthread writer([in = p->Stdin(), &big] {
    EXPECT_FALSE(WriteString(*in, big));
    (void)in->Close();
  });
  EXPECT_EQ(ReadToEnd(p->Stdout()), big);
  EXPECT_EQ(ReadToEnd(p->Stderr()), "");
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(p->Wait()->code, 0) << "Wait again gives the same status";
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUntouched) {
  std::vector<std::string> args = {"%s|\n", "two words", "$HOME", "a;b && c", "'q'", "\"dq\"", ""};
  ProcessPtr p = MustStart(Opts("printf", args));
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadToEnd(p->Stdout()), "two words|\n$HOME|\na;b && c|\n'q'|\n\"dq\"|\n|\n");
  EXPECT_TRUE(p->Wait()->Success());
}

TEST_F(ProcessTest, ExitCodes) {
  ProcessPtr p = MustStart(Opts("sh", {"-c", "exit 7"}));
  ASSERT_TRUE(p);
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(st->Err().Message(), "exit status 7");
  EXPECT_TRUE(Is(p->Kill(), ErrProcessDone));
}

TEST_F(ProcessTest, EnvironmentInheritedAddedOrReplaced) {
  setenv("QEL_E2E_INHERITED", "yes", 1);
  setenv("QEL_E2E_OVERRIDDEN", "old", 1);
  ProcessOptions o = Opts("env", {});
  o.env = {{"QEL_E2E_ADDED", "1"}, {"QEL_E2E_OVERRIDDEN", "new"}};
  ProcessPtr p = MustStart(o);
  ASSERT_TRUE(p);
  std::string out = ReadToEnd(p->Stdout());
  (void)p->Wait();
  EXPECT_NE(out.find("QEL_E2E_INHERITED=yes\n"), std::string::npos);
  EXPECT_NE(out.find("QEL_E2E_ADDED=1\n"), std::string::npos);
  EXPECT_NE(out.find("QEL_E2E_OVERRIDDEN=new\n"), std::string::npos);
  EXPECT_EQ(out.find("QEL_E2E_OVERRIDDEN=old"), std::string::npos);
  EXPECT_EQ(out.find("LOCALAPPDATA="), std::string::npos) << "no simulated variables";

  o.inherit_env = false;
  o.env = {{"A", "1"}, {"B", "two words"}};
  p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadToEnd(p->Stdout()), "A=1\nB=two words\n");
  (void)p->Wait();
  unsetenv("QEL_E2E_INHERITED");
  unsetenv("QEL_E2E_OVERRIDDEN");
}

TEST_F(ProcessTest, WorkingFolderFilesAndNull) {
  ProcessOptions o = Opts("sh", {"-c", "pwd; echo err >&2"});
  o.dir = dir_;
  o.std_out = Stdio::File(dir_ / "out.txt");
  o.std_err = Stdio::Null();
  ASSERT_TRUE(MustStart(o)->Wait()->Success());
  o.std_out = Stdio::File(dir_ / "out.txt", /*append=*/true);
  ASSERT_TRUE(MustStart(o)->Wait()->Success());
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), dir_.string() + "\n" + dir_.string() + "\n");

  std::ofstream(dir_ / "in.txt") << "from a file";
  ProcessOptions c = Opts("cat", {});
  c.std_in = Stdio::File(dir_ / "in.txt");
  ProcessPtr p = MustStart(c);
  EXPECT_EQ(ReadToEnd(p->Stdout()), "from a file");
  (void)p->Wait();

  ProcessOptions both = Opts("sh", {"-c", "echo a; echo b >&2; echo c"});
  both.std_err = Stdio::ToStdout();
  p = MustStart(both);
  EXPECT_EQ(ReadToEnd(p->Stdout()), "a\nb\nc\n");
  EXPECT_EQ(p->Stderr(), nullptr);
  (void)p->Wait();
}

TEST_F(ProcessTest, StartErrorsNameTheProgram) {
  auto missing = StartProcess(Opts("no-such-program-qel", {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(),
            "start no-such-program-qel: executable file not found in $PATH");

  ProcessOptions bad_dir = Opts("true", {});
  bad_dir.dir = dir_ / "absent";
  auto r = StartProcess(bad_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "start true: chdir " + (dir_ / "absent").string() + ": no such file or directory");

  fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  r = StartProcess(Opts(plain.string(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start " + plain.string() + ": permission denied");

  r = StartProcess(Opts((dir_ / "nothing").string(), {}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos);

  ProcessOptions bad_file = Opts("true", {});
  bad_file.std_in = Stdio::File(dir_ / "no-input");
  r = StartProcess(bad_file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("start true: open"), std::string::npos);
}

TEST_F(ProcessTest, WaitLimitsAndKill) {
  ProcessPtr p = MustStart(Opts("sleep", {"30"}));
  ASSERT_TRUE(p);
  auto timed = p->WaitFor(std::chrono::milliseconds(10));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(IsTimeout(timed.error()));
  EXPECT_FALSE(p->Exited());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto waited = p->Wait(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled));
  EXPECT_FALSE(p->Exited()) << "the context ends the wait, not the process";

  ASSERT_FALSE(p->Kill());
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().Message();
  auto again = p->Wait(ctx);  // ended context, ended process: the status wins
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->signal, 9);
  EXPECT_EQ(st->signal, 9);
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE(p->Exited());
  EXPECT_TRUE(Is(p->Kill(), ErrProcessDone));
}

TEST_F(ProcessTest, KillGroupEndsTheProcessesTheChildStarted) {
  ProcessOptions o = Opts("sh", {"-c", "sleep 30 & echo $!; wait"});
  o.end_with_owner = true;
  ProcessPtr p = MustStart(o);
  ASSERT_TRUE(p);
  pid_t grandchild = std::stoi(ReadLine(p->Stdout()));
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(p->KillGroup());
  EXPECT_EQ(p->Wait()->signal, 9);
  EXPECT_TRUE(testing::WaitEnded(grandchild));
}

TEST_F(ProcessTest, ChildEndsWithItsOwner) {
  ProcessOptions o = Opts(testing::ChildProgram().string(), {"spawn-sleeper"});
  o.std_in = Stdio::Pipe();
  ProcessPtr owner = MustStart(o);
  ASSERT_TRUE(owner);
  std::string line = ReadLine(owner->Stdout());
  ASSERT_FALSE(line.empty());
  ASSERT_NE(line.rfind("error", 0), 0u) << line;
  pid_t sleeper = std::stoi(line);
  ASSERT_TRUE(testing::Running(sleeper));
  ASSERT_FALSE(owner->Kill());  // the owner dies without cleaning up
  (void)owner->Wait();
  EXPECT_TRUE(testing::WaitEnded(sleeper));
}

// The simulated taskkill ends the processes of an image started under this platform root, and
// none of another root or another image; its answers are the tool's.
TEST_F(ProcessTest, TaskkillEndsTheImageOnlyUnderThisRoot) {
  testing::TempRoot root;
  fs::create_directories(dir_ / "mine");
  fs::create_directories(dir_ / "foreign");
  for (const char* f : {"mine/qel-agent2.exe", "mine/qel-updater.exe", "foreign/qel-agent2.exe"}) {
    fs::copy_file(testing::ChildProgram(), dir_ / f);
  }
  // Each copy starts a child of its own and waits for the end of its input.
  auto start = [&](const fs::path& exe, EnvList env) -> std::pair<ProcessPtr, pid_t> {
    ProcessOptions o = Opts(exe.string(), {"spawn-sleeper"});
    o.std_in = Stdio::Pipe();
    o.env = std::move(env);
    ProcessPtr p = MustStart(o);
    if (!p) return {nullptr, 0};
    std::string line = ReadLine(p->Stdout());
    EXPECT_NE(line.rfind("error", 0), 0u) << line;
    return {std::move(p), static_cast<pid_t>(std::atoi(line.c_str()))};
  };
  auto [agent, agent_child] = start(dir_ / "mine/qel-agent2.exe", {});
  auto [updater, updater_child] = start(dir_ / "mine/qel-updater.exe", {});
  auto [foreign, foreign_child] = start(dir_ / "foreign/qel-agent2.exe",
                                        {{"QEL_PLATFORM_ROOT", (dir_ / "other-root").string()}});
  ASSERT_TRUE(agent && updater && foreign);
  SimulatedRunner r;
  AddSystemToolRules(r);
  auto taskkill = [&](std::vector<std::string> args) {
    return r.Run(Context(), Command{.program = "taskkill.exe", .args = std::move(args)});
  };
  const std::string a = std::to_string(agent->Pid()), u = std::to_string(updater->Pid());

  // The image matches without regard to case; the agent's own child is no process of that image.
  auto killed = taskkill({"/F", "/IM", "QEL-Agent2.exe"});
  EXPECT_EQ(killed.exit_code, 0) << killed.output;
  EXPECT_EQ(killed.stdout_text,
            "SUCCESS: The process \"qel-agent2.exe\" with PID " + a + " has been terminated.\r\n");
  auto st = agent->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);

  auto again = taskkill({"/F", "/IM", "qel-agent2.exe"});
  EXPECT_EQ(again.exit_code, 128);
  EXPECT_EQ(again.stderr_text, "ERROR: The process \"qel-agent2.exe\" not found.\r\n");
  EXPECT_EQ(again.stdout_text, "");

  // With /T the process's descendants go first, each named with its parent.
  auto tree = taskkill({"/IM", "qel-updater.exe", "/F", "/T"});
  EXPECT_EQ(tree.exit_code, 0) << tree.output;
  EXPECT_EQ(tree.stdout_text, "SUCCESS: The process with PID " + std::to_string(updater_child) +
                                  " (child process of PID " + u +
                                  ") has been terminated.\r\nSUCCESS: The process with PID " + u +
                                  " (child process of PID " + std::to_string(getpid()) +
                                  ") has been terminated.\r\n");
  EXPECT_TRUE(updater->WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(testing::WaitEnded(updater_child));

  // The same image under another root, and the processes it started, are left running.
  EXPECT_TRUE(testing::Running(static_cast<pid_t>(foreign->Pid())));
  EXPECT_TRUE(testing::Running(foreign_child));
  EXPECT_EQ(taskkill({"/F", "/IM", "qel-agent2.exe"}).exit_code, 128);
  EXPECT_EQ(taskkill({"/F"}).exit_code, 1);
  (void)foreign->Stdin()->Close();
  EXPECT_TRUE(foreign->WaitFor(std::chrono::seconds(5)));
}

TEST_F(ProcessTest, AnUnwaitedChildIsReaped) {
  pid_t pid;
  {
    ProcessPtr p = MustStart(Opts("true", {}));
    ASSERT_TRUE(p);
    pid = static_cast<pid_t>(p->Pid());
  }
  EXPECT_TRUE(testing::WaitReaped(pid)) << "process " << pid << " stayed a zombie";
}

TEST_F(ProcessTest, ManyThreadsStartAtOnce) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ProcessPtr p = MustStart(Opts("sh", {"-c", "echo $0", std::to_string(i)}));
      if (p && ReadToEnd(p->Stdout()) == std::to_string(i) + "\n" && p->Wait()->Success()) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(ProcessTest, NewGroupLeavesTheStartersGroup) {
  ProcessOptions own = Opts("sleep", {"30"});
  own.new_group = true;
  ProcessPtr p = MustStart(own);
  ASSERT_TRUE(p);
  EXPECT_EQ(getpgid(static_cast<pid_t>(p->Pid())), static_cast<pid_t>(p->Pid()));
  ProcessPtr q = MustStart(Opts("sleep", {"30"}));
  ASSERT_TRUE(q);
  EXPECT_EQ(getpgid(static_cast<pid_t>(q->Pid())), getpgrp());
  (void)p->Kill();
  (void)q->Kill();
  (void)p->Wait();
  (void)q->Wait();
}

TEST_F(ProcessTest, WaitProcessByIDOfAnotherProcess) {
  ProcessPtr p = MustStart(Opts("sleep", {"30"}));
  ASSERT_TRUE(p);
  Error e = WaitProcessByID(p->Pid(), std::chrono::milliseconds(20));
  EXPECT_TRUE(IsTimeout(e)) << e.Message();
  std::jthread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)p->Kill();
  });
  EXPECT_FALSE(WaitProcessByID(p->Pid(), std::chrono::seconds(10)));
  killer.join();
  (void)p->Wait();
  // Ended and gone: it cannot be opened.
  EXPECT_EQ(SystemErrorCode(WaitProcessByID(p->Pid(), std::chrono::seconds(1))), 87u);
  EXPECT_EQ(SystemErrorCode(WaitProcessByID(0, std::chrono::seconds(1))), 87u);
}

TEST_F(ProcessTest, ManagementServiceCreateStartsTheCommandLineOutsideTheJob) {
  testing::TempRoot root;
  auto runner = std::make_shared<SimulatedRunner>();
  AddSystemToolRules(*runner);
  fs::path out = dir_ / "it's started";
  std::string line =
      BuildCommandLine("sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", out.string()});
  std::string lit;
  for (char c : line) lit += c == '\'' ? std::string("''") : std::string(1, c);
  CommandResult r = runner->Run(
      Context::Background(),
      {.program = "powershell.exe",
       .args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
                "@{CommandLine='" +
                    lit + "'} | Out-Null"}});
  ASSERT_TRUE(r.ok()) << r.output;
  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); i++) {
    pid = ReadFile(out);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  pid_t child = std::stoi(pid);
  // Its own process group: the starter's group kill does not reach it.
  EXPECT_EQ(getpgid(child), child);
  EXPECT_NE(getpgrp(), child);
  EXPECT_FALSE(TerminateProcessByID(static_cast<ProcessId>(child), 1));
  // A lone quote in the literal is PowerShell's parse error; nothing starts.
  CommandResult bad =
      runner->Run(Context::Background(),
                  {.program = "powershell",
                   .args = {"-Command",
                            "Invoke-CimMethod -ClassName Win32_Process -MethodName Create "
                            "-Arguments @{CommandLine='a'b'} | Out-Null"}});
  EXPECT_EQ(bad.exit_code, 1);
}

TEST_F(ProcessTest, StartProcessRunAsStartsTheProgramElevatedUnlessThePromptIsDeclined) {
  testing::TempRoot root;
  auto runner = std::make_shared<SimulatedRunner>();
  AddSystemToolRules(*runner);
  fs::path folder = dir_ / "it's here";
  fs::create_directories(folder);
  fs::path program = folder / "engine.sh";
  fs::path out = dir_ / "ran";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\necho \"$QEL_ELEVATED_START\" > '" << out.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  std::string lit;
  for (char c : program.string()) lit += c == '\'' ? std::string("''") : std::string(1, c);
  auto run = [&](std::string literal) {
    return runner->Run(Context::Background(), {.program = "powershell",
                                               .args = {"-NoProfile", "-Command",
                                                        "Start-Process -FilePath '" + literal +
                                                            "' -Verb RunAs -WindowStyle Hidden"}});
  };
  fs::path elevation = PlatformRoot() / "Windows" / "Elevation";
  fs::create_directories(elevation);
  { std::ofstream(elevation / "prompt") << "no"; }
  CommandResult declined = run(lit);
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_NE(declined.stderr_text.find("canceled by the user"), std::string::npos);
  { std::ofstream(elevation / "prompt") << "yes"; }
  CommandResult started = run(lit);
  ASSERT_TRUE(started.ok()) << started.output;
  std::string id;
  for (int i = 0; i < 500 && id.empty(); i++) {
    id = ReadFile(out);
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(id.empty()) << "the program did not run with an elevation record";
  EXPECT_NE(ReadFile(elevation / "starts.log").find(program.string() + "\t\n"), std::string::npos);
  EXPECT_EQ(run((dir_ / "missing.exe").string()).exit_code, 1);
  // A lone quote ends the literal early: a parse error, nothing is asked.
  EXPECT_EQ(run("a'b").exit_code, 1);
}

}  // namespace
}  // namespace qel::platform
