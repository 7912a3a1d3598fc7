// The Linux desktops: one desktop, "Default", that every thread is on from its start.
#include "platform/desktops.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "platform/knownfolders.h"

#include "platform/sessions.h"
#include "platform/sim/sessiontable.h"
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

  std::optional<std::uint32_t> SessionConnectState() override {
    auto table = SessionTable::Load();
    const auto* s = table.Find(CurrentSessionId());
    if (!s) return std::nullopt;
    return s->state;
  }

  std::optional<std::uint32_t> ProcessSessionId() override {
    SessionId id = CurrentSessionId();
    if (id == kNoSession) return std::nullopt;
    return id;
  }

  Result<std::vector<DesktopAccessEntry>> DesktopAccess(std::uint32_t session,
                                                        std::string_view station,
                                                        std::string_view desktop) override {
    auto where = locate(session, station, desktop);
    if (!where) return Unexpected(where.error());
    std::ifstream in(where->file, std::ios::binary);
    if (!in) return where->defaults;
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = ParseJson(ss.str());
    if (!doc || !doc->is_array()) return Unexpected(Error("desktop DACL: unreadable"));
    std::vector<DesktopAccessEntry> out;
    for (const auto& e : *doc) {
      DesktopAccessEntry a;
      unsigned mask = 0;
      (void)ReadField(e, "sid", a.sid);
      (void)ReadField(e, "allow", a.allow);
      (void)ReadField(e, "mask", mask);
      a.mask = mask;
      out.push_back(std::move(a));
    }
    return out;
  }

  Error SetDesktopAccess(std::uint32_t session, std::string_view station, std::string_view desktop,
                         const std::vector<DesktopAccessEntry>& entries) override {
    auto where = locate(session, station, desktop);
    if (!where) return where.error();
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& e : entries)
      doc.push_back({{"sid", e.sid}, {"allow", e.allow}, {"mask", e.mask}});
    std::error_code ec;
    std::filesystem::create_directories(where->file.parent_path(), ec);
    if (ec) return Errorf("desktop DACL: {}", ec.message());
    return WriteFileAtomic(where->file, DumpJson(doc));
  }

 private:
  struct DaclFile {
    std::filesystem::path file;
    std::vector<DesktopAccessEntry> defaults;
  };

  // The file of a desktop's DACL and the entries it holds by default; error 2 for a session,
  // window station or desktop that does not exist.
  static Result<DaclFile> locate(std::uint32_t session, std::string_view station,
                                 std::string_view desktop) {
    auto table = SessionTable::Load();
    const auto* s = table.Find(session);
    if (!s || !detail::EqualFoldAscii(station, "WinSta0")) return Unexpected(SystemError(2));
    const bool user_desktop = detail::EqualFoldAscii(desktop, "Default");
    if (!user_desktop && !detail::EqualFoldAscii(desktop, "Winlogon")) {
      return Unexpected(SystemError(2));
    }
    constexpr std::uint32_t kFull = kStandardRightsRequired | kDesktopAllRights;
    DaclFile out;
    out.file = PlatformRoot() / ".kernel" / "Sessions" / std::to_string(session) / "WinSta0" /
               (user_desktop ? "Default.dacl" : "Winlogon.dacl");
    out.defaults.push_back({std::string(kLocalSystemSid), true, kFull});
    if (user_desktop) {
      out.defaults.push_back({std::string(kAdministratorsSid), true, kFull});
      if (!s->user.empty()) out.defaults.push_back({AccountSid(s->Account()), true, kFull});
    }
    return out;
  }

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
