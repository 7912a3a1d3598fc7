// The support view: the person at this computer is asked whether to look at another computer of
// the organisation; on consent this computer joins that session as its viewer.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "agentstatus/report.h"
#include "base/context.h"
#include "base/log.h"
#include "gateway/session/attach.h"
#include "hostconsent/consent.h"

namespace qel::agent2 {

// What the handler needs of the host (tests give their own).
struct SupportViewDeps {
  std::function<hostconsent::SupportViewAnswer(const Context&, const agentstatus::Report& req)>
      prompt;
  std::function<Error(const Context& ctx, const std::string& http_base, const std::string& token,
                      const std::string& session_id, bool accepted, const std::string& comment,
                      bool insecure)>
      post_response;
  std::function<Result<session::ActiveSessionPtr>(const Context&, session::AttachViewerOptions)>
      attach;
  std::function<void(const std::string& title, const std::string& text)> alert;
};

// One support-view request: the prompt (under consent_mu, released as soon as it is answered),
// the answer on the control connection and by HTTP, then the view, which this call waits out.
void runSupportView(const SupportViewDeps& deps, const Context& ctx, std::mutex& consent_mu,
                    const std::function<void(const std::string&)>& write_ws,
                    const std::string& http_base, const std::string& token, bool insecure,
                    const Logger& log, const agentstatus::Report& req);

// The host's wiring: the tray prompt and alert of env, the tray or the operator program's
// viewer window for a screen view (never a window in the services session, where nobody sees
// it), the platform's Remote Desktop client for an RDP view.
SupportViewDeps traySupportViewDeps(std::function<hostconsent::Env()> env);

// Appends one line ("2026-02-10 10:00:00 text") to support-view.log in the configuration folder;
// write failures are ignored.
void supportViewLog(const std::string& text);

}  // namespace qel::agent2
