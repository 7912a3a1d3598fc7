#include <nlohmann/json.hpp>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/strings.h"
#include "desktop/config/agent.h"
#include "netutil/url.h"
#include "platform/sessions.h"
#include "product/product.h"
#include "setup/service.h"
#include "setup/setup.h"

namespace qel::setup {

namespace fs = std::filesystem;

namespace {

std::string jsonText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string LocalDeviceID() {
  auto text = ReadFileLimited(config::AgentConfigFile(), 1 << 20);
  if (!text) return {};
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) return {};
  return std::string(TrimSpaceASCII(jsonText(*j, "device_id")));
}

bool processRunning(std::string_view image) {
  auto list = platform::SystemSessions().Processes();
  if (!list) return false;
  std::string want = ToLowerASCII(image);
  for (const auto& p : *list) {
    std::string name = p.name.substr(0, 260);
    if (ToLowerASCII(name) == want) return true;
  }
  return false;
}

std::string FileBuildID(const fs::path& path) {
  auto data = ReadFileLimited(path, std::size_t{1} << 30);
  if (!data) return {};
  return autoupdate::SHA256Hex(AsBytes(*data)).substr(0, 24);
}

std::string ReadAgentBuildID(const fs::path& folder) {
  if (auto b = ReadFileLimited(folder / "agent.build", 1 << 16)) {
    auto t = TrimSpaceASCII(*b);
    if (!t.empty()) return std::string(t);
  }
  return FileBuildID(folder / product::AgentExe());
}

bool LocalAgentInstalled() {
  bool files = pathExists(product::InstallDir() / product::AgentExe()) &&
               pathExists(config::AgentConfigFile());
  return files || ServiceInstalled();
}

AgentStatus LocalAgentStatus(std::string_view expected_build) {
  AgentStatus s;
  s.expected_build = std::string(expected_build);
  s.install_dir = product::InstallDir().string();
  s.start_hint = "Пуск → QEL Agent";
  s.installed = LocalAgentInstalled();
  if (s.installed) {
    s.running = processRunning(product::AgentExe());
    s.build = ReadAgentBuildID(product::InstallDir());
    s.device_id = LocalDeviceID();
  }
  s.outdated = !s.expected_build.empty() && !s.build.empty() && s.build != s.expected_build;
  return s;
}

bool endpointIsIP(std::string_view text) {
  std::string host(text);
  if (text.find("://") != std::string_view::npos) {
    auto u = netutil::ParseURL(text);
    if (!u) return false;
    host = u->Hostname();
  }
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return ParseIPv4(h).has_value() || ParseIPv6(h).has_value();
}

std::string preferredEndpoint(std::string_view active_url, const std::vector<std::string>& servers,
                              std::string_view server) {
  std::vector<std::string> cands;
  auto add = [&](std::string_view c) {
    auto t = TrimSpaceASCII(c);
    if (!t.empty()) cands.emplace_back(t);
  };
  add(active_url);
  for (const auto& s : servers) add(s);
  add(server);
  for (const auto& c : cands) {
    if (!endpointIsIP(c)) return c;
  }
  return cands.empty() ? std::string() : cands.front();
}

Result<AgentCredentials> ParseAgentCredentials(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error(e.what()));
  }
  if (!j.is_object()) return Unexpected(Error("agent credentials are not a JSON object"));
  std::vector<std::string> servers;
  if (auto it = j.find("servers"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) servers.push_back(v.get<std::string>());
    }
  }
  AgentCredentials c;
  c.server = preferredEndpoint(jsonText(j, "active_url"), servers, jsonText(j, "server"));
  c.token = std::string(TrimSpaceASCII(jsonText(j, "token")));
  if (auto it = j.find("allow_insecure"); it != j.end() && it->is_boolean()) {
    c.allow_insecure = it->get<bool>();
  }
  if (c.server.empty() || c.token.empty()) {
    return Unexpected(Error("agent credentials incomplete"));
  }
  if (c.server.find("://") == std::string::npos) c.server = "https://" + c.server;
  while (!c.server.empty() && c.server.back() == '/') c.server.pop_back();
  return c;
}

Result<AgentCredentials> LocalAgentCredentials() {
  auto text = ReadFileLimited(config::AgentConfigFile(), 1 << 20);
  if (!text) return Unexpected(text.error());
  return ParseAgentCredentials(*text);
}

}  // namespace qel::setup
