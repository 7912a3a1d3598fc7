#include "controlserver/updates.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "controlserver/release.h"

namespace qel::controlserver {

using json = nlohmann::json;
using fixtures::ServerRequest;
using fixtures::ServerResponse;

namespace {

ServerResponse answer(int status, const json& body) {
  ServerResponse r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

ServerResponse bytes(std::string body) {
  ServerResponse r;
  r.header.Set("Content-Type", "application/octet-stream");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<ServerResponse> UpdateRoutes::Route(const ServerRequest& req) {
  const std::string& p = req.path;
  if (p == "/api/agent/update-policy") {
    if (req.method != "GET") return answer(405, {{"error", "method not allowed"}});
    auto device = device_of_(req.header.Get("X-Agent-Token"));
    if (!device) return answer(401, {{"error", "invalid token"}});
    std::lock_guard lk(mu_);
    UpdatePolicySpec spec;
    if (auto it = policies_.find(*device); it != policies_.end()) {
      spec = it->second;
    } else if (auto all = policies_.find(""); all != policies_.end()) {
      spec = all->second;
    }
    ServerResponse r = answer(spec.status, {{"auto_update_enabled", spec.auto_update_enabled},
                                            {"channel", spec.channel},
                                            {"device_id", *device}});
    if (!spec.raw_body.empty()) r.body = spec.raw_body;
    return r;
  }
  std::lock_guard lk(mu_);
  for (const auto& [channel, rel] : releases_) {
    std::string base = "/api/agent-updates/" + channel + "/";
    if (p != base + "manifest" && p != base + "signature" && p != rel.package_path) continue;
    if (req.method != "GET") return answer(405, {{"error", "method not allowed"}});
    if (p == rel.package_path) return bytes(rel.package);
    return bytes(p == base + "manifest" ? rel.manifest : rel.signature);
  }
  return std::nullopt;
}

void UpdateRoutes::Publish(const std::string& channel, AgentRelease r) {
  std::lock_guard lk(mu_);
  releases_[channel] = std::move(r);
}

void UpdateRoutes::Withdraw(const std::string& channel) {
  std::lock_guard lk(mu_);
  releases_.erase(channel);
}

void UpdateRoutes::SetPolicy(const std::string& device_id, UpdatePolicySpec p) {
  std::lock_guard lk(mu_);
  policies_[device_id] = std::move(p);
}

void UpdateRoutes::RecordDiagnostics(DiagnosticsUpload u) {
  std::lock_guard lk(mu_);
  uploads_.push_back(std::move(u));
}

std::vector<DiagnosticsUpload> UpdateRoutes::Diagnostics() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

ServerResponse ServeUpdateAdmin(UpdateRoutes& routes, const ServerRequest& req,
                                const std::vector<std::string>& seg) {
  if (seg.size() != 1) return answer(404, {{"error", "no such route"}});
  const std::string& what = seg[0];
  if (what == "diagnostics" && req.method == "GET") {
    json list = json::array();
    for (const auto& u : routes.Diagnostics()) {
      list.push_back({{"device_id", u.device_id},
                      {"request_id", u.request_id},
                      {"body_base64", Base64Encode(AsBytes(u.body))}});
    }
    return answer(200, {{"uploads", list}});
  }
  if (req.method != "POST" && req.method != "DELETE") {
    return answer(405, {{"error", "method not allowed"}});
  }
  auto body = req.method == "POST" ? ParseJson(req.body) : Result<json>(json::object());
  if (!body || !body->is_object()) return answer(400, {{"error", "body must be a JSON object"}});
  if (what == "policy") {
    UpdatePolicySpec spec;
    std::string device;
    for (Error e : {ReadField(*body, "device_id", device),
                    ReadField(*body, "auto_update_enabled", spec.auto_update_enabled),
                    ReadField(*body, "channel", spec.channel)}) {
      if (e) return answer(400, {{"error", e.Message()}});
    }
    routes.SetPolicy(device, spec);
    return answer(200, {{"ok", true}});
  }
  if (req.method == "DELETE") {
    routes.Withdraw(what);
    return answer(200, {{"ok", true}});
  }
  std::map<std::string, std::string> files;
  AgentReleaseSpec spec{.channel = what};
  json f = json::object();
  for (Error e : {ReadField(*body, "files", f), ReadField(*body, "version", spec.version),
                  ReadField(*body, "published_at", spec.published_at)}) {
    if (e) return answer(400, {{"error", e.Message()}});
  }
  std::string manifest_channel = what;
  if (Error e = ReadField(*body, "channel", manifest_channel)) {
    return answer(400, {{"error", e.Message()}});
  }
  for (auto& [name, v] : f.items()) {
    if (!v.is_string()) return answer(400, {{"error", "file contents must be text"}});
    files[name] = v.get<std::string>();
  }
  // The manifest may name another channel than the route it is served on.
  spec.channel = manifest_channel;
  spec.package_path = "/downloads/agent-" + what + ".zip";
  AgentRelease r = MakeChannelRelease(TestBuildReleaseKey(), files, spec);
  routes.Publish(what, r);
  return answer(200, {{"manifest", r.manifest}, {"signature", r.signature}});
}

}  // namespace qel::controlserver
