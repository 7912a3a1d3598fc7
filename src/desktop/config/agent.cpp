#include "desktop/config/agent.h"

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/machinefile.h"
#include "product/product.h"

namespace qel::config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const Error& ErrSaveNotAllowed = *new Error("config: agent.json is not writable by this process");

namespace {

constexpr std::size_t kMaxAgentFile = 1 << 20;

// The file's text. Only a regular file is read: opening a FIFO waits for a writer that may never
// come, and a device may never end.
Result<std::string> ReadRegular(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && st.type() != fs::file_type::regular && st.type() != fs::file_type::not_found) {
    return Unexpected(Errorf("read {}: not a regular file", path.string()));
  }
  return ReadFileLimited(path, kMaxAgentFile);
}

enum class Field { kServer, kServers, kToken, kDeviceID, kOrgName, kOrgCode, kActiveURL };

struct FieldName {
  Field field;
  std::string_view key;
};

constexpr FieldName kFields[] = {
    {Field::kServer, "server"},        {Field::kServers, "servers"},  {Field::kToken, "token"},
    {Field::kDeviceID, "device_id"},   {Field::kOrgName, "org_name"}, {Field::kOrgCode, "org_code"},
    {Field::kActiveURL, "active_url"},
};

const FieldName* FindModeled(std::string_view key) {
  for (const auto& f : kFields) {
    if (EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

std::string_view Kind(const ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

std::string* TextField(AgentConfig& cfg, Field f) {
  switch (f) {
    case Field::kServer:
      return &cfg.server;
    case Field::kToken:
      return &cfg.token;
    case Field::kDeviceID:
      return &cfg.device_id;
    case Field::kOrgName:
      return &cfg.org_name;
    case Field::kOrgCode:
      return &cfg.org_code;
    case Field::kActiveURL:
      return &cfg.active_url;
    case Field::kServers:
      break;
  }
  return nullptr;
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string Env(std::string_view name) {
  return platform::Getenv(name).value_or("");
}

}  // namespace

fs::path AgentConfigDir() {
  return product::ConfigDir();
}

fs::path AgentConfigFile() {
  return AgentConfigDir() / "agent.json";
}

std::vector<fs::path> AgentCandidateFiles() {
  std::vector<fs::path> raw = {AgentConfigFile(),
                               product::ProgramDataBase() / "QELGateway" / "agent.json"};
  if (std::string app_data = Env("APPDATA"); !app_data.empty()) {
    raw.push_back(fs::path(app_data) / "QELGateway" / "agent.json");
  }
  std::vector<fs::path> out;
  for (const auto& p : raw) {
    if (p.empty()) continue;
    std::string norm = p.lexically_normal().string();
    bool seen = false;
    for (const auto& q : out) {
      if (EqualFoldASCII(q.lexically_normal().string(), norm)) seen = true;
    }
    if (!seen) out.push_back(p);
  }
  return out;
}

Result<AgentConfig> DecodeAgent(std::string_view text) {
  auto doc = ParseOrderedJson(text);
  if (!doc) return Unexpected(doc.error());
  AgentConfig cfg;
  if (doc->is_null()) return cfg;
  if (!doc->is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal {} into the agent configuration", Kind(*doc)));
  }
  Error first;
  auto type_error = [&](std::string_view kind, std::string_view key, std::string_view type) {
    if (!first) {
      first = Errorf("json: cannot unmarshal {} into field {} of type {}", kind, key, type);
    }
  };
  // Members in file order: a later spelling of the same key wins.
  for (const auto& [key, value] : doc->items()) {
    const FieldName* f = FindModeled(key);
    if (!f || value.is_null()) continue;
    if (f->field == Field::kServers) {
      if (!value.is_array()) {
        type_error(Kind(value), f->key, "[]string");
        continue;
      }
      std::vector<std::string> list;
      for (const auto& item : value) {
        if (item.is_null()) {
          list.emplace_back();
        } else if (item.is_string()) {
          list.push_back(item.get<std::string>());
        } else {
          type_error(Kind(item), f->key, "string");
          list.emplace_back();
        }
      }
      cfg.servers = std::move(list);
      continue;
    }
    if (!value.is_string()) {
      type_error(Kind(value), f->key, "string");
      continue;
    }
    *TextField(cfg, f->field) = value.get<std::string>();
  }
  if (first) return Unexpected(first);
  return cfg;
}

std::string EncodeAgent(const AgentConfig& cfg, std::string_view existing) {
  ordered_json doc = ordered_json::object();
  doc["server"] = cfg.server;
  if (!cfg.servers.empty()) doc["servers"] = cfg.servers;
  doc["token"] = cfg.token;
  if (!cfg.device_id.empty()) doc["device_id"] = cfg.device_id;
  if (!cfg.org_name.empty()) doc["org_name"] = cfg.org_name;
  if (!cfg.org_code.empty()) doc["org_code"] = cfg.org_code;
  if (!cfg.active_url.empty()) doc["active_url"] = cfg.active_url;
  // Keys that other programs keep in this file (the installer's, the tray's) stay as they are.
  if (!existing.empty()) {
    if (auto old = ParseOrderedJson(existing); old && old->is_object()) {
      for (const auto& [key, value] : old->items()) {
        if (FindModeled(key) || doc.contains(key)) continue;
        doc[key] = value;
      }
    }
  }
  return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<AgentConfig> LoadAgent() {
  std::optional<AgentConfig> without_token;
  for (const auto& path : AgentCandidateFiles()) {
    auto text = ReadRegular(path);
    if (!text) {
      if (!Is(text.error(), ErrNotExist)) {
        DefaultLogger().Warn("agent.json skipped",
                             {{"path", path.string()}, {"err", text.error()}});
      }
      continue;
    }
    auto cfg = DecodeAgent(*text);
    if (!cfg) {
      if (!without_token) return Unexpected(Wrapf(cfg.error(), "{}", path.string()));
      DefaultLogger().Warn("agent.json skipped", {{"path", path.string()}, {"err", cfg.error()}});
      continue;
    }
    if (!IsBlank(cfg->token)) return cfg;
    if (!without_token) without_token = std::move(*cfg);
  }
  if (without_token) return *without_token;
  return Unexpected(ErrNotExist);
}

Error SaveAgent(const AgentConfig& cfg) {
  const fs::path path = AgentConfigFile();
  auto skipped = [&](const Error& why) {
    DefaultLogger().Warn("agent.json save skipped: this process may not write it",
                         {{"path", path.string()}, {"err", why}});
    return Error(ErrSaveNotAllowed.Message() + ": " + why.Message(), ErrSaveNotAllowed);
  };
  if (Error e = MakeDirs(path.parent_path(), 0755)) {
    return Is(e, ErrPermission) ? skipped(e) : e;
  }
  if (Error e = platform::CheckMayReplace(path)) return skipped(e);
  std::string existing;
  if (auto old = ReadRegular(path)) existing = std::move(*old);
  return platform::WriteMachineFile(path, EncodeAgent(cfg, existing));
}

}  // namespace qel::config
