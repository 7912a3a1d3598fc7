#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/commands.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "product/product.h"
#include "setup/setup.h"

namespace qel::setup {

namespace fs = std::filesystem;

namespace {

Error shellExecute(const fs::path& program, const std::string& parameters, int show) {
  int r = platform::StartElevated(program, parameters, program.parent_path(), show);
  if (r > 32) return {};
  return Error(fmt::format("elevation failed ({})", r));
}

// The trimmed output of a PowerShell folder query, empty when it gives none.
std::string psFolder(std::string_view query) {
  auto r = platform::RunCommand(Context::Background(),
                                {.program = "powershell.exe",
                                 .args = {"-NoProfile", "-Command", std::string(query)},
                                 .hidden = true});
  if (!r.ok()) return {};
  return std::string(TrimSpaceASCII(r.stdout_text));
}

}  // namespace

bool IsAdmin() {
  return platform::IsElevated();
}

Error RunElevated(const fs::path& program, const std::string& parameters) {
  return shellExecute(program, parameters, platform::kShowHidden);
}

Error RunElevatedVisible(const fs::path& program) {
  return shellExecute(program, "", platform::kShowNormal);
}

std::string Hostname() {
  std::string n = platform::ComputerName();
  if (TrimSpaceASCII(n).empty()) return "PC";
  return n;
}

std::string escapePS(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\'') {
      out.push_back('\'');
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8: PowerShell ends a literal on them as well.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string q(text.substr(i, 3));
      out.append(q.substr(1));
      out.append(q);
      i += 2;
    }
  }
  return out;
}

Error CreateShortcutWithIcon(const fs::path& shortcut, const std::string& target,
                             const std::string& arguments, const fs::path& dir,
                             const std::string& icon) {
  platform::ShortcutTarget t;
  t.program = target;
  auto words = platform::SplitCommandLine("x " + arguments);
  t.args.assign(words.begin() + (words.empty() ? 0 : 1), words.end());
  t.dir = dir;
  t.icon = icon;
  return platform::WriteShortcut(shortcut, t);
}

Error SetRunValue(std::string_view name, std::string_view command) {
  return platform::SetMachineString(platform::kRunKey, name, command);
}

Error DeleteRunValue(std::string_view name) {
  Error e = platform::DeleteMachineValue(platform::kRunKey, name);
  if (e && e.Message() == platform::ErrRegistryNotFound.Message()) return {};
  return e;
}

fs::path DesktopDir() {
  std::string d = psFolder("[Environment]::GetFolderPath('Desktop')");
  if (!d.empty()) return d;
  auto home = platform::KnownFolderPath(platform::KnownFolder::kProfile);
  if (!home || home->empty()) return {};
  return *home / "Desktop";
}

fs::path CommonDesktopDir() {
  std::string d = psFolder("[Environment]::GetFolderPath('CommonDesktopDirectory')");
  if (!d.empty()) return d;
  if (auto pub = platform::Getenv("PUBLIC"); pub && !pub->empty())
    return fs::path(*pub) / "Desktop";
  return platform::PlatformRoot() / "Users" / "Public" / "Desktop";  // C:\Users\Public\Desktop
}

fs::path StartMenuDir() {
  return product::ProgramDataBase() / "Microsoft" / "Windows" / "Start Menu" / "Programs";
}

std::vector<fs::path> transferShortcutDirs() {
  std::vector<fs::path> out;
  for (const fs::path& d : {CommonDesktopDir(), DesktopDir()}) {
    fs::path t = std::string(TrimSpaceASCII(d.string()));
    if (t.empty()) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

std::string transferOpenCmd() {
  return "@echo off\r\nmkdir \"%TEMP%\\QEL-Transfer\" 2>nul\r\nexplorer "
         "\"%TEMP%\\QEL-Transfer\"\r\n";
}

void PlaceTransferFolderShortcut(const fs::path& install_dir) {
  fs::path cmd = install_dir / "Open-QEL-Transfer.cmd";
  (void)WriteFileAtomic(cmd, transferOpenCmd(), 0755);
  if (auto tmp = platform::KnownFolderPath(platform::KnownFolder::kTemp)) {
    (void)MakeDirs(*tmp / "QEL-Transfer", 0755);
  }
  auto system = platform::KnownFolderPath(platform::KnownFolder::kSystem);
  std::string icon = system ? (*system / "shell32.dll").string() + ",4" : std::string();
  for (const fs::path& d : transferShortcutDirs()) {
    (void)CreateShortcutWithIcon(d / "QEL Transfer.lnk", cmd.string(), "", install_dir, icon);
  }
}

void RemoveTransferFolderShortcuts() {
  std::error_code ec;
  for (const fs::path& d : transferShortcutDirs()) fs::remove(d / "QEL Transfer.lnk", ec);
  fs::remove(product::InstallDir() / "Open-QEL-Transfer.cmd", ec);
}

}  // namespace qel::setup
