#include "screen/shell/shell.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/knownfolders.h"
#include "screen/capture/gdicapture.h"
#include "screen/capture/png.h"
#include "screen/protocol/shellrules.h"

namespace qel::screen {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWalkLimit = 160;
constexpr std::size_t kMenuLimit = 120;
constexpr std::size_t kWindowLimit = 40;
constexpr std::size_t kLaunchPathBytes = 1024;
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kIconPNGBytes = 16384;
constexpr std::uint32_t kWsExAppWindow = 0x40000;

struct iconCache {
  std::mutex mu;
  std::map<std::string, std::string> m;
  std::size_t limit;
  std::optional<std::string> get(const std::string& k) {
    std::lock_guard lk(mu);
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& k, const std::string& v) {
    std::lock_guard lk(mu);
    if (m.size() > limit && !m.count(k)) m.clear();
    m[k] = v;
  }
};
iconCache& shortcutIconCache() {
  static iconCache c{{}, {}, 256};
  return c;
}
iconCache& appIconCache() {
  static iconCache c{{}, {}, 64};
  return c;
}

std::string shortcutIcon(platform::Shell& shell, const fs::path& path) {
  std::string key = ToLowerASCII(path.lexically_normal().string());
  if (auto hit = shortcutIconCache().get(key)) return *hit;
  std::string icon = hiconPNG(shell.FileIcon(path));
  shortcutIconCache().put(key, icon);
  return icon;
}

// Folder entries in lexical order, depth first; false once visit asked to stop. Linked folders
// are not entered, so a link back up the tree cannot make the walk endless.
bool walk(const fs::path& dir, const std::function<bool(const fs::path&)>& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code dec, lec;
    if (e.is_directory(dec)) {
      if (e.is_symlink(lec) || lec) continue;
      if (!walk(e.path(), visit)) return false;
    } else if (!dec && !visit(e.path())) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> windowsRoots(const shellHost& host, const std::vector<fs::path>& roots) {
  auto drives = host.drives();
  std::vector<std::string> out;
  for (const auto& r : roots) {
    if (auto w = drives.ToWindows(r)) out.push_back(*w);
  }
  return out;
}

std::vector<fs::path> rootsOf(const shellHost& host) {
  return host.roots ? host.roots() : startMenuRoots();
}

}  // namespace

std::vector<fs::path> startMenuRoots() {
  std::vector<fs::path> out;
  auto programs = [](fs::path base) {
    return base / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  };
  if (auto p = platform::KnownFolderPath(platform::KnownFolder::kProfile))
    out.push_back(programs(*p / "AppData" / "Roaming"));
  if (auto p = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData))
    out.push_back(programs(*p));
  if (auto p = platform::KnownFolderPath(platform::KnownFolder::kProgramData))
    out.push_back(programs(*p));
  return out;
}

bool skipStartName(std::string_view name) {
  std::string l = ToLowerText(name);
  for (const char* w : {"uninstall", "uninstaller", "удален", "удалить"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

std::vector<StartApp> listStartMenuApps(const shellHost& host) {
  struct entry {
    std::string name;
    fs::path native;
  };
  std::vector<entry> found;
  std::set<std::string> seen;
  for (const auto& root : rootsOf(host)) {
    if (found.size() >= kWalkLimit) break;
    walk(root, [&](const fs::path& p) {
      std::string file = p.filename().string();
      auto dot = file.rfind('.');
      if (dot == std::string::npos || ToLowerASCII(file.substr(dot)) != ".lnk") return true;
      std::string name = std::string(TrimSpaceASCII(file.substr(0, dot)));
      if (name.empty() || skipStartName(name)) return true;
      std::string key = ToLowerASCII(p.lexically_normal().string());
      if (!seen.insert(key).second) return true;
      found.push_back({name, p});
      return found.size() < kWalkLimit;
    });
  }
  std::map<std::string, int> counts;
  for (const auto& e : found) ++counts[ToLowerText(e.name)];
  for (auto& e : found) {
    if (counts[ToLowerText(e.name)] < 2) continue;
    std::string folder = e.native.parent_path().filename().string();
    if (folder.empty() || folder == "." || ToLowerASCII(folder) == "programs") continue;
    e.name += " — " + folder;
  }
  std::stable_sort(found.begin(), found.end(), [](const entry& a, const entry& b) {
    return ToLowerText(a.name) < ToLowerText(b.name);
  });
  if (found.size() > kMenuLimit) found.resize(kMenuLimit);
  auto drives = host.drives();
  std::vector<StartApp> out;
  for (const auto& e : found) {
    StartApp a;
    a.Name = e.name;
    a.Path = drives.ToWindows(e.native).value_or(e.native.string());
    if (host.shell) a.Icon = shortcutIcon(*host.shell, e.native);
    out.push_back(std::move(a));
  }
  return out;
}

bool launchStartApp(const shellHost& host, std::string_view raw) {
  std::string path = std::string(TrimSpaceASCII(raw));
  if (path.size() > kLaunchPathBytes || !host.shell) return false;
  if (!StartPathAllowed(path, windowsRoots(host, rootsOf(host)))) return false;
  auto native = host.drives().ToNative(path);
  if (!native) return false;
  return !host.shell->OpenShortcut(*native);
}

bool taskbarButton(platform::Gdi& gdi, platform::WindowHandle w) {
  if (w == 0 || !gdi.IsWindowVisible(w) || windowCloaked(gdi, w)) return false;
  static const char* const kShellClasses[] = {"IME",
                                              "Progman",
                                              "WorkerW",
                                              "MSCTFIME UI",
                                              "Shell_TrayWnd",
                                              "DummyDWMListenerWindow",
                                              "Shell_SecondaryTrayWnd",
                                              "NotifyIconOverflowWindow"};
  std::string cls = windowClassName(gdi, w);
  for (const char* c : kShellClasses)
    if (cls == c) return false;
  std::uint32_t ex = gdi.ExStyle(w);
  if (ex & kWsExAppWindow) return true;
  return !(ex & platform::kWsExToolWindow) && gdi.Owner(w) == 0;
}

std::string windowTitle(platform::Shell& shell, platform::WindowHandle w) {
  std::string t = std::string(TrimSpaceASCII(shell.WindowText(w)));
  // Cut to 120 code points.
  std::size_t chars = 0, i = 0;
  while (i < t.size() && chars < kTitleChars) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  if (i < t.size()) t.resize(i);
  return t;
}

std::vector<TaskWindow> listTaskbarWindows(const shellHost& host) {
  std::vector<TaskWindow> out;
  if (!host.gdi || !host.shell) return out;
  auto& gdi = *host.gdi;
  auto& shell = *host.shell;
  for (auto w : enumTopLevelWindowsBottomUp(gdi)) {
    if (!taskbarButton(gdi, w)) continue;
    std::string title = windowTitle(shell, w);
    if (title.empty() || title == "Program Manager" || title == "Windows Input Experience" ||
        title == "Microsoft Text Input Application")
      continue;
    std::string image = shell.ProcessImagePath(shell.WindowProcess(w));
    std::string key = TaskbarAppKey(image, windowClassName(gdi, w));
    std::string icon;
    if (!key.empty()) {
      if (auto hit = appIconCache().get(key)) {
        icon = *hit;
      } else {
        if (!image.empty() && !key.starts_with("class:")) icon = hiconPNG(shell.FileIcon(image));
        if (icon.empty()) icon = hiconPNG(shell.WindowIcon(w));
        appIconCache().put(key, icon);
      }
    }
    out.push_back({std::to_string(w), title, key, icon});
  }
  std::stable_sort(out.begin(), out.end(), [](const TaskWindow& a, const TaskWindow& b) {
    if (a.App != b.App) return a.App < b.App;
    return ToLowerText(a.Title) < ToLowerText(b.Title);
  });
  std::set<std::string> keyed;
  for (auto& t : out) {
    if (t.App.empty() || !keyed.insert(t.App).second) t.Icon.clear();
  }
  if (out.size() > kWindowLimit) out.resize(kWindowLimit);
  return out;
}

bool closeTaskWindow(const shellHost& host, platform::WindowHandle w) {
  if (!host.gdi || !host.shell || !taskbarButton(*host.gdi, w)) return false;
  return host.shell->PostClose(w);
}

std::string hiconPNG(const std::optional<platform::DrawnIcon>& icon) {
  constexpr int n = platform::DrawnIcon::kSize;
  if (!icon || icon->bgra.size() != static_cast<std::size_t>(n * n * 4)) return {};
  RGBAImage img(Rect{0, 0, n, n});
  bool alpha = false;
  for (int i = 0; i < n * n; ++i) {
    const std::uint8_t* s = &icon->bgra[static_cast<std::size_t>(i) * 4];
    std::uint8_t* d = img.Pix() + static_cast<std::size_t>(i) * 4;
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = s[3];
    alpha = alpha || s[3] != 0;
  }
  if (!alpha) {
    for (int i = 0; i < n * n; ++i) img.Pix()[static_cast<std::size_t>(i) * 4 + 3] = 255;
  }
  auto png = EncodePNG(img);
  if (!png || png->empty() || png->size() > kIconPNGBytes) return {};
  return Base64Encode(*png);
}

}  // namespace qel::screen
