#include "desktop/config/client.h"

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "platform/knownfolders.h"

namespace qel::config {

namespace {
constexpr std::size_t kMaxClientFile = 1 << 20;
}  // namespace

Result<std::filesystem::path> ClientConfigPath() {
  auto dir = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  if (!dir) return Unexpected(Wrap(dir.error(), "config: user application data folder"));
  return *dir / "QELGateway" / "client.json";
}

Result<ClientConfig> DecodeClient(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Unexpected(doc.error());
  ClientConfig c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return Unexpected(Error("config: client.json is not a JSON object"));
  for (Error e : {ReadField(*doc, "server", c.server), ReadField(*doc, "servers", c.servers),
                  ReadField(*doc, "email", c.email), ReadField(*doc, "token", c.token),
                  ReadField(*doc, "org_name", c.org_name), ReadField(*doc, "org_code", c.org_code),
                  ReadField(*doc, "active_url", c.active_url),
                  ReadField(*doc, "remember", c.remember), ReadField(*doc, "secret", c.secret)}) {
    if (e) return Unexpected(Wrap(e, "config: client.json"));
  }
  return c;
}

std::string EncodeClient(const ClientConfig& cfg) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["server"] = cfg.server;
  if (!cfg.servers.empty()) doc["servers"] = cfg.servers;
  doc["email"] = cfg.email;
  if (!cfg.token.empty()) doc["token"] = cfg.token;
  if (!cfg.org_name.empty()) doc["org_name"] = cfg.org_name;
  if (!cfg.org_code.empty()) doc["org_code"] = cfg.org_code;
  if (!cfg.active_url.empty()) doc["active_url"] = cfg.active_url;
  if (cfg.remember) doc["remember"] = true;
  if (!cfg.secret.empty()) doc["secret"] = cfg.secret;
  return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<ClientConfig> LoadClient() {
  auto path = ClientConfigPath();
  if (!path) return Unexpected(path.error());
  auto text = ReadFileLimited(*path, kMaxClientFile);
  if (!text) return Unexpected(text.error());
  return DecodeClient(*text);
}

Error SaveClient(const ClientConfig& cfg) {
  auto path = ClientConfigPath();
  if (!path) return path.error();
  if (Error e = MakeDirs(path->parent_path(), 0755)) return e;
  return WriteFileAtomicUnique(*path, EncodeClient(cfg));
}

}  // namespace qel::config
