#include "platform/shell.h"

#include <unistd.h>

#include <fstream>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/knownfolders.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

// The words of a desktop entry's Exec value: blanks separate, double quotes group, a backslash
// escapes inside quotes; field codes (%f, %U, ...) go, "%%" is a percent sign.
Result<std::vector<std::string>> splitExec(std::string_view v) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quoted) {
      if (c == '\\' && i + 1 < v.size()) {
        cur.push_back(v[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%' && i + 1 < v.size()) {
      if (v[++i] == '%') cur.push_back('%');
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) return Unexpected(Error("shortcut: unterminated quote in Exec"));
  if (in_word) words.push_back(std::move(cur));
  // A word that was only a field code is dropped.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

}  // namespace

Result<ShortcutTarget> ReadShortcut(const fs::path& shortcut) {
  std::ifstream in(shortcut);
  if (!in) return Unexpected(Errorf("shortcut: cannot read {}", shortcut.string()));
  std::string line, exec;
  bool entry = false, saw_entry = false;
  ShortcutTarget t;
  while (std::getline(in, line)) {
    std::string l = std::string(TrimSpaceASCII(line));
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      entry = l == "[Desktop Entry]";
      saw_entry = saw_entry || entry;
      continue;
    }
    if (!entry) continue;
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string key = std::string(TrimSpaceASCII(l.substr(0, eq))),
                value = std::string(TrimSpaceASCII(l.substr(eq + 1)));
    if (key == "Exec") exec = value;
    if (key == "Path") t.dir = value;
    if (key == "Icon") t.icon = value;
  }
  if (!saw_entry) return Unexpected(Errorf("shortcut: {} is not a shortcut", shortcut.string()));
  auto words = splitExec(exec);
  if (!words) return Unexpected(words.error());
  if (words->empty()) return Unexpected(Errorf("shortcut: {} has no target", shortcut.string()));
  t.program = words->front();
  t.args.assign(words->begin() + 1, words->end());
  return t;
}

namespace {

// One word of an Exec value: quoted when it holds anything but plain characters.
std::string execWord(std::string_view w) {
  bool plain = !w.empty();
  for (char c : w) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '%' || c == '\n' || c == '\r') {
      plain = false;
    }
  }
  std::string out;
  if (plain) return std::string(w);
  out.push_back('"');
  for (char c : w) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n' || c == '\r') c = ' ';
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

Error WriteShortcut(const fs::path& shortcut, const ShortcutTarget& target) {
  if (target.program.empty()) return Error("shortcut: no target");
  std::string exec = execWord(target.program);
  for (const auto& a : target.args) exec += " " + execWord(a);
  std::string text =
      "[Desktop Entry]\nType=Application\nName=" + oneLine(shortcut.stem().string()) +
      "\nExec=" + exec + "\n";
  if (!target.dir.empty()) text += "Path=" + oneLine(target.dir.string()) + "\n";
  if (!target.icon.empty()) text += "Icon=" + oneLine(target.icon.string()) + "\n";
  std::error_code ec;
  fs::create_directories(shortcut.parent_path(), ec);
  return WriteFileAtomic(shortcut, text, 0644);
}

Error StartShortcutTarget(const ShortcutTarget& target) {
  if (auto user = KnownFolders().CurrentUser(); !user || user->empty()) {
    return Error("shell: no logged-on user in this session");
  }
  ProcessOptions o;
  o.program = target.program;
  o.args = target.args;
  o.dir = target.dir;
  o.std_in = Stdio::Null();
  o.std_out = Stdio::Null();
  o.std_err = Stdio::Null();
  auto p = StartProcess(o);
  if (!p) return p.error();
  return {};  // the program goes on by itself; it is reaped in the background
}

std::string ProcessImagePathOf(ProcessId pid) {
  if (pid == 0) return {};
  std::error_code ec;
  auto p = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace qel::platform
