#include "desktop/openurl/openurl.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/browser.h"
#include "platform/gdi.h"
#include "platform/machinefile.h"
#include "platform/shell.h"
#include "platform/winctl.h"
#include "product/product.h"

namespace qel::desktop {

namespace fs = std::filesystem;

namespace {

// Only web addresses: a file path or another scheme could start a local program.
Error checkURL(std::string_view url) {
  if (url.empty()) return Error("empty url");
  std::string lower = ToLowerASCII(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Error("only http and https addresses are opened");
  }
  return {};
}

bool startDetached(const OpenEnv& env, std::string program, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.std_in = o.std_out = o.std_err = platform::Stdio::Null();
  return env.start(o).has_value();
}

Error openChecked(const OpenEnv& env, std::string_view url) {
  for (const auto& b : env.browsers) {
    if (env.exists(b) && startDetached(env, b.string(), {"--new-window", std::string(url)})) {
      return {};
    }
  }
  for (const auto& h : env.handlers) {
    if (h.empty()) continue;
    std::vector<std::string> args(h.begin() + 1, h.end());
    args.emplace_back(url);
    if (startDetached(env, h[0], std::move(args))) return {};
  }
  return Error("no browser or address handler could be started");
}

Error openAppChecked(const OpenEnv& env, std::string_view url, int width, int height) {
  if (width <= 0) width = kAppWidth;
  if (height <= 0) height = kAppHeight;
  std::string size = fmt::format("--window-size={},{}", width, height);
  for (const auto& b : env.browsers) {
    if (env.exists(b) && startDetached(env, b.string(), {fmt::format("--app={}", url), size})) {
      return {};
    }
  }
  return openChecked(env, url);
}

}  // namespace

Error OpenURL(const OpenEnv& env, std::string_view url) {
  if (Error err = checkURL(url)) return err;
  return openChecked(env, url);
}

Error OpenURLApp(const OpenEnv& env, std::string_view url, int width, int height) {
  if (Error err = checkURL(url)) return err;
  return openAppChecked(env, url, width, height);
}

Error OpenURLAppMaximized(const OpenEnv& env, std::string_view url) {
  if (Error err = checkURL(url)) return err;
  for (const auto& p : env.viewer_programs) {
    if (StartNativeScreenViewer(env, p, url)) return {};
  }
  if (!openAppChecked(env, url, kViewerWidth, kViewerHeight)) return {};
  return Error("не удалось открыть окно QEL Screen (нужен QEL-Gateway.exe)");
}

bool StartNativeScreenViewer(const OpenEnv& env, const fs::path& program, std::string_view url) {
  platform::ProcessOptions o;
  o.program = program.string();
  o.args = {fmt::format("--screen-viewer={}", url)};
  o.std_in = o.std_out = o.std_err = platform::Stdio::Null();
  auto proc = env.start(o);
  if (!proc) return false;
  TimePoint start = env.now();
  for (;;) {
    if ((*proc)->Exited()) return false;
    if (env.activate(kViewerWindowTitle)) break;
    if (env.now() - start >= kViewerWindowWait) {
      (void)(*proc)->Kill();
      return false;
    }
    env.sleep(kViewerWindowPoll);
  }
  env.sleep(kViewerSurvive);
  // The started program is not tied to this one: it keeps running after we return.
  return !(*proc)->Exited();
}

std::vector<fs::path> GatewayExecutableCandidates() {
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  auto add = [&](const fs::path& p) {
    std::string s(TrimSpaceASCII(p.string()));
    if (s.empty()) return;
    std::error_code ec;
    if (!fs::is_regular_file(s, ec)) return;
    std::string key = ToLowerText(s);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(key);
    out.emplace_back(s);
  };
  fs::path cfg = product::ConfigDir() / "agent.json";
  // A program path is run only from a file that ordinary users cannot change.
  if (platform::OnlyAdminsMayWrite(cfg)) {
    if (auto text = ReadFileLimited(cfg, 1 << 20)) {
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object()) {
        auto it = j.find("gateway_exe");
        if (it != j.end() && it->is_string()) add(it->get<std::string>());
      }
    }
  }
  fs::path install = product::InstallDir();
  add(install / product::GatewayDisplayExe());
  add(install / product::GatewayExe());
  if (auto self = platform::ExecutablePath()) {
    if (ToLowerText(self->filename().string()).find("gateway") != std::string::npos) add(*self);
    add(self->parent_path() / product::GatewayDisplayExe());
    add(self->parent_path() / product::GatewayExe());
  }
  return out;
}

bool ActivateWindowByTitle(std::string_view title) {
  if (title.find('\0') != std::string_view::npos) return false;
  static auto shell = platform::NewSystemShell();
  auto& gdi = platform::SystemGdi();
  for (auto w : gdi.EnumWindows()) {
    if (shell->WindowText(w) != title) continue;
    auto& ctl = platform::SystemWindowControl();
    ctl.Maximize(w);
    return ctl.SetForeground(w);
  }
  return false;
}

OpenEnv SystemOpenEnv() {
  OpenEnv env;
  env.browsers = platform::BrowserCandidates();
  env.handlers = platform::URLHandlerCommands();
  env.viewer_programs = GatewayExecutableCandidates();
  env.exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  env.start = [](const platform::ProcessOptions& o) { return platform::StartProcess(o); };
  env.activate = ActivateWindowByTitle;
  env.now = [] { return RealClock().Now(); };
  env.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  return env;
}

}  // namespace qel::desktop
