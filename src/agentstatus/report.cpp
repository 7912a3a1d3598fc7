#include "agentstatus/report.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace qel::agentstatus {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::array<std::string_view, 10> kInbound = {
    kOpenTunnel,         kCloseTunnel,        kCheckUpdates,      kDeviceSettings,
    kIntegrationCall,    kHostInviteNotify,   kIntegrationConfig, kRequestDiagnostics,
    kHostConsentRequest, kSupportViewRequest,
};

void putText(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = ToValidUTF8(v);
}
void putFlag(ojson& o, const char* key, bool v) {
  if (v) o[key] = true;
}
void putOpt(ojson& o, const char* key, const std::optional<bool>& v) {
  if (v) o[key] = *v;
}
template <class T>
void putInt(ojson& o, const char* key, T v) {
  if (v != 0) o[key] = v;
}

Error typeError(std::string_view key, std::string_view want) {
  return Errorf("agentstatus: field \"{}\": expected {}", key, want);
}

// Typed reads with exact key matching; a missing key or null leaves out unchanged.
const json* field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
Error get(const json& obj, std::string_view key, std::string& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, "string");
  out = v->get<std::string>();
  return {};
}
Error get(const json& obj, std::string_view key, bool& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(key, "bool");
  out = v->get<bool>();
  return {};
}
Error get(const json& obj, std::string_view key, std::optional<bool>& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(key, "bool");
  out = v->get<bool>();
  return {};
}
Error get(const json& obj, std::string_view key, std::int64_t& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return typeError(key, "int64");
    }
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    return typeError(key, "int64");
  }
  return {};
}
Error get(const json& obj, std::string_view key, std::uint32_t& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX) {
    return typeError(key, "uint32");
  }
  out = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  return {};
}
Error get(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_array()) return typeError(key, "list");
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(key, "list of strings");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}
Error get(const json& obj, std::string_view key, std::optional<WallTime>& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, "time");
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t) return typeError(key, "time");
  out = *t;
  return {};
}
Error get(const json& obj, std::string_view key, std::vector<SessionInfo>& out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_array()) return typeError(key, "list");
  std::vector<SessionInfo> list;
  for (const auto& e : *v) {
    SessionInfo s;
    if (!e.is_null()) {
      if (!e.is_object()) return typeError(key, "list of objects");
      for (Error err : {get(e, "id", s.ID), get(e, "user", s.User), get(e, "state", s.State),
                        get(e, "station", s.Station), get(e, "is_console", s.IsConsole),
                        get(e, "helper_ready", s.HelperReady)}) {
        if (err) return err;
      }
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

}  // namespace

bool IsInboundKind(std::string_view type) {
  for (auto k : kInbound) {
    if (k == type) return true;
  }
  return false;
}

std::string Encode(const Report& r) {
  ojson o = ojson::object();
  o["type"] = ToValidUTF8(r.Type);
  putOpt(o, "rdp_ready", r.RDPReady);
  putText(o, "session_id", r.SessionID);
  putText(o, "mode", r.Mode);
  putText(o, "error", r.Error);
  putText(o, "request_id", r.RequestID);
  putText(o, "agent_version", r.AgentVersion);
  putText(o, "gateway_version", r.GatewayVersion);
  putText(o, "updater_version", r.UpdaterVersion);
  putText(o, "agent_sha256", r.AgentSHA256);
  putText(o, "gateway_sha256", r.GatewaySHA256);
  putText(o, "updater_sha256", r.UpdaterSHA256);
  putText(o, "update_state", r.UpdateState);
  putText(o, "update_message", r.UpdateMessage);
  putText(o, "update_build", r.UpdateBuild);
  putText(o, "update_version", r.UpdateVersion);
  if (r.UpdateUpdatedAt) o["update_updated_at"] = FormatRFC3339Nano(*r.UpdateUpdatedAt);
  putText(o, "session_state", r.SessionState);
  putText(o, "desktop", r.Desktop);
  if (!r.HostSessions.empty()) {
    ojson list = ojson::array();
    for (const auto& s : r.HostSessions) {
      ojson e = ojson::object();
      e["id"] = s.ID;
      putText(e, "user", s.User);
      putText(e, "state", s.State);
      putText(e, "station", s.Station);
      putFlag(e, "is_console", s.IsConsole);
      putFlag(e, "helper_ready", s.HelperReady);
      list.push_back(std::move(e));
    }
    o["host_sessions"] = std::move(list);
  }
  putInt(o, "host_session_id", r.HostSessionID);
  putText(o, "file_transfer", r.FileTransfer);
  putInt(o, "max_file_bytes", r.MaxFileBytes);
  putText(o, "allowed_extensions", r.AllowedExtensions);
  putText(o, "requester_email", r.RequesterEmail);
  putFlag(o, "is_guest", r.IsGuest);
  putFlag(o, "is_support", r.IsSupport);
  putOpt(o, "accepted", r.Accepted);
  putOpt(o, "quiet_mode", r.QuietMode);
  putText(o, "invite_id", r.InviteID);
  putText(o, "invite_code", r.InviteCode);
  putText(o, "comment", r.Comment);
  putText(o, "device_name", r.DeviceName);
  putText(o, "host_device_name", r.HostDeviceName);
  putText(o, "viewer_token", r.ViewerToken);
  putOpt(o, "peer_capable", r.PeerCapable);
  putOpt(o, "peer_relay_capable", r.PeerRelayCapable);
  putOpt(o, "peer_relay_wrap", r.PeerRelayWrap);
  putFlag(o, "peer_enabled", r.PeerEnabled);
  putFlag(o, "peer_relay", r.PeerRelay);
  putFlag(o, "peer_relay_wrap_on", r.PeerRelayWrapOn);
  putText(o, "peer_key", r.PeerKey);
  putText(o, "peer_stun", r.PeerSTUN);
  if (!r.PeerLAN.empty()) {
    ojson list = ojson::array();
    for (const auto& a : r.PeerLAN) list.push_back(ToValidUTF8(a));
    o["peer_lan"] = std::move(list);
  }
  putText(o, "peer_udp", r.PeerUDP);
  putText(o, "peer_path", r.PeerPath);
  putText(o, "kind", r.Kind);
  putOpt(o, "integration_enabled", r.Enabled);
  putText(o, "base_url", r.BaseURL);
  putText(o, "url", r.URL);
  putText(o, "http_method", r.HTTPMethod);
  putText(o, "http_body", r.HTTPBody);
  putInt(o, "http_status", r.HTTPStatus);
  putText(o, "authorization", r.Authorization);
  return DumpJson(o);
}

Result<Report> Decode(std::string_view data) {
  json obj = json::parse(data, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    return Unexpected(Error("agentstatus: message is not a JSON object"));
  }
  Report r;
  const Error errs[] = {
      get(obj, "type", r.Type),
      get(obj, "rdp_ready", r.RDPReady),
      get(obj, "session_id", r.SessionID),
      get(obj, "mode", r.Mode),
      get(obj, "error", r.Error),
      get(obj, "request_id", r.RequestID),
      get(obj, "agent_version", r.AgentVersion),
      get(obj, "gateway_version", r.GatewayVersion),
      get(obj, "updater_version", r.UpdaterVersion),
      get(obj, "agent_sha256", r.AgentSHA256),
      get(obj, "gateway_sha256", r.GatewaySHA256),
      get(obj, "updater_sha256", r.UpdaterSHA256),
      get(obj, "update_state", r.UpdateState),
      get(obj, "update_message", r.UpdateMessage),
      get(obj, "update_build", r.UpdateBuild),
      get(obj, "update_version", r.UpdateVersion),
      get(obj, "update_updated_at", r.UpdateUpdatedAt),
      get(obj, "session_state", r.SessionState),
      get(obj, "desktop", r.Desktop),
      get(obj, "host_sessions", r.HostSessions),
      get(obj, "host_session_id", r.HostSessionID),
      get(obj, "file_transfer", r.FileTransfer),
      get(obj, "max_file_bytes", r.MaxFileBytes),
      get(obj, "allowed_extensions", r.AllowedExtensions),
      get(obj, "requester_email", r.RequesterEmail),
      get(obj, "is_guest", r.IsGuest),
      get(obj, "is_support", r.IsSupport),
      get(obj, "accepted", r.Accepted),
      get(obj, "quiet_mode", r.QuietMode),
      get(obj, "invite_id", r.InviteID),
      get(obj, "invite_code", r.InviteCode),
      get(obj, "comment", r.Comment),
      get(obj, "device_name", r.DeviceName),
      get(obj, "host_device_name", r.HostDeviceName),
      get(obj, "viewer_token", r.ViewerToken),
      get(obj, "peer_capable", r.PeerCapable),
      get(obj, "peer_relay_capable", r.PeerRelayCapable),
      get(obj, "peer_relay_wrap", r.PeerRelayWrap),
      get(obj, "peer_enabled", r.PeerEnabled),
      get(obj, "peer_relay", r.PeerRelay),
      get(obj, "peer_relay_wrap_on", r.PeerRelayWrapOn),
      get(obj, "peer_key", r.PeerKey),
      get(obj, "peer_stun", r.PeerSTUN),
      get(obj, "peer_lan", r.PeerLAN),
      get(obj, "peer_udp", r.PeerUDP),
      get(obj, "peer_path", r.PeerPath),
      get(obj, "kind", r.Kind),
      get(obj, "integration_enabled", r.Enabled),
      get(obj, "base_url", r.BaseURL),
      get(obj, "url", r.URL),
      get(obj, "http_method", r.HTTPMethod),
      get(obj, "http_body", r.HTTPBody),
      get(obj, "http_status", r.HTTPStatus),
      get(obj, "authorization", r.Authorization),
  };
  for (const Error& err : errs) {
    if (err) return Unexpected(err);
  }
  if (!IsInboundKind(r.Type)) {
    return Unexpected(Errorf("agentstatus: message kind {} is not accepted", Quote(r.Type)));
  }
  return r;
}

}  // namespace qel::agentstatus
