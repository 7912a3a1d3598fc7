#include "desktop/clientauth/clientauth.h"

#include "desktop/secret/secret.h"

namespace qel::clientauth {

void Persist(std::string_view server, std::string_view email, std::string_view /*token*/,
             std::string_view org_name, std::string_view org_code, std::string_view password,
             bool remember) {
  auto loaded = config::LoadClient();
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
  (void)config::SaveClient(cfg);
}

std::string LoadSecret(const std::optional<config::ClientConfig>& cfg) {
  if (!cfg || cfg->secret.empty()) return {};
  auto p = secret::Unprotect(cfg->secret);
  return p ? *p : std::string();
}

}  // namespace qel::clientauth
