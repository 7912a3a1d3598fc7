// Simulated Windows tools of the process-wide runner, with their state under the platform root:
// schtasks (task definitions as files in %SystemRoot%\System32\Tasks), netsh advfirewall firewall
// (rules as files in .kernel/firewall, one per name), icacls (accepted for existing paths) and
// taskkill /IM (ends the processes of that image that run under the same platform root, as the
// same user, and with /T their descendants under that root; a process started under another root
// or by another user is never touched) and PowerShell's process creation through the management
// service (Invoke-CimMethod Win32_Process Create: the command line is started in a process group of
// its own, outside the caller's job, without waiting; it inherits this process's environment, where
// WMI would give the system's), and its elevated start (Start-Process -Verb RunAs, through the
// simulated elevation prompt of elevation.h). Every call is also appended to .kernel/tools.log as
// one JSON array (the program, then each argument), so tests of whole programs can read exactly
// what was run.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "platform/commands.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/sim/simrunner.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

fs::path kernelDir() {
  return PlatformRoot() / ".kernel";
}

void logCall(const Command& c) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  nlohmann::json line = nlohmann::json::array({c.program});
  for (const auto& a : c.args) line.push_back(a);
  (void)MakeDirs(kernelDir(), 0755);
  std::ofstream(kernelDir() / "tools.log", std::ios::app | std::ios::binary) << line.dump() << "\n";
}

std::string argAfter(const std::vector<std::string>& a, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (detail::EqualFoldAscii(a[i], flag)) return a[i + 1];
  }
  return {};
}

bool hasFlag(const std::vector<std::string>& a, std::string_view flag) {
  for (const auto& x : a) {
    if (detail::EqualFoldAscii(x, flag)) return true;
  }
  return false;
}

CommandAnswer schtasks(const Command& c) {
  auto sys = KnownFolderPath(KnownFolder::kSystem);
  if (!sys) return {.exit_code = 1, .stderr_text = "ERROR: " + sys.error().Message() + "\r\n"};
  std::string name = argAfter(c.args, "/TN");
  if (name.empty() || !IsPlainNameForTask(name)) {
    return {.exit_code = 1, .stderr_text = "ERROR: Invalid syntax.\r\n"};
  }
  fs::path def = *sys / "Tasks" / name;
  std::error_code ec;
  bool exists = fs::exists(def, ec);
  if (hasFlag(c.args, "/Create")) {
    if (exists && !hasFlag(c.args, "/F")) {
      return {.exit_code = 1,
              .stderr_text = "ERROR: Cannot create a file when that file already exists.\r\n"};
    }
    nlohmann::json j{{"run", argAfter(c.args, "/TR")},
                     {"schedule", argAfter(c.args, "/SC")},
                     {"delay", argAfter(c.args, "/DELAY")},
                     {"user", argAfter(c.args, "/RU")},
                     {"level", argAfter(c.args, "/RL")}};
    (void)MakeDirs(def.parent_path(), 0755);
    if (Error e = WriteFileAtomic(def, j.dump(), 0644)) {
      return {.exit_code = 1, .stderr_text = "ERROR: " + e.Message() + "\r\n"};
    }
    return {.stdout_text =
                "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n"};
  }
  if (!exists) {
    return {.exit_code = 1, .stderr_text = "ERROR: The system cannot find the file specified.\r\n"};
  }
  if (hasFlag(c.args, "/Delete")) {
    fs::remove(def, ec);
    return {.stdout_text =
                "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n"};
  }
  if (hasFlag(c.args, "/End")) {
    return {.stdout_text =
                "SUCCESS: The scheduled task \"" + name + "\" was successfully terminated.\r\n"};
  }
  return {.exit_code = 1, .stderr_text = "ERROR: Invalid syntax.\r\n"};
}

// "advfirewall firewall add|delete|show rule name=N ...".
CommandAnswer netsh(const Command& c) {
  const auto& a = c.args;
  if (a.size() < 5 || a[0] != "advfirewall" || a[1] != "firewall" || a[3] != "rule") {
    return {
        .exit_code = 1,
        .stdout_text = "The following command was not found: " + (a.empty() ? "" : a[0]) + ".\r\n"};
  }
  std::string name;
  for (const auto& x : a) {
    if (x.rfind("name=", 0) == 0) name = x.substr(5);
  }
  fs::path dir = kernelDir() / "firewall";
  fs::path rule = dir / detail::EscapeObjectName(name);
  std::error_code ec;
  bool exists = fs::exists(rule, ec);
  const std::string none = "No rules match the specified criteria.\r\n";
  if (a[2] == "show") {
    if (!exists) return {.exit_code = 1, .stdout_text = none};
    auto text = ReadFileLimited(rule, 1 << 16);
    return {.stdout_text = text ? *text : std::string()};
  }
  if (a[2] == "delete") {
    if (!exists) return {.exit_code = 1, .stdout_text = none};
    fs::remove(rule, ec);
    return {.stdout_text = "\r\nDeleted 1 rule(s).\r\nOk.\r\n"};
  }
  if (a[2] == "add") {
    std::string text = "\r\nRule Name:                            " + name + "\r\n";
    for (std::size_t i = 4; i < a.size(); ++i) {
      if (a[i].rfind("name=", 0) == 0) continue;
      text += a[i] + "\r\n";
    }
    (void)MakeDirs(dir, 0755);
    if (Error e = WriteFileAtomic(rule, text, 0644))
      return {.exit_code = 1, .stdout_text = e.Message()};
    return {.stdout_text = "Ok.\r\n"};
  }
  return {.exit_code = 1, .stdout_text = "The following command was not found: " + a[2] + ".\r\n"};
}

CommandAnswer icacls(const Command& c) {
  std::error_code ec;
  if (c.args.empty() || !fs::exists(c.args[0], ec)) {
    return {
        .exit_code = 2,
        .stdout_text = (c.args.empty() ? std::string() : c.args[0]) +
                       ": The system cannot find the file specified.\r\nSuccessfully processed 0 "
                       "files; Failed processing 1 files\r\n"};
  }
  return {.stdout_text = "processed file: " + c.args[0] +
                         "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n"};
}

// ---- taskkill ----

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
std::optional<pid_t> parsePid(std::string_view s) {
  auto v = parseNumber<pid_t>(s);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// Empty when the process went meanwhile (a read of a gone process's file fails with ESRCH).
std::string readProcFile(pid_t pid, const char* name) {
  return ReadFileLimited("/proc/" + std::to_string(pid) + "/" + name, 4 << 20).value_or("");
}

// What taskkill needs to know of a running process; nullopt for one it may not look at: gone,
// a zombie, another user's, or one whose program or environment cannot be read.
struct procInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string image;  // the program's file name
  fs::path root;      // the platform root it was started under
};

std::optional<procInfo> inspect(pid_t pid) {
  std::string stat = readProcFile(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 4);
  auto parent = parsePid(rest.substr(0, rest.find(' ')));
  // Only the caller's own user: reading the start environment and the program link of another
  // user's process fails anyway, and taskkill would be refused there.
  std::string status = readProcFile(pid, "status");
  auto uid_at = status.find("\nUid:\t");
  if (uid_at == std::string::npos) return std::nullopt;
  auto real_uid = parseNumber<uid_t>(
      std::string_view(status).substr(uid_at + 6, status.find('\t', uid_at + 6) - (uid_at + 6)));
  if (!real_uid || *real_uid != geteuid()) return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string image = exe.filename().string();
  // A program file removed while it runs reads "name (deleted)".
  if (image.ends_with(" (deleted)")) image.resize(image.size() - 10);
  std::string environ = readProcFile(pid, "environ");
  if (environ.empty()) return std::nullopt;
  EnvList vars;
  std::size_t at = 0;
  while (at < environ.size()) {
    std::size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    std::string_view item(environ.data() + at, end - at);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      vars.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    }
    at = end + 1;
  }
  MemoryEnvironment env(std::move(vars));
  return procInfo{pid, parent.value_or(0), std::move(image), KnownFolders(env).Root()};
}

// The processes of this machine: the caller's user's processes started under this platform
// root, this process left out.
std::vector<procInfo> machineProcesses() {
  const fs::path root = PlatformRoot();
  const pid_t self = getpid();
  std::vector<procInfo> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    auto pid = parsePid(d.path().filename().string());
    if (!pid || *pid == self) continue;
    auto info = inspect(*pid);
    if (info && info->root == root) out.push_back(std::move(*info));
  }
  return out;
}

// Ends one process found by machineProcesses: it is opened first and looked at again through
// that handle's process, so that a pid reused in between is never hit.
bool endProcess(const procInfo& p, int sig) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0) return false;
  auto now = inspect(p.pid);
  bool ok = now && now->image == p.image && now->root == p.root &&
            ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return ok;
}

// The answers follow the tool's: one SUCCESS line per process on standard output, exit code 0;
// "not found" with exit code 128; a process that could not be ended is reported on standard
// error with exit code 1.
CommandAnswer taskkill(const Command& c) {
  std::string image = argAfter(c.args, "/IM");
  if (image.empty()) {
    return {.exit_code = 1,
            .stderr_text =
                "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM "
                "were specified.\r\nType \"TASKKILL /?\" for usage.\r\n"};
  }
  const bool force = hasFlag(c.args, "/F"), tree = hasFlag(c.args, "/T");
  std::vector<procInfo> all = machineProcesses();
  std::vector<const procInfo*> matched;
  for (const auto& p : all) {
    if (detail::EqualFoldAscii(p.image, image)) matched.push_back(&p);
  }
  if (matched.empty()) {
    return {.exit_code = 128, .stderr_text = "ERROR: The process \"" + image + "\" not found.\r\n"};
  }
  // With /T the descendants (under this root) go first, each named with its parent.
  std::vector<std::pair<const procInfo*, bool>> order;  // (process, reached through /T)
  if (tree) {
    std::multimap<pid_t, const procInfo*> children;
    for (const auto& p : all) children.emplace(p.parent, &p);
    std::vector<const procInfo*> seen;
    std::function<void(const procInfo*)> walk = [&](const procInfo* p) {
      if (std::find(seen.begin(), seen.end(), p) != seen.end()) return;
      seen.push_back(p);
      auto [b, e] = children.equal_range(p->pid);
      for (auto it = b; it != e; ++it) walk(it->second);
      order.emplace_back(p, true);
    };
    for (const procInfo* p : matched) walk(p);
  } else {
    for (const procInfo* p : matched) order.emplace_back(p, false);
  }
  CommandAnswer a;
  for (const auto& [p, in_tree] : order) {
    const std::string pid = std::to_string(p->pid);
    if (!endProcess(*p, force ? SIGKILL : SIGTERM)) {
      a.exit_code = 1;
      a.stderr_text += "ERROR: The process with PID " + pid +
                       " could not be terminated.\r\nReason: There is no running instance of "
                       "the task.\r\n";
      continue;
    }
    if (!force) {
      a.stdout_text += "SUCCESS: Sent termination signal to the process \"" + p->image +
                       "\" with PID " + pid + ".\r\n";
    } else if (in_tree) {
      a.stdout_text += "SUCCESS: The process with PID " + pid + " (child process of PID " +
                       std::to_string(p->parent) + ") has been terminated.\r\n";
    } else {
      a.stdout_text +=
          "SUCCESS: The process \"" + p->image + "\" with PID " + pid + " has been terminated.\r\n";
    }
  }
  return a;
}

constexpr std::string_view kWmiCreate =
    "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='";
constexpr std::string_view kWmiCreateEnd = "'} | Out-Null";

bool isWmiCreate(const std::vector<std::string>& a) {
  return !a.empty() && a.back().starts_with(kWmiCreate) && a.back().ends_with(kWmiCreateEnd);
}

// The text of a single-quoted PowerShell literal's inside: '' stands for one quote; a lone quote
// would end it early (nullopt).
std::optional<std::string> unquoteLiteral(std::string_view lit) {
  std::string out;
  for (std::size_t i = 0; i < lit.size(); ++i) {
    out.push_back(lit[i]);
    if (lit[i] != '\'') continue;
    if (i + 1 >= lit.size() || lit[i + 1] != '\'') return std::nullopt;
    ++i;
  }
  return out;
}

CommandAnswer parserError() {
  return {.exit_code = 1, .stderr_text = "ParserError: Unexpected token in expression.\r\n"};
}

CommandAnswer wmiCreate(const Command& c) {
  std::string_view lit = c.args.back();
  lit = lit.substr(kWmiCreate.size(), lit.size() - kWmiCreate.size() - kWmiCreateEnd.size());
  std::optional<std::string> line = unquoteLiteral(lit);
  if (!line) return parserError();
  auto words = SplitCommandLine(*line);
  // Win32_Process.Create reports a bad command line in its return value, which Out-Null drops.
  if (words.empty()) return {};
  ProcessOptions o;
  o.program = words[0];
  o.args.assign(words.begin() + 1, words.end());
  o.hidden = true;
  o.new_group = true;
  o.std_in = o.std_out = o.std_err = Stdio::Null();
  (void)StartProcess(o);
  return {};
}

// Start-Process with the verb RunAs: the elevated start of one program (the elevation prompt
// answers it), its window hidden, without arguments.
constexpr std::string_view kRunAs = "Start-Process -FilePath '";
constexpr std::string_view kRunAsEnd = "' -Verb RunAs -WindowStyle Hidden";

bool isRunAs(const std::vector<std::string>& a) {
  return !a.empty() && a.back().starts_with(kRunAs) && a.back().ends_with(kRunAsEnd) &&
         a.back().size() >= kRunAs.size() + kRunAsEnd.size();
}

CommandAnswer runAs(const Command& c) {
  std::string_view lit = c.args.back();
  lit = lit.substr(kRunAs.size(), lit.size() - kRunAs.size() - kRunAsEnd.size());
  std::optional<std::string> program = unquoteLiteral(lit);
  if (!program) return parserError();
  fs::path path(*program);
  int r = StartElevated(path, "", path.parent_path(), kShowHidden);
  if (r > 32) return {};
  if (r == 5) {
    return {.exit_code = 1,
            .stderr_text =
                "Start-Process : This command cannot be run due to the error: The "
                "operation was canceled by the user.\r\n"};
  }
  return {.exit_code = 1,
          .stderr_text =
              "Start-Process : This command cannot be run due to the error: The "
              "system cannot find the file specified.\r\n"};
}

// The folder clean-up script of an uninstall, as PowerShell would run it detached: its first
// line names the folder as a single-quoted literal, the others are fixed.
constexpr std::string_view kTreeCleanupHead = "$d = '";
constexpr std::string_view kTreeCleanupBody =
    "'\nfor ($i = 0; $i -lt 90; $i++) {\n"
    "  if (-not (Test-Path -LiteralPath $d)) { exit 0 }\n"
    "  Get-ChildItem -LiteralPath $d -Recurse -Force -ErrorAction SilentlyContinue | "
    "Sort-Object FullName -Descending | ForEach-Object { Remove-Item -LiteralPath "
    "$_.FullName -Force -Recurse -ErrorAction SilentlyContinue }\n"
    "  Remove-Item -LiteralPath $d -Recurse -Force -ErrorAction SilentlyContinue\n"
    "  if (-not (Test-Path -LiteralPath $d)) { exit 0 }\n"
    "  Start-Sleep -Seconds 2\n"
    "}";

// The shell that stands for it: 90 tries 2 s apart; a try removes nothing while a pattern of the
// held-files list matches a file under the folder (the list's "*" stays within one name, as the
// shell's own file-name patterns do).
constexpr const char* kTreeCleanupShell = R"sh(d=$1; held=$2; i=0
IFS='
'
while [ "$i" -lt 90 ]; do
  [ -e "$d" ] || exit 0
  busy=
  if [ -f "$held" ]; then
    while read -r p; do
      case "$p" in "$d"/*) ;; *) continue ;; esac
      for f in $p; do [ -e "$f" ] && busy=1; done
    done < "$held"
  fi
  [ -n "$busy" ] || rm -rf -- "$d" 2>/dev/null
  [ -e "$d" ] || exit 0
  sleep 2
  i=$((i + 1))
done)sh";

std::optional<std::string> treeCleanupFolder(const std::vector<std::string>& a) {
  if (a.size() != 5 || a[0] != "-NoProfile" || a[1] != "-WindowStyle" || a[2] != "Hidden" ||
      a[3] != "-Command") {
    return std::nullopt;
  }
  std::string_view s = a[4];
  if (!s.starts_with(kTreeCleanupHead) || !s.ends_with(kTreeCleanupBody)) return std::nullopt;
  s = s.substr(kTreeCleanupHead.size(),
               s.size() - kTreeCleanupHead.size() - kTreeCleanupBody.size());
  if (s.empty()) return std::nullopt;
  std::optional<std::string> text = unquoteLiteral(s);
  if (!text) return std::nullopt;
  // PowerShell reads the typographic single quotes as quotes too: each stands doubled.
  for (const char* q : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
    const std::string twice = std::string(q) + q;
    for (std::size_t at = 0; (at = text->find(twice, at)) != std::string::npos; at += 3) {
      text->erase(at, 3);
    }
  }
  return text;
}

Result<std::uint32_t> treeCleanup(const Command& c) {
  logCall(c);
  std::optional<std::string> folder = treeCleanupFolder(c.args);
  if (!folder) return Unexpected(Error("the simulated PowerShell runs no such script detached"));
  std::error_code ec;
  fs::path abs = fs::absolute(*folder, ec);
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", kTreeCleanupShell, "qel-tree-cleanup",
            (ec ? fs::path(*folder) : abs).lexically_normal().generic_string(),
            (PlatformRoot() / ".kernel" / "held-files.txt").string()};
  o.hidden = true;
  o.new_group = true;
  o.std_in = o.std_out = o.std_err = Stdio::Null();
  auto p = StartProcess(o);
  if (!p) return Unexpected(p.error());
  return (*p)->Pid();
}

}  // namespace

bool IsPlainNameForTask(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/:*?\"<>|") == std::string_view::npos &&
         name != "." && name != "..";
}

void AddSystemToolRules(SimulatedRunner& runner) {
  auto logged = [](CommandAnswer (*fn)(const Command&)) {
    return [fn](const Context&, const Command& c) {
      logCall(c);
      return fn(c);
    };
  };
  runner.SetUnknownAnswer([](const Context&, const Command& c) {
    logCall(c);
    return NotRecognizedAnswer(c.program);
  });
  runner.OnCall("schtasks", AnyArgs(), logged(schtasks));
  runner.OnCall("netsh", AnyArgs(), logged(netsh));
  runner.OnCall("icacls", AnyArgs(), logged(icacls));
  runner.OnCall("taskkill", AnyArgs(), logged(taskkill));
  runner.OnCall("powershell", isWmiCreate, logged(wmiCreate));
  runner.OnCall("powershell", isRunAs, logged(runAs));
  runner.OnStart("powershell", AnyArgs(), treeCleanup);
  AddShellScriptRules(runner);
  AddServiceToolRules(runner);
}

}  // namespace qel::platform
