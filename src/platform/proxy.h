// WinHTTP proxy settings: the current user's Internet Explorer proxy configuration
// (WinHttpGetIEProxyConfigForCurrentUser) and the default WinHTTP proxy configuration
// (WinHttpGetDefaultProxyConfiguration), as plain records.
//
// Linux simulation: both records are read from one settings file (platform/sim/proxyfile.h), a
// JSON object with the optional keys "current_user" ({"auto_detect", "auto_config_url", "proxy",
// "proxy_bypass"}) and "default" ({"access_type", "proxy", "proxy_bypass"}). A missing file or
// key reads as a machine with nothing configured (the calls succeed with empty records, access
// type "no proxy"); a key whose value is null makes that call fail, as a failing WinHTTP call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace qel::platform {

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG.
struct IEProxyConfig {
  bool auto_detect = false;
  std::string auto_config_url;
  std::string proxy;
  std::string proxy_bypass;
  bool operator==(const IEProxyConfig&) const = default;
};

// Access types of WINHTTP_PROXY_INFO.
inline constexpr std::uint32_t kProxyAccessDefault = 0;
inline constexpr std::uint32_t kProxyAccessNoProxy = 1;
inline constexpr std::uint32_t kProxyAccessNamedProxy = 3;
inline constexpr std::uint32_t kProxyAccessAutomatic = 4;

// WINHTTP_PROXY_INFO.
struct WinHTTPProxyInfo {
  std::uint32_t access_type = kProxyAccessNoProxy;
  std::string proxy;
  std::string proxy_bypass;
  bool operator==(const WinHTTPProxyInfo&) const = default;
};

// WinHttpGetIEProxyConfigForCurrentUser.
Result<IEProxyConfig> IEProxyConfigForCurrentUser();
// WinHttpGetDefaultProxyConfiguration.
Result<WinHTTPProxyInfo> DefaultProxyConfiguration();

}  // namespace qel::platform
