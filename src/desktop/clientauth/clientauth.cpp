#include "desktop/clientauth/clientauth.h"

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "desktop/secret/secret.h"

namespace qel::clientauth {

namespace {

// Keeps a client file that is there but does not read as one beside it, so that the next write
// does not lose what it held.
void keepUnreadable(const Error& why) {
  auto path = config::ClientConfigPath();
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return;
  std::filesystem::path bad = path->string() + ".bad";
  std::filesystem::copy_file(*path, bad, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    LogPrintf("client file {} is unreadable ({}) and could not be kept: {}", path->string(),
              why.Message(), ec.message());
    return;
  }
  LogPrintf("client file {} is unreadable ({}); kept as {}", path->string(), why.Message(),
            bad.string());
}

}  // namespace

Error Persist(std::string_view server, std::string_view email, std::string_view /*token*/,
              std::string_view org_name, std::string_view org_code, std::string_view password,
              bool remember) {
  auto loaded = config::LoadClient();
  if (!loaded) keepUnreadable(loaded.error());
  config::ClientConfig cfg = loaded ? *loaded : config::ClientConfig{};
  if (!server.empty()) cfg.server = std::string(server);
  cfg.token.clear();
  if (remember) {
    cfg.email = std::string(email);
    cfg.org_name = std::string(org_name);
    cfg.org_code = std::string(org_code);
    cfg.remember = true;
    if (!password.empty()) {
      if (auto s = secret::Protect(password)) cfg.secret = *s;
    }
  } else {
    cfg.email.clear();
    cfg.org_name.clear();
    cfg.org_code.clear();
    cfg.secret.clear();
    cfg.remember = false;
  }
  return config::SaveClient(cfg);
}

std::string LoadSecret(const std::optional<config::ClientConfig>& cfg) {
  if (!cfg || cfg->secret.empty()) return {};
  auto p = secret::Unprotect(cfg->secret);
  return p ? *p : std::string();
}

}  // namespace qel::clientauth
