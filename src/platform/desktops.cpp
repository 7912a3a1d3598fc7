// The Linux desktops: one desktop, "Default", that every thread is on from its start.
#include "platform/desktops.h"

#include <fstream>
#include <map>
#include <mutex>

#include "platform/sysutil.h"

namespace qel::platform {

namespace {

constexpr DesktopHandle kStartDesktop = 1;  // the desktop every thread starts on
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidHandle = 6;

class LinuxDesktops final : public Desktops {
 public:
  Result<DesktopHandle> OpenInputDesktop(std::uint32_t) override { return Add("Default"); }

  Result<DesktopHandle> OpenDesktop(std::string_view name, std::uint32_t) override {
    if (!detail::EqualFoldAscii(name, "Default")) {
      return Unexpected(Errorf("OpenDesktopW({}): the system cannot find the file specified ({})",
                               name, kErrorFileNotFound));
    }
    return Add("Default");
  }

  void CloseDesktop(DesktopHandle desktop) override {
    std::lock_guard lk(mu_);
    open_.erase(desktop);
  }

  DesktopHandle ThreadDesktop() override { return current_ ? current_ : kStartDesktop; }

  std::uint32_t SetThreadDesktop(DesktopHandle desktop) override {
    if (desktop != kStartDesktop) {
      std::lock_guard lk(mu_);
      if (!open_.contains(desktop)) return kErrorInvalidHandle;
    }
    current_ = desktop;
    return 0;
  }

  std::optional<std::string> DesktopName(DesktopHandle desktop) override {
    if (desktop == kStartDesktop) return "Default";
    std::lock_guard lk(mu_);
    auto it = open_.find(desktop);
    if (it == open_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::uint32_t> SessionConnectState() override { return kWTSActive; }

  // The kernel's audit session of the process stands in for the Windows session number.
  std::optional<std::uint32_t> ProcessSessionId() override {
    std::ifstream in("/proc/self/sessionid");
    long long id = -1;
    if (!(in >> id) || id < 0 || id >= 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(id);
  }

 private:
  DesktopHandle Add(std::string name) {
    std::lock_guard lk(mu_);
    DesktopHandle h = next_++;
    open_[h] = std::move(name);
    return h;
  }

  std::mutex mu_;
  DesktopHandle next_ = 0x100;
  std::map<DesktopHandle, std::string> open_;
  static thread_local DesktopHandle current_;
};

thread_local DesktopHandle LinuxDesktops::current_ = 0;

class LinuxSecureAttention final : public SecureAttention {
 public:
  Error Load() override { return unavailable_; }
  Error SendSAS(bool) override { return unavailable_; }

 private:
  const Error unavailable_{"the secure attention sequence is not available on Linux"};
};

}  // namespace

Desktops& SystemDesktops() {
  static LinuxDesktops desktops;
  return desktops;
}

SecureAttention& SystemSecureAttention() {
  static LinuxSecureAttention sas;
  return sas;
}

}  // namespace qel::platform
