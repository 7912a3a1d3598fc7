#include "agent2/control/facilities.h"

#include <mutex>

#include "agent2/supportview/supportview.h"
#include "agent2/tasks/tasks.h"
#include "hostconsent/consent.h"
#include "hostsessionui/sessionui.h"

namespace qel::agent2 {

namespace {

std::mutex g_mu;
std::shared_ptr<HostFacilities> g_facilities;

}  // namespace

TrayFacilities::TrayFacilities(std::function<hostconsent::Env()> env) : env_(std::move(env)) {}

bool TrayFacilities::Prompt(const Context& ctx, const agentstatus::Report& req) {
  return hostconsent::Prompt(ctx, env_(), req.RequesterEmail, req.Mode, req.IsGuest, req.IsSupport);
}

bool TrayFacilities::PromptInvite(const Context& ctx, const agentstatus::Report& req) {
  return hostconsent::PromptInvite(ctx, env_(), req.InviteID, req.RequesterEmail, req.InviteCode,
                                   req.DeviceName);
}

Error TrayFacilities::ApplyQuietMode(bool quiet) {
  return hostsessionui::ApplyQuietMode(env_().place.config_dir, quiet);
}

void TrayFacilities::SupportView(const Context& ctx, std::mutex& consent_mu,
                                 const std::function<void(const std::string&)>& write_ws,
                                 const std::string& http_base, const std::string& token,
                                 bool insecure, const Logger& log, const agentstatus::Report& req) {
  auto env = [this, log] {
    hostconsent::Env e = env_();
    e.log = log;
    return e;
  };
  runSupportView(traySupportViewDeps(env), ctx, consent_mu, write_ws, http_base, token, insecure,
                 log, req);
}

void TrayFacilities::ShowAlert(const std::string& title, const std::string& text,
                               const Logger& log) {
  hostconsent::Env env = env_();
  env.log = log;
  hostconsent::ShowAlert(env, title, text);
}

std::shared_ptr<HostFacilities> TrayFacilities::InSession(std::uint32_t session) {
  return std::make_shared<TrayFacilities>([env = env_, session] {
    hostconsent::Env e = env();
    e.place = hostsessionui::PlaceFor(session);
    e.tray_running = [session] { return hostconsent::trayAppRunningIn(session); };
    return e;
  });
}

SessionRoutedFacilities::SessionRoutedFacilities(std::shared_ptr<HostFacilities> base,
                                                 SessionOfMessage session_of)
    : base_(std::move(base)), session_of_(std::move(session_of)) {}

std::shared_ptr<HostFacilities> SessionRoutedFacilities::forMessage(
    const agentstatus::Report& msg) {
  if (auto session = session_of_ ? session_of_(msg) : std::nullopt) {
    if (auto f = base_->InSession(*session)) return f;
  }
  return base_;
}

bool SessionRoutedFacilities::Prompt(const Context& ctx, const agentstatus::Report& req) {
  return forMessage(req)->Prompt(ctx, req);
}
bool SessionRoutedFacilities::PromptInvite(const Context& ctx, const agentstatus::Report& req) {
  return forMessage(req)->PromptInvite(ctx, req);
}
agentstatus::Report SessionRoutedFacilities::RunIntegrationCall(const Context& ctx,
                                                                const agentstatus::Report& call) {
  return base_->RunIntegrationCall(ctx, call);
}
void SessionRoutedFacilities::ApplyIntegrationConfig(const agentstatus::Report& cfg) {
  base_->ApplyIntegrationConfig(cfg);
}
Error SessionRoutedFacilities::ApplyQuietMode(bool quiet) {
  return base_->ApplyQuietMode(quiet);
}
Error SessionRoutedFacilities::ForceCheckAndApply(const Context& ctx, const std::string& http_base,
                                                  const std::string& channel,
                                                  const std::string& token, bool insecure,
                                                  const Logger& log) {
  return base_->ForceCheckAndApply(ctx, http_base, channel, token, insecure, log);
}
Result<Bytes> SessionRoutedFacilities::BuildDiagnosticsZip() {
  return base_->BuildDiagnosticsZip();
}
void SessionRoutedFacilities::SupportView(const Context& ctx, std::mutex& consent_mu,
                                          const std::function<void(const std::string&)>& write_ws,
                                          const std::string& http_base, const std::string& token,
                                          bool insecure, const Logger& log,
                                          const agentstatus::Report& req) {
  forMessage(req)->SupportView(ctx, consent_mu, write_ws, http_base, token, insecure, log, req);
}
void SessionRoutedFacilities::ShowAlert(const std::string& title, const std::string& text,
                                        const Logger& log) {
  base_->ShowAlert(title, text, log);
}
std::shared_ptr<HostFacilities> SessionRoutedFacilities::InSession(std::uint32_t session) {
  return base_->InSession(session);
}

void SetHostFacilities(std::shared_ptr<HostFacilities> facilities) {
  std::lock_guard lock(g_mu);
  g_facilities = std::move(facilities);
}

std::shared_ptr<HostFacilities> installedHostFacilities() {
  std::lock_guard lock(g_mu);
  return g_facilities ? g_facilities : std::make_shared<HostFacilities>();
}

}  // namespace qel::agent2
