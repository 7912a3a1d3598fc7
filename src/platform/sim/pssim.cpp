// Simulated PowerShell scripts of the UI's companion package, answered the way the scripts work
// on Windows:
// - the Start-menu listing (a script that reads the CommonPrograms and Programs folders and asks
//   WScript.Shell for each shortcut's target): every "*.lnk" under ProgramData\...\Start
//   Menu\Programs, then under the user's Start Menu\Programs, read with ReadShortcut, a folder's
//   files before its subfolders, names in order; targets that are no ".exe", a fixed set of
//   system programs and programs seen already are skipped; the output is compact JSON, a bare
//   object for exactly one entry, "[]" for none, as UTF-8;
// - the open-file dialog (a script showing System.Windows.Forms.OpenFileDialog): the user's
//   choice is the first line of ROOT/.kernel/openfile.txt (no file or an empty line: cancelled),
//   written as the chosen full path.
#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/commands.h"
#include "platform/knownfolders.h"
#include "platform/shell.h"
#include "platform/sim/simrunner.h"
#include "platform/utf16.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

// The script of "-EncodedCommand <base64 of UTF-16LE>"; empty when there is none.
std::string encodedScript(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (ToLowerASCII(args[i]) != "-encodedcommand") continue;
    auto bytes = Base64Decode(args[i + 1]);
    if (!bytes) return {};
    return UTF8FromUTF16(*bytes, 0, bytes->size() / 2, nullptr);
  }
  return {};
}

bool isStartMenuScript(const std::string& s) {
  return s.find("[Environment]::GetFolderPath($f)") != std::string::npos &&
         s.find("'CommonPrograms', 'Programs'") != std::string::npos &&
         s.find(".CreateShortcut(") != std::string::npos;
}

bool isOpenFileScript(const std::string& s) {
  return s.find("System.Windows.Forms.OpenFileDialog") != std::string::npos;
}

// Get-ChildItem -Recurse: a folder's entries by name, each subfolder walked after the files.
void walk(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::path> files, dirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) {
      dirs.push_back(it->path());
    } else if (ToLowerASCII(it->path().extension().string()) == ".lnk") {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  out.insert(out.end(), files.begin(), files.end());
  for (const auto& d : dirs) walk(d, out);
}

std::string startMenuApps() {
  static const std::set<std::string> skip = {
      "unins000.exe",   "uninstall.exe", "explorer.exe",      "cmd.exe",
      "powershell.exe", "pwsh.exe",      "rundll32.exe",      "dllhost.exe",
      "wscript.exe",    "cscript.exe",   "dovrin-engine.exe", "dovrin_shell.exe"};
  std::vector<fs::path> links;
  for (KnownFolder f : {KnownFolder::kCommonStartMenu, KnownFolder::kStartMenu}) {
    auto root = KnownFolderPath(f);
    std::error_code ec;
    if (root && fs::is_directory(*root / "Programs", ec)) walk(*root / "Programs", links);
  }
  std::set<std::string> seen;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& lnk : links) {
    auto target = ReadShortcut(lnk);
    if (!target || target->program.empty()) continue;
    std::string program = target->program;
    if (!ToLowerASCII(program).ends_with(".exe")) continue;
    std::string exe = ToLowerASCII(program.substr(program.find_last_of("\\/") + 1));
    if (skip.contains(exe) || !seen.insert(exe).second) continue;
    items.push_back({{"name", lnk.stem().string()}, {"exe", exe}});
  }
  if (items.empty()) return "[]";
  return items.size() == 1 ? items[0].dump() : items.dump();
}

std::string openFileChoice() {
  std::ifstream in(PlatformRoot() / ".kernel" / "openfile.txt", std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void AddShellScriptRules(SimulatedRunner& runner) {
  runner.OnCall(
      "powershell",
      [](const std::vector<std::string>& a) { return isStartMenuScript(encodedScript(a)); },
      [](const Context&, const Command&) { return CommandAnswer{.stdout_text = startMenuApps()}; });
  runner.OnCall(
      "powershell",
      [](const std::vector<std::string>& a) { return isOpenFileScript(encodedScript(a)); },
      [](const Context&, const Command&) {
        return CommandAnswer{.stdout_text = openFileChoice()};
      });
}

}  // namespace qel::platform
