// The agent-update routes of the control server: the update policy of each device, the signed
// manifest, signature and package of each channel, and the diagnostics archives the agents
// uploaded. Tests publish releases here directly or through the admin API.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controlserver/engine.h"
#include "fixtures/http_server.h"

namespace qel::controlserver {

struct UpdatePolicySpec {
  bool auto_update_enabled = true;
  std::string channel = "stable";
  // Sent in place of the JSON record when not empty (bad or oversized replies).
  std::string raw_body;
  int status = 200;
};

struct DiagnosticsUpload {
  std::string device_id;
  std::string request_id;
  std::string body;
};

class UpdateRoutes {
 public:
  // device_of answers the device of an agent token (nullopt for an unknown one).
  explicit UpdateRoutes(std::function<std::optional<std::string>(const std::string&)> device_of)
      : device_of_(std::move(device_of)) {}

  // The answer of an update route, or nullopt for a path that is not one.
  std::optional<fixtures::ServerResponse> Route(const fixtures::ServerRequest& req);

  // Serves r on a channel ("stable", "preview"): /api/agent-updates/<channel>/manifest and
  // /signature, and the package at its path.
  void Publish(const std::string& channel, AgentRelease r);
  void Withdraw(const std::string& channel);
  // The policy of one device ("" for every device without one of its own).
  void SetPolicy(const std::string& device_id, UpdatePolicySpec p);

  void RecordDiagnostics(DiagnosticsUpload u);
  std::vector<DiagnosticsUpload> Diagnostics() const;

 private:
  mutable std::mutex mu_;
  std::function<std::optional<std::string>(const std::string&)> device_of_;
  std::map<std::string, AgentRelease> releases_;
  std::map<std::string, UpdatePolicySpec> policies_;
  std::vector<DiagnosticsUpload> uploads_;
};

// The admin API's update calls (seg without the leading "updates"):
//   POST /updates/<channel>  {"files": {name: text}, "version", "published_at", "channel"}
//     signs a release of those files with the key test builds trust and publishes it;
//   DELETE /updates/<channel>;
//   POST /updates/policy  {"device_id", "auto_update_enabled", "channel"};
//   GET /updates/diagnostics  the uploaded archives (base64).
fixtures::ServerResponse ServeUpdateAdmin(UpdateRoutes& routes, const fixtures::ServerRequest& req,
                                          const std::vector<std::string>& seg);

}  // namespace qel::controlserver
