// The settings file of the WinHTTP proxy simulation (proxy.h), as tests write it.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "platform/proxy.h"

namespace qel::platform {

// Linux simulation: the settings file (under the platform root's Windows folder).
std::filesystem::path ProxySettingsFile();

// Linux simulation: what the settings file holds; nullopt writes null (the call fails).
struct ProxySettings {
  std::optional<IEProxyConfig> current_user = IEProxyConfig{};
  std::optional<WinHTTPProxyInfo> default_config = WinHTTPProxyInfo{};
};
// Writes the settings file (creating its folder).
Error WriteProxySettings(const ProxySettings& settings);

}  // namespace qel::platform
