#include "agent2/control/integration.h"

#include <map>
#include <mutex>
#include <optional>

#include "integration/integration.h"

namespace qel::agent2 {

namespace {

std::mutex grants_mu;
std::map<std::string, integration::Grant>& grants() {
  static auto* m = new std::map<std::string, integration::Grant>;
  return *m;
}

std::optional<integration::Grant> grantOf(const std::string& kind) {
  std::lock_guard lock(grants_mu);
  auto it = grants().find(kind);
  if (it == grants().end()) return std::nullopt;
  return it->second;
}

}  // namespace

void applyIntegrationConfig(const agentstatus::Report& cfg) {
  if (cfg.Kind.empty()) return;
  std::lock_guard lock(grants_mu);
  if (cfg.Enabled.value_or(false) && !cfg.BaseURL.empty()) {
    grants()[cfg.Kind] = integration::Grant{cfg.Kind, cfg.BaseURL};
  } else {
    grants().erase(cfg.Kind);
  }
}

agentstatus::Report runIntegrationCall(const agentstatus::Report& call) {
  agentstatus::Report r;
  r.Type = std::string(agentstatus::kIntegrationResult);
  r.RequestID = call.RequestID;
  r.Kind = call.Kind;
  auto grant = grantOf(call.Kind);
  if (!grant) {
    r.Error = "интеграция на этом компьютере выключена";
    return r;
  }
  // A context of its own: the call finishes even when the control connection ends.
  auto reply = integration::Execute(Context(), *grant, call.HTTPMethod, call.URL,
                                    call.Authorization, call.HTTPBody);
  if (!reply) {
    r.Error = reply.error().Message();
    return r;
  }
  r.HTTPStatus = reply->status;
  r.HTTPBody = std::move(reply->body);  // made valid UTF-8 when the report is encoded
  return r;
}

void clearIntegrationGrants() {
  std::lock_guard lock(grants_mu);
  grants().clear();
}

}  // namespace qel::agent2
