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

}  // namespace
}  // namespace qel::agentstatus
