// The host's prompts, notices and alerts for the person at the computer, through the tray of
// the session (hostconsent), and the tray's session list and quiet mode (hostsessionui).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent2/control/control.h"
#include "hostconsent/queue.h"

namespace qel::agent2 {

class TrayFacilities : public HostFacilities {
 public:
  // env makes the queue's wiring for each call (the session may change between calls).
  explicit TrayFacilities(std::function<hostconsent::Env()> env = hostconsent::DefaultEnv);
  bool Prompt(const Context& ctx, const agentstatus::Report& req) override;
  bool PromptInvite(const Context& ctx, const agentstatus::Report& req) override;
  Error ApplyQuietMode(bool quiet) override;
  void ShowAlert(const std::string& title, const std::string& text, const Logger& log) override;
  void SupportView(const Context& ctx, std::mutex& consent_mu,
                   const std::function<void(const std::string&)>& write_ws,
                   const std::string& http_base, const std::string& token, bool insecure,
                   const Logger& log, const agentstatus::Report& req) override;
  // The same facilities with the queue, the answers and the notices of that session's tray.
  std::shared_ptr<HostFacilities> InSession(std::uint32_t session) override;

 private:
  std::function<hostconsent::Env()> env_;
};

// Which Windows session a control message names, directly or through the tunnel it belongs to;
// nullopt when it names none.
using SessionOfMessage = std::function<std::optional<std::uint32_t>(const agentstatus::Report&)>;

// Facilities that put each prompt of a message to the person at the Windows session the message
// names (base->InSession of it); what names no session, and everything else, goes to base.
class SessionRoutedFacilities final : public HostFacilities {
 public:
  SessionRoutedFacilities(std::shared_ptr<HostFacilities> base, SessionOfMessage session_of);
  bool Prompt(const Context& ctx, const agentstatus::Report& req) override;
  bool PromptInvite(const Context& ctx, const agentstatus::Report& req) override;
  agentstatus::Report RunIntegrationCall(const Context& ctx,
                                         const agentstatus::Report& call) override;
  void ApplyIntegrationConfig(const agentstatus::Report& cfg) override;
  Error ApplyQuietMode(bool quiet) override;
  Error ForceCheckAndApply(const Context& ctx, const std::string& http_base,
                           const std::string& channel, const std::string& token, bool insecure,
                           const Logger& log) override;
  Result<Bytes> BuildDiagnosticsZip() override;
  void SupportView(const Context& ctx, std::mutex& consent_mu,
                   const std::function<void(const std::string&)>& write_ws,
                   const std::string& http_base, const std::string& token, bool insecure,
                   const Logger& log, const agentstatus::Report& req) override;
  void ShowAlert(const std::string& title, const std::string& text, const Logger& log) override;
  std::shared_ptr<HostFacilities> InSession(std::uint32_t session) override;

 private:
  // The facilities for the message's session, else base.
  std::shared_ptr<HostFacilities> forMessage(const agentstatus::Report& msg);
  std::shared_ptr<HostFacilities> base_;
  SessionOfMessage session_of_;
};

// The facilities the control connections use when their arguments name none; until the
// program installs some, the declining defaults.
void SetHostFacilities(std::shared_ptr<HostFacilities> facilities);
std::shared_ptr<HostFacilities> installedHostFacilities();

}  // namespace qel::agent2
