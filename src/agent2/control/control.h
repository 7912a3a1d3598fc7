// The control websocket of the stand-alone agent: status reports, keep-alive and the dispatch of
// the server's messages.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include "agent2/tunnel/tunnel.h"
#include "agentstatus/report.h"
#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "netutil/keepalive.h"

namespace qel::agent2 {

// What the control connection asks of the host's other facilities: prompts, integration calls,
// device settings, self-update, diagnostics, the support view and alerts. The defaults answer as
// a host without these facilities: every prompt is declined. Integration calls run against the
// grants of this process (integration.h).
class HostFacilities {
 public:
  virtual ~HostFacilities() = default;
  // The local user's answer to a consent prompt (false on refusal or time-out).
  virtual bool Prompt(const Context& ctx, const agentstatus::Report& req);
  virtual bool PromptInvite(const Context& ctx, const agentstatus::Report& req);
  // The integration_result for one integration_call.
  virtual agentstatus::Report RunIntegrationCall(const Context& ctx,
                                                 const agentstatus::Report& call);
  virtual void ApplyIntegrationConfig(const agentstatus::Report& cfg);
  virtual Error ApplyQuietMode(bool quiet);
  virtual Error ForceCheckAndApply(const Context& ctx, const std::string& http_base,
                                   const std::string& channel, const std::string& token,
                                   bool insecure, const Logger& log);
  virtual Result<Bytes> BuildDiagnosticsZip();
  // The support view; answers accepted = false through write_ws and the agent API by default.
  virtual void SupportView(const Context& ctx, std::mutex& consent_mu,
                           const std::function<void(const std::string&)>& write_ws,
                           const std::string& http_base, const std::string& token, bool insecure,
                           const Logger& log, const agentstatus::Report& req);
  virtual void ShowAlert(const std::string& title, const std::string& text, const Logger& log);
  // The facilities that reach the person at one Windows session; null when these reach one
  // place only (the default).
  virtual std::shared_ptr<HostFacilities> InSession(std::uint32_t session);
};

// The largest control message taken from the server: an integration_call with the largest body
// it may carry (64 KiB), every byte of it escaped as \u00XX, with its other keys beside it.
inline constexpr std::size_t kControlMessageLimit = 1 << 20;

struct ControlTiming {
  Duration status_every = std::chrono::seconds(30);
  Duration dial_timeout = std::chrono::seconds(10);
  netutil::KeepAliveTiming keepalive;
};

// What the broker's control connection does in place of the console agent's: the broker runs no
// tunnel itself but hands each to a helper, reports every session's state, and tells the
// helpers about connects and losses.
class BrokerRole {
 public:
  virtual ~BrokerRole() = default;
  // After a successful dial: raises the connection generation, logs the connect and sends
  // clear_direct to every helper; the connection's generation.
  virtual std::uint64_t Connected(const Logger& log) = 0;
  virtual agentstatus::Report Status() = 0;
  // Starts the hand-over of an open_tunnel (session id not empty) to a helper.
  virtual void OpenTunnel(const agentstatus::Report& msg) = 0;
  virtual void CloseTunnel(const agentstatus::Report& msg) = 0;
  // After the connection of that generation has ended: the drop task.
  virtual void Lost(std::uint64_t generation) = 0;
};

struct AgentArgs {
  std::string http_base;
  std::string ws_base;
  std::string token;
  std::string rdp_addr;
  std::string hostname;
  std::string update_channel = "stable";
  std::atomic<std::int32_t>* active_tunnels = nullptr;
  bool allow_insecure = false;
  bool oneshot = false;
  std::function<void()> on_ready;
  std::shared_ptr<HostFacilities> facilities;  // null: the installed ones (facilities.h)
  std::shared_ptr<BrokerRole> broker;          // set: the broker's control connection
  ScreenHostFactory screen_host;               // the screen side of the tunnels it opens
  ControlTiming timing;
};

// One control connection: returns the dial error or the read error that ended it. With
// args.broker it is the broker's connection (runBrokerAgent).
Error runAgent(const Context& ctx, const Logger& log, const AgentArgs& args);

// The agent_status report as this agent writes it.
agentstatus::Report buildStatus(const std::string& rdp_addr, bool oneshot);

// Waits until every consent or invite answer the user has given is sent (over the control
// connection and as its request), or the time passes; true when none is left to send. A mode
// that ends its access waits for them first, so that the server has the answer before the close.
bool waitAnswersSent(Duration timeout);

// Claims an invite id for its one prompt: true only the first time the id is seen.
bool claimInvitePrompt(const std::string& invite_id);
// Gives a claimed id back (its prompt could not be started).
void unclaimInvitePrompt(const std::string& invite_id);

// Uploads the diagnostics archive for one request; reports only in the log.
void uploadDiagnostics(const Context& ctx, const Logger& log, const std::string& http_base,
                       const std::string& token, const std::string& request_id, bool insecure,
                       HostFacilities& facilities);

}  // namespace qel::agent2
