#include "agentstatus/report.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <type_traits>

#include "base/encoding.h"
#include "base/fields.h"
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
// The keys of a session record and of the record, in wire order; the writer and the reader
// both walk these tables.
constexpr auto kSessionKeys = std::tuple{
    MakeField("id", &SessionInfo::ID, Put::kAlways),
    MakeField("user", &SessionInfo::User),
    MakeField("state", &SessionInfo::State),
    MakeField("station", &SessionInfo::Station),
    MakeField("is_console", &SessionInfo::IsConsole),
    MakeField("helper_ready", &SessionInfo::HelperReady),
};

Error get(const json& obj, std::string_view key, std::vector<SessionInfo>& out);
void put(ojson& o, const char* key, const std::vector<SessionInfo>& v, Put);

// Writers by value type: texts are made valid UTF-8; empty values are left out unless the key
// is always written; an optional flag or time is written whenever it is set.
void put(ojson& o, const char* key, const std::string& v, Put p) {
  if (p == Put::kAlways || !v.empty()) o[key] = ToValidUTF8(v);
}
void put(ojson& o, const char* key, bool v, Put) {
  if (v) o[key] = true;
}
void put(ojson& o, const char* key, const std::optional<bool>& v, Put) {
  if (v) o[key] = *v;
}
template <class T>
requires std::is_integral_v<T>
void put(ojson& o, const char* key, T v, Put p) {
  if (p == Put::kAlways || v != 0) o[key] = v;
}
void put(ojson& o, const char* key, const std::optional<WallTime>& v, Put) {
  if (v) o[key] = FormatRFC3339Nano(*v);
}
void put(ojson& o, const char* key, const std::vector<std::string>& v, Put) {
  if (v.empty()) return;
  ojson list = ojson::array();
  for (const auto& a : v) list.push_back(ToValidUTF8(a));
  o[key] = std::move(list);
}

template <class R, class Table>
ojson writeFields(const R& r, const Table& table) {
  ojson o = ojson::object();
  ForEachField(table, [&](const auto& f) { put(o, f.key, r.*f.member, f.put); });
  return o;
}

void put(ojson& o, const char* key, const std::vector<SessionInfo>& v, Put) {
  if (v.empty()) return;
  ojson list = ojson::array();
  for (const auto& s : v) list.push_back(writeFields(s, kSessionKeys));
  o[key] = std::move(list);
}

// Reads every key of the table; the first one of the wrong type is the error.
template <class R, class Table>
Error readFields(const json& obj, R& r, const Table& table) {
  return FirstFieldFailure(table, [&](const auto& f) { return get(obj, f.key, r.*f.member); });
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
      if (Error err = readFields(e, s, kSessionKeys)) return err;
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

namespace {

constexpr auto kReportKeys = std::tuple{
    MakeField("type", &Report::Type, Put::kAlways),
    MakeField("rdp_ready", &Report::RDPReady),
    MakeField("session_id", &Report::SessionID),
    MakeField("mode", &Report::Mode),
    MakeField("error", &Report::Error),
    MakeField("request_id", &Report::RequestID),
    MakeField("agent_version", &Report::AgentVersion),
    MakeField("gateway_version", &Report::GatewayVersion),
    MakeField("updater_version", &Report::UpdaterVersion),
    MakeField("agent_sha256", &Report::AgentSHA256),
    MakeField("gateway_sha256", &Report::GatewaySHA256),
    MakeField("updater_sha256", &Report::UpdaterSHA256),
    MakeField("update_state", &Report::UpdateState),
    MakeField("update_message", &Report::UpdateMessage),
    MakeField("update_build", &Report::UpdateBuild),
    MakeField("update_version", &Report::UpdateVersion),
    MakeField("update_updated_at", &Report::UpdateUpdatedAt),
    MakeField("session_state", &Report::SessionState),
    MakeField("desktop", &Report::Desktop),
    MakeField("host_sessions", &Report::HostSessions),
    MakeField("host_session_id", &Report::HostSessionID),
    MakeField("file_transfer", &Report::FileTransfer),
    MakeField("max_file_bytes", &Report::MaxFileBytes),
    MakeField("allowed_extensions", &Report::AllowedExtensions),
    MakeField("requester_email", &Report::RequesterEmail),
    MakeField("is_guest", &Report::IsGuest),
    MakeField("is_support", &Report::IsSupport),
    MakeField("accepted", &Report::Accepted),
    MakeField("quiet_mode", &Report::QuietMode),
    MakeField("invite_id", &Report::InviteID),
    MakeField("invite_code", &Report::InviteCode),
    MakeField("comment", &Report::Comment),
    MakeField("device_name", &Report::DeviceName),
    MakeField("host_device_name", &Report::HostDeviceName),
    MakeField("viewer_token", &Report::ViewerToken),
    MakeField("peer_capable", &Report::PeerCapable),
    MakeField("peer_relay_capable", &Report::PeerRelayCapable),
    MakeField("peer_relay_wrap", &Report::PeerRelayWrap),
    MakeField("peer_enabled", &Report::PeerEnabled),
    MakeField("peer_relay", &Report::PeerRelay),
    MakeField("peer_relay_wrap_on", &Report::PeerRelayWrapOn),
    MakeField("peer_key", &Report::PeerKey),
    MakeField("peer_stun", &Report::PeerSTUN),
    MakeField("peer_lan", &Report::PeerLAN),
    MakeField("peer_udp", &Report::PeerUDP),
    MakeField("peer_path", &Report::PeerPath),
    MakeField("kind", &Report::Kind),
    MakeField("integration_enabled", &Report::Enabled),
    MakeField("base_url", &Report::BaseURL),
    MakeField("url", &Report::URL),
    MakeField("http_method", &Report::HTTPMethod),
    MakeField("http_body", &Report::HTTPBody),
    MakeField("http_status", &Report::HTTPStatus),
    MakeField("authorization", &Report::Authorization),
};

}  // namespace

std::string Encode(const Report& r) {
  return DumpJson(writeFields(r, kReportKeys));
}

Result<Report> Decode(std::string_view data) {
  json obj = json::parse(data, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    return Unexpected(Error("agentstatus: message is not a JSON object"));
  }
  Report r;
  if (Error err = readFields(obj, r, kReportKeys)) return Unexpected(err);
  if (!IsInboundKind(r.Type)) {
    return Unexpected(Errorf("agentstatus: message kind {} is not accepted", Quote(r.Type)));
  }
  return r;
}

}  // namespace qel::agentstatus
