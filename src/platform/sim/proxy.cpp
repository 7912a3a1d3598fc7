// WinHTTP proxy settings on Linux: a JSON settings file under the platform root.
#include "platform/proxy.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/knownfolders.h"
#include "platform/sim/proxyfile.h"

namespace qel::platform {

namespace {

using nlohmann::json;

// The file's object, or nullopt when there is no file; a file that does not parse is an error.
Result<std::optional<json>> ReadSettings() {
  std::ifstream in(ProxySettingsFile(), std::ios::binary);
  if (!in) return std::optional<json>();
  std::stringstream ss;
  ss << in.rdbuf();
  json doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Unexpected(
        Errorf("winhttp: settings file {} is not a JSON object", ProxySettingsFile().string()));
  }
  return std::optional<json>(std::move(doc));
}

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The record under key: nullopt when absent (nothing configured), an error when null.
Result<std::optional<json>> Section(const char* call, const char* key) {
  auto doc = ReadSettings();
  if (!doc) return Unexpected(Wrapf(doc.error(), "{}", call));
  if (!*doc) return std::optional<json>();
  auto it = (*doc)->find(key);
  if (it == (*doc)->end()) return std::optional<json>();
  if (!it->is_object()) return Unexpected(Errorf("{}: the operation failed", call));
  return std::optional<json>(*it);
}

}  // namespace

std::filesystem::path ProxySettingsFile() {
  return PlatformRoot() / "Windows" / "qel-sim" / "winhttp-proxy.json";
}

Result<IEProxyConfig> IEProxyConfigForCurrentUser() {
  auto sec = Section("WinHttpGetIEProxyConfigForCurrentUser", "current_user");
  if (!sec) return Unexpected(sec.error());
  IEProxyConfig cfg;
  if (!*sec) return cfg;
  const json& o = **sec;
  if (auto it = o.find("auto_detect"); it != o.end() && it->is_boolean()) {
    cfg.auto_detect = it->get<bool>();
  }
  cfg.auto_config_url = Text(o, "auto_config_url");
  cfg.proxy = Text(o, "proxy");
  cfg.proxy_bypass = Text(o, "proxy_bypass");
  return cfg;
}

Result<WinHTTPProxyInfo> DefaultProxyConfiguration() {
  auto sec = Section("WinHttpGetDefaultProxyConfiguration", "default");
  if (!sec) return Unexpected(sec.error());
  WinHTTPProxyInfo info;
  if (!*sec) return info;
  const json& o = **sec;
  if (auto it = o.find("access_type"); it != o.end() && it->is_number_unsigned()) {
    info.access_type = it->get<std::uint32_t>();
  }
  info.proxy = Text(o, "proxy");
  info.proxy_bypass = Text(o, "proxy_bypass");
  return info;
}

Error WriteProxySettings(const ProxySettings& settings) {
  json doc = json::object();
  if (settings.current_user) {
    const auto& c = *settings.current_user;
    doc["current_user"] = {{"auto_detect", c.auto_detect},
                           {"auto_config_url", c.auto_config_url},
                           {"proxy", c.proxy},
                           {"proxy_bypass", c.proxy_bypass}};
  } else {
    doc["current_user"] = nullptr;
  }
  if (settings.default_config) {
    const auto& d = *settings.default_config;
    doc["default"] = {
        {"access_type", d.access_type}, {"proxy", d.proxy}, {"proxy_bypass", d.proxy_bypass}};
  } else {
    doc["default"] = nullptr;
  }
  const auto path = ProxySettingsFile();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Errorf("winhttp: create {}: {}", path.parent_path().string(), ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << doc.dump(2);
  out.close();
  if (!out) return Errorf("winhttp: write {}", path.string());
  return {};
}

}  // namespace qel::platform
