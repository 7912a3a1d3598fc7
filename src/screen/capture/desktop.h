// Following the input desktop of the session: attach the calling thread to it and name it, tell
// a secure desktop, report a desktop state; and the logon-handoff hooks of open streams.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktops.h"

namespace qel::screen {

// Desktop states.
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateSecureDesktop = "secure_desktop";
inline constexpr std::string_view kStateSecureDesktopBlocked = "secure_desktop_blocked";
inline constexpr std::string_view kStateHelperDown = "helper_down";

struct DesktopState {
  std::string state;
  std::string name;
  bool operator==(const DesktopState&) const = default;
};

struct AttachResult {
  std::string name;
  bool attached = false;
  bool operator==(const AttachResult&) const = default;
};

// True for "Winlogon" and "Secure" in any ASCII letter case.
bool isSecureDesktopName(std::string_view name);

// The desktop operations over one platform; the process uses DefaultInputDesktops().
class InputDesktops {
 public:
  explicit InputDesktops(platform::Desktops& desktops) : d_(desktops) {}

  // Attaches the calling thread to the input desktop ("Default" when the session is
  // disconnected) and names it. Callers keep their task on one thread.
  AttachResult AttachInputDesktopEx();
  // The input desktop's state and name, without attaching.
  DesktopState PeekDesktopState();
  // Attaches as AttachInputDesktopEx and reports the result as a state.
  DesktopState CaptureDesktopState();

  // Observation for tests: handles kept for the life of the process.
  std::size_t RetainedCount();

 private:
  std::pair<platform::DesktopHandle, std::string> openInputDesktopHandle();
  std::pair<platform::DesktopHandle, std::string> openDesktopNamed(const std::string& name);
  platform::DesktopHandle currentThreadDesktop();
  std::string desktopName(platform::DesktopHandle h);
  void retainDesktop(platform::DesktopHandle h);
  bool sessionDisconnected();

  platform::Desktops& d_;
  std::mutex mu_;  // guards attached_
  std::vector<platform::DesktopHandle> attached_;
};

InputDesktops& DefaultInputDesktops();

// The process's desktops (DefaultInputDesktops()).
AttachResult AttachInputDesktopEx();
DesktopState PeekDesktopState();
DesktopState CaptureDesktopState();

// Logon handoff: hooks that open streams register, run when the session's helper hands over.
// An absent function gets an unregister function that does nothing; unregistering twice is
// harmless.
std::function<void()> RegisterLogonHandoff(std::function<void()> hook);
// Runs every registered hook once, in registration order, on the calling thread.
void NotifyLogonHandoff();

}  // namespace qel::screen
