#include "controlserver/companion.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "controlserver/records.h"
#include "controlserver/server.h"

namespace qel::controlserver {

namespace {

using json = nlohmann::json;

constexpr std::string_view kCompanionSeed =
    "8f472f7961bbaa64dff5c866242d52c12dfae3b2065886752f090210b773824c";

fixtures::ServerResponse answer(int status, std::string body, const std::string& type) {
  fixtures::ServerResponse r;
  r.status = status;
  r.header.Set("Content-Type", type);
  r.body = std::move(body);
  return r;
}

}  // namespace

const ReleaseKey& TestBuildCompanionKey() {
  static const auto* k = new ReleaseKey(kCompanionSeed);
  return *k;
}

CompanionRelease MakeCompanionRelease(const ReleaseKey& key, std::string installer,
                                      std::string version, std::string engine_sha256) {
  CompanionRelease r;
  r.version = std::move(version);
  r.engine_sha256 = std::move(engine_sha256);
  r.signature = key.Sign(installer);
  r.installer = std::move(installer);
  return r;
}

void CompanionRoutes::SetSeat(const std::string& device_id, std::string state,
                              std::string org_name) {
  std::lock_guard lk(mu_);
  seats_[device_id] = {std::move(state), std::move(org_name)};
}

void CompanionRoutes::Publish(std::optional<CompanionRelease> release) {
  std::lock_guard lk(mu_);
  release_ = std::move(release);
}

fixtures::ServerResponse CompanionRoutes::refuse(const fixtures::ServerRequest& req, int status,
                                                 const std::string& msg) {
  fault_(fmt::format("{} {}: {} {}", req.method, req.path, status, msg));
  return JSONReply(status, json{{"error", msg}});
}

std::optional<fixtures::ServerResponse> CompanionRoutes::Route(const fixtures::ServerRequest& req) {
  const std::string& p = req.path;
  bool version = p == "/api/public/dovrin-setup/version";
  bool installer = p == "/api/public/dovrin-setup";
  bool signature = p == "/api/public/dovrin-setup.sig";
  if (p != "/api/agent/dovrin/bootstrap" && !version && !installer && !signature) {
    return std::nullopt;
  }
  if (req.method != "GET") return refuse(req, 405, "method not allowed");
  if (!version && !installer && !signature) return bootstrap(req);
  // The public routes take no credentials.
  if (req.header.Has("Authorization") || req.header.Has("X-Agent-Token")) {
    return refuse(req, 400, "public route carries no credentials");
  }
  std::lock_guard lk(mu_);
  // Not published is a plain 404, as for any missing download (not a fault of the caller).
  if (!release_) return JSONReply(404, json{{"error", "companion not published"}});
  if (version) {
    return JSONReply(
        200, json{{"version", release_->version}, {"engine_sha256", release_->engine_sha256}});
  }
  if (installer) return answer(200, release_->installer, "application/octet-stream");
  return answer(200, release_->signature, "text/plain; charset=utf-8");
}

fixtures::ServerResponse CompanionRoutes::bootstrap(const fixtures::ServerRequest& req) {
  std::string token = req.header.Get("X-Agent-Token");
  if (token.empty()) return refuse(req, 401, "missing agent token");
  std::optional<Device> dev;
  for (const auto& d : server_.Devices()) {
    if (d.token == token) dev = d;
  }
  if (!dev) return refuse(req, 401, "invalid token");
  std::lock_guard lk(mu_);
  auto it = seats_.find(dev->id);
  if (it == seats_.end()) return JSONReply(200, json{{"state", "disabled"}, {"org_name", ""}});
  return JSONReply(200, json{{"state", it->second.first}, {"org_name", it->second.second}});
}

}  // namespace qel::controlserver
