#include "agentstatus/report.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace qel::agentstatus {
namespace {

TEST(ReportEncode, StatusKeysInOrderAndTriStateFalseWritten) {
  Report r;
  r.Type = std::string(kAgentStatus);
  r.RDPReady = false;
  r.SessionState = "ready";
  r.PeerCapable = true;
  r.PeerRelayCapable = true;
  r.PeerRelayWrap = true;
  r.AgentVersion = "2026.02.10-q3";
  r.AgentSHA256 = "ab";
  r.UpdateUpdatedAt = *ParseRFC3339("2026-02-10T10:00:00.5Z");
  EXPECT_EQ(Encode(r),
            R"({"type":"agent_status","rdp_ready":false,"agent_version":"2026.02.10-q3",)"
            R"("agent_sha256":"ab","update_updated_at":"2026-02-10T10:00:00.5Z",)"
            R"("session_state":"ready","peer_capable":true,"peer_relay_capable":true,)"
            R"("peer_relay_wrap":true})");
}

TEST(ReportEncode, OmitsEmptyValuesAndKeepsFalseAnswer) {
  Report r;
  r.Type = std::string(kHostConsentResponse);
  r.SessionID = "s1";
  r.Accepted = false;
  EXPECT_EQ(Encode(r), R"({"type":"host_consent_response","session_id":"s1","accepted":false})");
  Report empty;
  EXPECT_EQ(Encode(empty), R"({"type":""})");
}

TEST(ReportEncode, HostSessionsAndInvalidUTF8) {
  Report r;
  r.Type = std::string(kIntegrationResult);
  r.HTTPBody = std::string("a\xff", 2);
  r.HTTPStatus = 200;
  r.HostSessions = {{.ID = 2, .User = "bob", .IsConsole = true}, {.ID = 3}};
  EXPECT_EQ(
      Encode(r),
      "{\"type\":\"integration_result\",\"host_sessions\":[{\"id\":2,\"user\":\"bob\","
      "\"is_console\":true},{\"id\":3}],\"http_body\":\"a\xef\xbf\xbd\",\"http_status\":200}");
}

TEST(ReportDecode, OpenTunnelFields) {
  auto r =
      Decode(R"({"type":"open_tunnel","session_id":"s","mode":"rdp","host_session_id":4,)"
             R"("max_file_bytes":1024,"peer_enabled":true,"peer_key":"k","peer_lan":["a"],"zzz":1,)"
             R"("quiet_mode":null,"SESSION_ID":"other"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SessionID, "s");
  EXPECT_EQ(r->Mode, "rdp");
  EXPECT_EQ(r->HostSessionID, 4u);
  EXPECT_EQ(r->MaxFileBytes, 1024);
  EXPECT_TRUE(r->PeerEnabled);
  EXPECT_EQ(r->PeerKey, "k");
  EXPECT_EQ(r->PeerLAN, std::vector<std::string>{"a"});
  EXPECT_FALSE(r->QuietMode.has_value());
}

TEST(ReportDecode, DeviceSettingsTriState) {
  auto on = Decode(R"({"type":"device_settings","quiet_mode":true})");
  auto off = Decode(R"({"type":"device_settings","quiet_mode":false})");
  auto absent = Decode(R"({"type":"device_settings"})");
  ASSERT_TRUE(on && off && absent);
  EXPECT_EQ(on->QuietMode, true);
  EXPECT_EQ(off->QuietMode, false);
  EXPECT_FALSE(absent->QuietMode.has_value());
}

TEST(ReportDecode, DropsWholeMessageOnWrongShape) {
  const char* cases[] = {
      "not json",
      "[1,2]",
      R"("open_tunnel")",
      R"({"session_id":"s"})",
      R"({"type":"ping"})",
      R"({"type":"OPEN_TUNNEL","session_id":"s"})",
      R"({"type":"agent_status"})",
      R"({"type":""})",
      R"({"type":"open_tunnel","session_id":"s","host_session_id":-1})",
      R"({"type":"open_tunnel","session_id":"s","host_session_id":4294967296})",
      R"({"type":"open_tunnel","session_id":"s","max_file_bytes":1.5})",
      R"({"type":"open_tunnel","session_id":"s","max_file_bytes":"10"})",
      R"({"type":"open_tunnel","session_id":5})",
      R"({"type":"open_tunnel","session_id":"s","peer_enabled":"true"})",
      R"({"type":"open_tunnel","session_id":"s","peer_lan":"a"})",
      R"({"type":"open_tunnel","session_id":"s","peer_lan":[1]})",
      R"({"type":"device_settings","quiet_mode":1})",
      R"({"type":"integration_call","http_status":2.5})",
  };
  for (const char* c : cases) EXPECT_FALSE(Decode(c)) << c;
}

TEST(ReportDecode, AllTenInboundKindsAccepted) {
  for (auto k : {kOpenTunnel, kCloseTunnel, kCheckUpdates, kDeviceSettings, kIntegrationCall,
                 kHostInviteNotify, kIntegrationConfig, kRequestDiagnostics, kHostConsentRequest,
                 kSupportViewRequest}) {
    EXPECT_TRUE(Decode(std::string(R"({"type":")") + std::string(k) + "\"}")) << k;
  }
}

// Every key set: the whole record in key order, and read back into the same record.
Report everyKey() {
  Report r;
  r.Type = std::string(kOpenTunnel);
  r.RDPReady = true;
  r.SessionID = "s1";
  r.Mode = "screen";
  r.Error = "e";
  r.RequestID = "r1";
  r.AgentVersion = "av";
  r.GatewayVersion = "gv";
  r.UpdaterVersion = "uv";
  r.AgentSHA256 = "a256";
  r.GatewaySHA256 = "g256";
  r.UpdaterSHA256 = "u256";
  r.UpdateState = "idle";
  r.UpdateMessage = "Обновление";
  r.UpdateBuild = "b7";
  r.UpdateVersion = "v7";
  r.UpdateUpdatedAt = *ParseRFC3339("2026-02-10T10:00:00.125Z");
  r.SessionState = "ready";
  r.Desktop = "Default";
  r.HostSessions = {{.ID = 1,
                     .User = "ann",
                     .State = "active",
                     .Station = "Console",
                     .IsConsole = true,
                     .HelperReady = true}};
  r.HostSessionID = 4294967295u;
  r.FileTransfer = "both";
  r.MaxFileBytes = 9223372036854775807;
  r.AllowedExtensions = ".txt,.pdf";
  r.RequesterEmail = "op@example.test";
  r.IsGuest = true;
  r.IsSupport = true;
  r.Accepted = false;
  r.QuietMode = true;
  r.InviteID = "i1";
  r.InviteCode = "123-456";
  r.Comment = "c";
  r.DeviceName = "pc";
  r.HostDeviceName = "hpc";
  r.ViewerToken = "vt";
  r.PeerCapable = true;
  r.PeerRelayCapable = false;
  r.PeerRelayWrap = true;
  r.PeerEnabled = true;
  r.PeerRelay = true;
  r.PeerRelayWrapOn = true;
  r.PeerKey = "pk";
  r.PeerSTUN = "127.0.0.1:3478";
  r.PeerLAN = {"127.0.0.2:1", ""};
  r.PeerUDP = "pu";
  r.PeerPath = "pp";
  r.Kind = "onec";
  r.Enabled = false;
  r.BaseURL = "http://127.0.0.1:1";
  r.URL = "http://127.0.0.1:1/x";
  r.HTTPMethod = "POST";
  r.HTTPBody = "{}";
  r.HTTPStatus = -1;
  r.Authorization = "Basic eA==";
  return r;
}

constexpr std::string_view kEveryKey =
    R"({"type":"open_tunnel","rdp_ready":true,"session_id":"s1","mode":"screen","error":"e",)"
    R"("request_id":"r1","agent_version":"av","gateway_version":"gv","updater_version":"uv",)"
    R"("agent_sha256":"a256","gateway_sha256":"g256","updater_sha256":"u256",)"
    R"("update_state":"idle","update_message":"Обновление","update_build":"b7",)"
    R"("update_version":"v7","update_updated_at":"2026-02-10T10:00:00.125Z",)"
    R"("session_state":"ready","desktop":"Default","host_sessions":[{"id":1,"user":"ann",)"
    R"("state":"active","station":"Console","is_console":true,"helper_ready":true}],)"
    R"("host_session_id":4294967295,"file_transfer":"both","max_file_bytes":9223372036854775807,)"
    R"("allowed_extensions":".txt,.pdf","requester_email":"op@example.test","is_guest":true,)"
    R"("is_support":true,"accepted":false,"quiet_mode":true,"invite_id":"i1",)"
    R"("invite_code":"123-456","comment":"c","device_name":"pc","host_device_name":"hpc",)"
    R"("viewer_token":"vt","peer_capable":true,"peer_relay_capable":false,"peer_relay_wrap":true,)"
    R"("peer_enabled":true,"peer_relay":true,"peer_relay_wrap_on":true,"peer_key":"pk",)"
    R"("peer_stun":"127.0.0.1:3478","peer_lan":["127.0.0.2:1",""],"peer_udp":"pu",)"
    R"("peer_path":"pp","kind":"onec","integration_enabled":false,)"
    R"("base_url":"http://127.0.0.1:1","url":"http://127.0.0.1:1/x","http_method":"POST",)"
    R"("http_body":"{}","http_status":-1,"authorization":"Basic eA=="})";

TEST(ReportWire, EveryKeyInOrderBothWays) {
  EXPECT_EQ(Encode(everyKey()), kEveryKey);
  auto r = Decode(kEveryKey);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, everyKey());
}

TEST(ReportWire, OutboundKinds) {
  struct Case {
    Report in;
    std::string_view want;
  } cases[] = {
      {{.Type = std::string(kHostInviteResponse), .Accepted = true, .InviteID = "i9"},
       R"({"type":"host_invite_response","accepted":true,"invite_id":"i9"})"},
      {{.Type = std::string(kSupportViewResponse),
        .SessionID = "s2",
        .Accepted = false,
        .Comment = "не сейчас"},
       R"({"type":"support_view_response","session_id":"s2","accepted":false,"comment":"не сейчас"})"},
      {{.Type = std::string(kIntegrationResult),
        .Error = "connection refused",
        .RequestID = "r2",
        .Kind = "onec"},
       R"({"type":"integration_result","error":"connection refused","request_id":"r2","kind":"onec"})"},
      {{.Type = std::string(kAgentStatus),
        .RDPReady = true,
        .SessionState = "locked",
        .Desktop = "Winlogon",
        .HostSessions = {{.ID = 2, .State = "disconnected"}, {.ID = 7, .HelperReady = true}}},
       R"({"type":"agent_status","rdp_ready":true,"session_state":"locked","desktop":"Winlogon",)"
       R"("host_sessions":[{"id":2,"state":"disconnected"},{"id":7,"helper_ready":true}]})"},
      // Times keep only the fraction they need; a whole second has none.
      {{.Type = std::string(kAgentStatus),
        .UpdateUpdatedAt = *ParseRFC3339("2026-01-02T03:04:05Z")},
       R"({"type":"agent_status","update_updated_at":"2026-01-02T03:04:05Z"})"},
      {{.Type = std::string(kAgentStatus), .HostSessions = {{}}},
       R"({"type":"agent_status","host_sessions":[{"id":0}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.want;
}

TEST(ReportWire, FirstBadKeyNamesTheError) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"({"type":"open_tunnel","session_id":5,"max_file_bytes":"x"})",
       R"(agentstatus: field "session_id": expected string)"},
      {R"({"type":"open_tunnel","host_session_id":-1})",
       R"(agentstatus: field "host_session_id": expected uint32)"},
      {R"({"type":"open_tunnel","max_file_bytes":1.5})",
       R"(agentstatus: field "max_file_bytes": expected int64)"},
      {R"({"type":"open_tunnel","update_updated_at":"yesterday"})",
       R"(agentstatus: field "update_updated_at": expected time)"},
      {R"({"type":"open_tunnel","host_sessions":[{"id":1,"user":2}]})",
       R"(agentstatus: field "user": expected string)"},
      {R"({"type":"open_tunnel","host_sessions":[3]})",
       R"(agentstatus: field "host_sessions": expected list of objects)"},
      {R"({"type":"open_tunnel","peer_lan":[1]})",
       R"(agentstatus: field "peer_lan": expected list of strings)"},
      {R"({"type":"open_tunnel","accepted":"yes"})",
       R"(agentstatus: field "accepted": expected bool)"},
      {R"({"type":"nope"})", R"(agentstatus: message kind "nope" is not accepted)"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
  // Nulls leave keys unset, also inside a session record.
  auto r = Decode(
      R"({"type":"close_tunnel","host_sessions":[null,{"id":3,"user":null}],"rdp_ready":null})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->HostSessions, (std::vector<SessionInfo>{{}, {.ID = 3}}));
  EXPECT_FALSE(r->RDPReady.has_value());
}

}  // namespace
}  // namespace qel::agentstatus
