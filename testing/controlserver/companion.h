// The control server's routes of the companion product: the seat of the organisation of an
// agent's device (GET /api/agent/dovrin/bootstrap with the agent's token) and the published
// companion release: its version record (GET /api/public/dovrin-setup/version), the installer
// (GET /api/public/dovrin-setup) and the installer's detached signature beside it
// (GET /api/public/dovrin-setup.sig, the form signatures take on this platform).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "controlserver/release.h"
#include "fixtures/http_server.h"

namespace qel::controlserver {

class ControlServer;

struct CompanionRelease {
  std::string version;
  std::string engine_sha256;
  std::string installer;
  std::string signature;  // standard base64 of the installer's Ed25519 signature
};

// The companion publisher's key that test builds trust (QEL_DOVRIN_PUBLISHER_KEY of the dev
// presets).
const ReleaseKey& TestBuildCompanionKey();
// A release of installer signed with key.
CompanionRelease MakeCompanionRelease(const ReleaseKey& key, std::string installer,
                                      std::string version, std::string engine_sha256 = "");

class CompanionRoutes {
 public:
  CompanionRoutes(ControlServer& server, std::function<void(std::string)> fault)
      : server_(server), fault_(std::move(fault)) {}

  // The answer of a companion route, or nullopt for a path that is not one.
  std::optional<fixtures::ServerResponse> Route(const fixtures::ServerRequest& req);

  // The seat of a device's organisation; a device without one has the state "disabled".
  void SetSeat(const std::string& device_id, std::string state, std::string org_name);
  // Serves a release from now on (replacing one); nullopt withdraws it.
  void Publish(std::optional<CompanionRelease> release);

 private:
  fixtures::ServerResponse refuse(const fixtures::ServerRequest& req, int status,
                                  const std::string& msg);
  fixtures::ServerResponse bootstrap(const fixtures::ServerRequest& req);

  ControlServer& server_;
  std::function<void(std::string)> fault_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> seats_;  // device: state, org
  std::optional<CompanionRelease> release_;
};

}  // namespace qel::controlserver
