// Window stations and desktops of the calling session (OpenInputDesktop, SetThreadDesktop and
// the desktop's name), the session's connect state and number, and the secure attention
// sequence (SendSAS of sas.dll).
//
// On Linux a session has one desktop: the input desktop is always "Default", every thread starts
// on it, and the session is always connected. There is no secure attention sequence: loading it
// fails. Tests script other desktops, failures and SendSAS through platform/fake/fake_desktops.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel::platform {

// A desktop handle (HDESK); 0 is none.
using DesktopHandle = std::uint64_t;

// Desktop access masks.
inline constexpr std::uint32_t kMaximumAllowed = 0x2000000;

// System error codes.
inline constexpr std::uint32_t kErrorBusy = 170;

// Session connect states (WTS_CONNECTSTATE_CLASS).
inline constexpr std::uint32_t kWTSActive = 0;
inline constexpr std::uint32_t kWTSDisconnected = 4;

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
