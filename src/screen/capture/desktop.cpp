#include "screen/capture/desktop.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace qel::screen {

namespace {

// Access masks tried in turn: MAXIMUM_ALLOWED, then narrower sets of read objects, create
// window, hook control, journal playback, write objects and switch desktop.
constexpr std::uint32_t kInputAccess[] = {platform::kMaximumAllowed, 0x1AB, 0x1A1, 0x181, 0x1};
constexpr std::uint32_t kNamedAccess[] = {platform::kMaximumAllowed, 0x1AB, 0x181};

}  // namespace

bool isSecureDesktopName(std::string_view name) {
  return EqualFoldASCII(name, "Winlogon") || EqualFoldASCII(name, "Secure");
}

std::pair<platform::DesktopHandle, std::string> InputDesktops::openInputDesktopHandle() {
  for (std::uint32_t access : kInputAccess) {
    if (auto h = d_.OpenInputDesktop(access)) return {*h, desktopName(*h)};
  }
  return {0, ""};
}

std::pair<platform::DesktopHandle, std::string> InputDesktops::openDesktopNamed(
    const std::string& name) {
  for (std::uint32_t access : kNamedAccess) {
    if (auto h = d_.OpenDesktop(name, access)) {
      std::string got = desktopName(*h);
      return {*h, got.empty() ? name : got};
    }
  }
  return {0, ""};
}

platform::DesktopHandle InputDesktops::currentThreadDesktop() {
  return d_.ThreadDesktop();
}

std::string InputDesktops::desktopName(platform::DesktopHandle h) {
  if (!h) return "";
  return d_.DesktopName(h).value_or("");
}

void InputDesktops::retainDesktop(platform::DesktopHandle h) {
  if (!h) return;
  std::lock_guard lk(mu_);
  if (std::find(attached_.begin(), attached_.end(), h) == attached_.end()) attached_.push_back(h);
}

std::size_t InputDesktops::RetainedCount() {
  std::lock_guard lk(mu_);
  return attached_.size();
}

bool InputDesktops::sessionDisconnected() {
  auto st = d_.SessionConnectState();
  return st && *st == platform::kWTSDisconnected;
}

AttachResult InputDesktops::AttachInputDesktopEx() {
  auto [h, name] = openInputDesktopHandle();
  if (!h) {
    if (!sessionDisconnected()) return {"", false};
    std::tie(h, name) = openDesktopNamed("Default");
  }
  platform::DesktopHandle cur = currentThreadDesktop();
  if (!h) {
    if (!cur) return {"", false};
    return {desktopName(cur), true};
  }
  std::string cur_name = desktopName(cur);
  // The thread is on that desktop already. Only the handle through which a thread was attached
  // is kept; this fresh one is closed, so calls before every input event do not pile up handles.
  if (!cur_name.empty()) {
    if (EqualFoldASCII(name, cur_name)) {
      d_.CloseDesktop(h);
      return {name, true};
    }
    if (name.empty()) {
      d_.CloseDesktop(h);
      return {cur_name, true};
    }
  }
  std::uint32_t err = d_.SetThreadDesktop(h);
  if (err == 0) {
    retainDesktop(h);
    return {name.empty() ? "Default" : name, true};
  }
  d_.CloseDesktop(h);
  if (err == platform::kErrorBusy) {
    // The thread owns windows or hooks where it is and stays there.
    std::string present = desktopName(currentThreadDesktop());
    if (present.empty()) return {name, false};
    if (name.empty()) return {present, true};
    return {name, EqualFoldASCII(name, present)};
  }
  if (name.empty()) return {cur_name, false};
  return {name, false};
}

DesktopState InputDesktops::PeekDesktopState() {
  auto [h, name] = openInputDesktopHandle();
  if (h) {
    d_.CloseDesktop(h);
  } else if (!sessionDisconnected()) {
    return {std::string(kStateSecureDesktopBlocked), ""};
  }
  if (name.empty()) name = desktopName(currentThreadDesktop());
  if (name.empty()) return {std::string(kStateHelperDown), ""};
  if (isSecureDesktopName(name)) return {std::string(kStateSecureDesktop), name};
  return {std::string(kStateReady), name};
}

DesktopState InputDesktops::CaptureDesktopState() {
  AttachResult a = AttachInputDesktopEx();
  if (a.attached) {
    std::string name = a.name.empty() ? "Default" : a.name;
    if (isSecureDesktopName(name)) return {std::string(kStateSecureDesktop), name};
    return {std::string(kStateReady), name};
  }
  if (a.name.empty()) {
    if (sessionDisconnected()) return {std::string(kStateHelperDown), ""};
    return {std::string(kStateSecureDesktopBlocked), ""};
  }
  if (isSecureDesktopName(a.name)) return {std::string(kStateSecureDesktopBlocked), a.name};
  return {std::string(kStateHelperDown), a.name};
}

InputDesktops& DefaultInputDesktops() {
  static InputDesktops d(platform::SystemDesktops());
  return d;
}

AttachResult AttachInputDesktopEx() {
  return DefaultInputDesktops().AttachInputDesktopEx();
}
DesktopState PeekDesktopState() {
  return DefaultInputDesktops().PeekDesktopState();
}
DesktopState CaptureDesktopState() {
  return DefaultInputDesktops().CaptureDesktopState();
}

namespace {

struct LogonRegistry {
  std::mutex mu;
  std::uint64_t last = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
};

LogonRegistry& Registry() {
  static LogonRegistry r;
  return r;
}

}  // namespace

std::function<void()> RegisterLogonHandoff(std::function<void()> hook) {
  if (!hook) return [] {};
  LogonRegistry& r = Registry();
  std::uint64_t n;
  {
    std::lock_guard lk(r.mu);
    n = ++r.last;
    r.hooks.emplace_back(n, std::move(hook));
  }
  return [n] {
    LogonRegistry& reg = Registry();
    std::lock_guard lk(reg.mu);
    std::erase_if(reg.hooks, [n](const auto& h) { return h.first == n; });
  };
}

void NotifyLogonHandoff() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> copy;
  {
    std::lock_guard lk(Registry().mu);
    copy = Registry().hooks;
  }
  for (auto& h : copy) h.second();
}

}  // namespace qel::screen
