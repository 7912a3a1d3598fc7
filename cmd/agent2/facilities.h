// The host's prompts, notices and alerts for the person at the computer, through the tray of
// the session (hostconsent), and the tray's session list and quiet mode (hostsessionui).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "agent2/control.h"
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

 private:
  std::function<hostconsent::Env()> env_;
};

// The facilities the control connections use when their arguments name none; until the
// program installs some, the declining defaults.
void SetHostFacilities(std::shared_ptr<HostFacilities> facilities);
std::shared_ptr<HostFacilities> installedHostFacilities();

// The connection notice of each host tunnel; none until the program installs it.
using ConnectionNotice = std::function<void(const std::string& requester, const std::string& mode)>;
void SetConnectionNotice(ConnectionNotice notice);
// Shows the notice of one tunnel in a task of its own.
void announceConnected(const std::string& requester, const std::string& mode);

}  // namespace qel::agent2
