// The record of every message on the agent's control websocket, in both directions: one flat
// record whose `type` names the kind; each kind fills only the keys it needs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/clock.h"
#include "base/error.h"

namespace qel::agentstatus {

// One interactive Windows session as the broker lists it in host_sessions.
struct SessionInfo {
  std::uint32_t ID = 0;
  std::string User;
  std::string State;  // "active", "connected" or "disconnected"
  std::string Station;
  bool IsConsole = false;
  bool HelperReady = false;
  bool operator==(const SessionInfo&) const = default;
};

// Fields in wire order. Optional flags and times are written whenever they are set.
struct Report {
  std::string Type;
  std::optional<bool> RDPReady;
  std::string SessionID;
  std::string Mode;
  std::string Error;
  std::string RequestID;
  std::string AgentVersion;
  std::string GatewayVersion;
  std::string UpdaterVersion;
  std::string AgentSHA256;
  std::string GatewaySHA256;
  std::string UpdaterSHA256;
  std::string UpdateState;
  std::string UpdateMessage;
  std::string UpdateBuild;
  std::string UpdateVersion;
  std::optional<WallTime> UpdateUpdatedAt;
  std::string SessionState;
  std::string Desktop;
  std::vector<SessionInfo> HostSessions;
  std::uint32_t HostSessionID = 0;
  std::string FileTransfer;
  std::int64_t MaxFileBytes = 0;
  std::string AllowedExtensions;
  std::string RequesterEmail;
  bool IsGuest = false;
  bool IsSupport = false;
  std::optional<bool> Accepted;
  std::optional<bool> QuietMode;
  std::string InviteID;
  std::string InviteCode;
  std::string Comment;
  std::string DeviceName;
  std::string HostDeviceName;
  std::string ViewerToken;
  std::optional<bool> PeerCapable;
  std::optional<bool> PeerRelayCapable;
  std::optional<bool> PeerRelayWrap;
  bool PeerEnabled = false;
  bool PeerRelay = false;
  bool PeerRelayWrapOn = false;
  std::string PeerKey;
  std::string PeerSTUN;
  std::vector<std::string> PeerLAN;
  std::string PeerUDP;
  std::string PeerPath;
  std::string Kind;
  std::optional<bool> Enabled;
  std::string BaseURL;
  std::string URL;
  std::string HTTPMethod;
  std::string HTTPBody;
  std::int64_t HTTPStatus = 0;
  std::string Authorization;

  bool operator==(const Report&) const = default;
};

// Kinds from the server to the agent.
inline constexpr std::string_view kOpenTunnel = "open_tunnel";
inline constexpr std::string_view kCloseTunnel = "close_tunnel";
inline constexpr std::string_view kCheckUpdates = "check_updates";
inline constexpr std::string_view kDeviceSettings = "device_settings";
inline constexpr std::string_view kIntegrationCall = "integration_call";
inline constexpr std::string_view kHostInviteNotify = "host_invite_notify";
inline constexpr std::string_view kIntegrationConfig = "integration_config";
inline constexpr std::string_view kRequestDiagnostics = "request_diagnostics";
inline constexpr std::string_view kHostConsentRequest = "host_consent_request";
inline constexpr std::string_view kSupportViewRequest = "support_view_request";
// Kinds from the agent to the server.
inline constexpr std::string_view kAgentStatus = "agent_status";
inline constexpr std::string_view kHostInviteResponse = "host_invite_response";
inline constexpr std::string_view kHostConsentResponse = "host_consent_response";
inline constexpr std::string_view kSupportViewResponse = "support_view_response";
inline constexpr std::string_view kIntegrationResult = "integration_result";

// True for the ten kinds the agent accepts from the server (exact, case-sensitive).
bool IsInboundKind(std::string_view type);

// One compact JSON text: keys in field order, empty values left out, `type` always written.
// Texts are made valid UTF-8 on the way out.
std::string Encode(const Report& r);

// A fresh record from one message. Fails when the message is not a JSON object, a known key has
// a value of the wrong type (null leaves it unset), or the kind is not one the agent accepts.
// Keys are matched exactly; unknown keys are ignored.
Result<Report> Decode(std::string_view data);

}  // namespace qel::agentstatus
