// The control server's REST API as the operator's engine uses it: sign-in, devices and labels,
// sessions and their peer offers, one-shot claims and binds, guest entry, support invites and
// the server copy of the RDP vault. Refused replies become errors with the server's text;
// IsAuthError tells an expired or refused token from every other failure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "netutil/http.h"

namespace qel::api {

// One Windows session of a device.
struct HostSession {
  std::uint32_t id = 0;
  std::string user;
  std::string state;
  std::string station;
  bool is_console = false;
  bool helper_ready = false;
  bool operator==(const HostSession&) const = default;
};

// One entry of the organisation's device list.
struct Device {
  std::string id;
  std::string name;
  std::string label;
  std::string status;
  std::string relay_url;
  bool rdp_ready = false;
  std::string agent_version;
  std::vector<HostSession> host_sessions;
  std::string org_id;
  std::string org_name;
  std::optional<WallTime> last_seen;
};

// The direct-path offer of a session.
struct PeerOffer {
  bool enabled = false;
  bool relay = false;
  bool relay_wrap = false;
  std::string key;
  std::string stun;
  std::vector<std::string> lan;
  std::string host_udp;
  std::string viewer_udp;
  bool operator==(const PeerOffer&) const = default;
};

struct SessionInfo {
  std::string id;
  std::string status;
  std::string mode;
};

struct SupportInviteResult {
  std::string session_id;
  std::string host_device_id;
  std::string support_device_id;
  std::string mode;
  std::string status;
  std::int64_t timeout_seconds = 0;
};

struct RDPVaultCredential {
  std::string id;
  std::string device_id;
  std::string blob;
  std::int64_t last_used = 0;
};

struct RDPVaultRecord {
  std::string password_wrap;
  std::string recovery_wrap;
  std::vector<RDPVaultCredential> credentials;
};

// A session the server made: its id and mode.
struct NewSession {
  std::string id;
  std::string mode;
};

// A device that a one-shot claim or a guest code names.
struct DeviceRef {
  std::string device_id;
  std::string name;
};

// A session request refused because the device's agent is connected to another server node.
class AgentElsewhereError final : public ErrorDetail {
 public:
  AgentElsewhereError(std::string relay_url, std::string message)
      : relay_url_(std::move(relay_url)), message_(std::move(message)) {}
  std::string Message() const override {
    return message_.empty() ? "agent_on_other_node" : message_;
  }
  const std::string& RelayURL() const { return relay_url_; }

 private:
  std::string relay_url_, message_;
};

// The reply of AuthedGet: body (at most 1 MiB) and status.
struct RawReply {
  std::string body;
  int status = 0;
};

class Client {
 public:
  // A client of base (trailing "/" removed) with an empty token; calls are bounded by 60 s,
  // carried through the agent's proxy rules, never follow redirects, and skip the certificate
  // check exactly when the address asks for plain HTTP to a host that is not loopback.
  static std::shared_ptr<Client> New(std::string_view base);

  const std::string& Base() const { return base_; }
  std::string Token() const;
  void SetToken(std::string token);

  // The organisation's name; the reply's token becomes the client's token.
  Result<std::string> Login(std::string_view email, std::string_view password,
                            std::string_view org_code);
  Result<std::vector<Device>> ListDevices() const;
  // The label the server stored.
  Result<std::string> UpdateDeviceLabel(std::string_view device_id, std::string_view label) const;
  Result<NewSession> CreateSession(std::string_view device_id, std::string_view mode, bool support,
                                   std::uint32_t host_session_id,
                                   std::string_view viewer_device_id) const;
  Result<DeviceRef> ClaimOneshot(std::string_view code, std::string_view password) const;
  Error BindOneshot(std::string_view code, std::string_view device_id) const;
  // Guest entry: no bearer; the reply's token becomes the client's token.
  Result<DeviceRef> GuestConnect(std::string_view code, std::string_view password);
  Error DeleteSession(std::string_view session_id) const;
  Error PostPeer(std::string_view session_id, std::string_view udp, std::string_view path) const;
  Result<SupportInviteResult> CreateSupportInvite(std::string_view device_id,
                                                  std::string_view host_device_id,
                                                  std::string_view mode) const;
  Result<SessionInfo> GetSession(std::string_view session_id) const;
  Result<PeerOffer> GetPeer(std::string_view session_id) const;

  // The server copy of the RDP vault (an empty record when the server has none yet).
  Result<RDPVaultRecord> GetRDPVault() const;
  Error PutRDPVault(std::string_view password_wrap, std::string_view recovery_wrap) const;
  // The new credential's id.
  Result<std::string> CreateRDPCredential(std::string_view device_id, std::string_view blob) const;
  Error UpdateRDPCredential(std::string_view credential_id, std::string_view blob) const;
  Error DeleteRDPCredential(std::string_view credential_id) const;
  Error TouchRDPCredential(std::string_view credential_id) const;

  // GET of Base + path with the bearer token. A transport failure is an error; so is status
  // 401 (HTTPError of it), which still fills reply; every other status comes back as it is.
  Error AuthedGet(std::string_view path, RawReply& reply) const;

  struct call;

 private:
  Client(std::string base, netutil::Client http, netutil::Client support_http)
      : base_(std::move(base)), http_(std::move(http)), support_http_(std::move(support_http)) {}

  std::string base_;
  netutil::Client http_;
  netutil::Client support_http_;  // 150 s, for support sessions
  mutable std::mutex mu_;
  std::string token_;
};

// A reply the server refused, with its HTTP status beside the error's text.
class StatusError final : public ErrorDetail {
 public:
  StatusError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int Status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

// The HTTP status of a refused reply in err's chain; 0 when there is none.
int RefusedStatus(const Error& err);

// A refused reply as an error (a StatusError): the body's "error" (else "message"); for 401
// without one "сессия авторизации истекла — войдите снова", else "request failed (%d)".
Error HTTPError(int status, std::string_view body);

// Decided from the status alone: the server refused the bearer token (401) of a call that sent
// one. Untyped errors never count.
bool TokenRefused(const Error& err);

// Whether err means that the token is no longer accepted (a wrong login is not): a refused token
// unless its text names a wrong login; for errors without a status, the text decides.
bool IsAuthError(const Error& err);

// Decodes a device list reply: an array, or an object whose "devices", "data" or "items" holds
// one.
Result<std::vector<Device>> DecodeDevices(std::string_view body);

// The record as the engine hands it on: "id" always, other keys left out when empty.
nlohmann::ordered_json ToJSON(const HostSession& s);

}  // namespace qel::api
