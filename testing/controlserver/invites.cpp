// Support invites: an operator who shares a host asks another device's user to support it. The
// server makes a session of the host for the operator, sends the invited device's agent
// host_invite_notify and keeps its answer for the invite result.
#include <fmt/format.h>

#include "controlserver/engine.h"
#include "controlserver/records.h"
#include "controlserver/server.h"

namespace qel::controlserver {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kInviteSeconds = 180;

}  // namespace

void EngineRoutes::InviteAnswered(const std::string& invite_id, bool accepted) {
  std::lock_guard lk(mu_);
  if (auto it = invites_.find(invite_id); it != invites_.end()) {
    it->second = accepted ? "accepted" : "declined";
  }
}

EngineRoutes::Response EngineRoutes::supportInvite(const Request& req,
                                                   const std::string& device_id) {
  if (req.method != "POST") return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  json b;
  int status = 0;
  if (std::string e = CheckJSONBody(req,
                                    {{"host_device_id", FieldRule::kText, true, true},
                                     {"mode", FieldRule::kText, true, true}},
                                    b, status);
      !e.empty()) {
    return refuse(req, status, e);
  }
  std::string host = b["host_device_id"], mode = b["mode"];
  if (!visible(*who, device_id)) return refuse(req, 404, kNoDevice);
  if (!visible(*who, host)) return refuse(req, 404, kNoDevice);
  if (host == device_id) return refuse(req, 400, "a device cannot support itself");
  if (mode != "screen" && mode != "rdp") return refuse(req, 400, "unknown mode");
  // An invited device without its agent is no fault of the caller, who may try again.
  if (!server_.Agent(device_id).connected) return JSONReply(409, json{{"error", "device offline"}});

  SessionSpec spec;
  spec.device_id = host;
  spec.mode = mode;
  spec.requester_email = who->account;
  spec.viewer_token = req.header.Get("Authorization").substr(std::string_view("Bearer ").size());
  auto s = server_.CreateSession(spec);
  if (!s) return refuse(req, 500, s.error().Message());
  {
    std::lock_guard lk(mu_);
    session_owner_[s->id] = who->Key();
    invites_[s->id] = "waiting";
  }
  json notify{{"type", "host_invite_notify"},
              {"invite_id", s->id},
              {"requester_email", who->account},
              {"device_name", server_.GetDevice(host)->name}};
  for (const auto& o : server_.OneshotAccesses()) {
    if (o.device_id == host && !o.closed) notify["invite_code"] = o.code;
  }
  if (server_.Push(device_id, notify)) {
    (void)server_.CloseSession(s->id);
    return JSONReply(409, json{{"error", "device offline"}});
  }
  return JSONReply(201, json{{"session_id", s->id},
                             {"host_device_id", host},
                             {"support_device_id", device_id},
                             {"mode", mode},
                             {"status", "pending"},
                             {"timeout_seconds", kInviteSeconds}});
}

EngineRoutes::Response EngineRoutes::inviteResult(const Request& req, const std::string& sid) {
  if (req.method != "GET") return refuse(req, 405, "method not allowed");
  Response r;
  auto who = bearer(req, r);
  if (!who) return r;
  if (!server_.GetSession(sid)) return refuse(req, 404, kNoSession);
  if (auto refusal = notOwner(req, *who, sid)) return *refusal;
  std::lock_guard lk(mu_);
  auto it = invites_.find(sid);
  if (it == invites_.end()) return refuse(req, 404, "no invite for this session");
  return JSONReply(200, json{{"status", it->second}, {"comment", ""}});
}

}  // namespace qel::controlserver
