// Window stations and desktops of the calling session (OpenInputDesktop, SetThreadDesktop and
// the desktop's name), the session's connect state and number, and the secure attention
// sequence (SendSAS of sas.dll).
//
// On Linux a session has one desktop: the input desktop is always "Default", every thread starts
// on it, and the session's number and connect state are those of the simulated session table
// (sessions.h). The desktops' DACLs of every session's window station WinSta0 ("Default" and
// "Winlogon") are files under the platform root
// (ROOT/.kernel/Sessions/<id>/WinSta0/<desktop>.dacl); a desktop whose DACL was never written
// holds the system's defaults: LocalSystem full access on both, the session user and the
// Administrators full access on "Default". There is no secure attention sequence: loading it
// fails. Tests script other desktops, failures and SendSAS through platform/fake/fake_desktops.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sessions.h"

namespace qel::platform {

// A desktop handle (HDESK); 0 is none.
using DesktopHandle = std::uint64_t;

// Desktop access masks.
inline constexpr std::uint32_t kMaximumAllowed = 0x2000000;

// System error codes.
inline constexpr std::uint32_t kErrorBusy = 170;

// Session connect states: sessions.h (kWTSActive, kWTSDisconnected, ...).

// One access entry of a desktop's DACL: allow or deny the rights in mask to a SID.
struct DesktopAccessEntry {
  std::string sid;
  bool allow = true;
  std::uint32_t mask = 0;
  bool operator==(const DesktopAccessEntry&) const = default;
};

// Desktop-specific rights (DESKTOP_READOBJECTS ... DESKTOP_SWITCHDESKTOP) and all of them.
inline constexpr std::uint32_t kDesktopReadObjects = 0x1;
inline constexpr std::uint32_t kDesktopCreateWindow = 0x2;
inline constexpr std::uint32_t kDesktopEnumerate = 0x40;
inline constexpr std::uint32_t kDesktopWriteObjects = 0x80;
inline constexpr std::uint32_t kDesktopSwitchDesktop = 0x100;
inline constexpr std::uint32_t kDesktopAllRights = 0x1FF;
inline constexpr std::uint32_t kStandardRightsRequired = 0xF0000;

class Desktops {
 public:
  virtual ~Desktops() = default;
  // OpenInputDesktop (flags 0, not inheritable) with the access mask.
  virtual Result<DesktopHandle> OpenInputDesktop(std::uint32_t access) = 0;
  // OpenDesktopW of a desktop of the session's window station.
  virtual Result<DesktopHandle> OpenDesktop(std::string_view name, std::uint32_t access) = 0;
  virtual void CloseDesktop(DesktopHandle desktop) = 0;
  // GetThreadDesktop of the calling thread; 0 when it has none.
  virtual DesktopHandle ThreadDesktop() = 0;
  // SetThreadDesktop for the calling thread: 0 on success, else the system error code.
  virtual std::uint32_t SetThreadDesktop(DesktopHandle desktop) = 0;
  // The desktop's object name (GetUserObjectInformationW, UOI_NAME); nullopt when it fails.
  virtual std::optional<std::string> DesktopName(DesktopHandle desktop) = 0;
  // The connect state of the process's own session; nullopt when the query fails or answers
  // fewer than 4 bytes.
  virtual std::optional<std::uint32_t> SessionConnectState() = 0;
  // ProcessIdToSessionId of the own process; nullopt when it fails.
  virtual std::optional<std::uint32_t> ProcessSessionId() = 0;
  // The DACL of a desktop of a window station of a session (GetSecurityInfo, DACL only, on the
  // desktop opened with READ_CONTROL in that session): entries in order.
  virtual Result<std::vector<DesktopAccessEntry>> DesktopAccess(std::uint32_t session,
                                                                std::string_view station,
                                                                std::string_view desktop) = 0;
  // Writes the desktop's DACL (SetSecurityInfo, DACL only; owner, group and audit untouched).
  virtual Error SetDesktopAccess(std::uint32_t session, std::string_view station,
                                 std::string_view desktop,
                                 const std::vector<DesktopAccessEntry>& entries) = 0;
};

class SecureAttention {
 public:
  virtual ~SecureAttention() = default;
  // Loads sas.dll (once; later calls report the first result).
  virtual Error Load() = 0;
  // Calls SendSAS(as_user) and returns the platform's last error after it, nil when that is 0.
  virtual Error SendSAS(bool as_user) = 0;
};

// The system's own desktops and secure attention sequence.
Desktops& SystemDesktops();
SecureAttention& SystemSecureAttention();

}  // namespace qel::platform
