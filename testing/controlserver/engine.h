// The control server's routes for the operator's engine: sign-in with accounts, the device list
// and labels, sessions and their peer offers, one-shot claims and binds, guest codes, the RDP
// vault of each account. Operator
// tokens are issued here; the relay's viewer end asks which sessions they may join.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/http_server.h"

namespace qel::controlserver {

class ControlServer;

// The RDP vault record of one account, as the server keeps it.
struct VaultCredential {
  std::string id;
  std::string device_id;
  std::string blob;
  std::int64_t last_used = 0;
};
struct VaultRecord {
  std::string password_wrap;
  std::string recovery_wrap;
  std::vector<VaultCredential> credentials;
};

// An operator account of one organisation.
struct AccountSpec {
  std::string email;
  std::string password;
  std::string org_code;  // empty: signing in needs none
  std::string org_name;
  std::string org_id;  // the devices it sees: those of this org (and those of none)
};

// What the device list tells about a device beside its id and name.
struct DeviceInfo {
  std::string label;
  std::string agent_version;
  bool rdp_ready = false;
  std::string org_id;
  std::string status;            // empty: "online" while the agent is connected, else "offline"
  nlohmann::json host_sessions;  // list of Windows sessions as the server lists them
  std::string last_seen;         // RFC 3339, empty: null
};

// A code that a one-shot host or a guest invitation gives out (9 and 6 digits).
struct AccessCode {
  std::string code;
  std::string password;
  std::string device_id;
};

// The agent release that the agent-update routes serve: the manifest's bytes, its signature
// text and the package (served at package_path).
struct AgentRelease {
  std::string manifest;
  std::string signature;
  std::string package;
  std::string package_path = "/downloads/agent-stable.zip";
};

// Texts of refusals that the operator's pages show, worded as the product's server words them.
inline constexpr const char* kWrongLogin = "неверный email или пароль";
inline constexpr const char* kNoDevice = "компьютер не найден";
inline constexpr const char* kNoSession = "сеанс не найден";
inline constexpr const char* kNoCode = "код не найден";
inline constexpr const char* kWrongCodePassword = "неверный пароль";
inline constexpr const char* kWrongGuestCode = "неверный код или пароль";

class EngineRoutes {
 public:
  EngineRoutes(ControlServer& server, std::function<void(std::string)> fault)
      : server_(server), fault_(std::move(fault)) {}

  // The answer of an engine route, or nullopt for a path that is not one.
  std::optional<fixtures::ServerResponse> Route(const fixtures::ServerRequest& req);

  // Adds an account; one of the same e-mail is replaced.
  void AddAccount(AccountSpec a);
  void SetDeviceInfo(const std::string& device_id, DeviceInfo info);
  void AddOneshot(AccessCode c);
  void AddGuestCode(AccessCode c);
  // Serves a stable agent release (GET /api/agent-updates/stable/manifest and /signature, and the
  // package at its path).
  void PublishAgentRelease(AgentRelease r);
  // Serves a UI client release (GET /api/client-updates/ui/stable/manifest and /signature, and
  // the package at its path).
  void PublishClientRelease(AgentRelease r);
  // The devices whose agents reported their removal (POST /api/agent/uninstalled).
  std::vector<std::string> UninstalledDevices() const;
  // Sessions made from now on offer direct paths (LAN, direct UDP) and the UDP relay.
  void OfferPaths(bool direct, bool relay);
  // The account's vault record (empty when it has none).
  VaultRecord Vault(const std::string& email) const;
  // Offers that viewers read from now on carry each of the host's LAN addresses through fn (the
  // network between the two machines of a test); null: as the host published them.
  void MapHostLAN(std::function<std::string(const std::string&)> fn);
  // Every token issued so far is refused from now on as expired.
  void ExpireTokens();
  // Whether token may join the viewer end of session sid (the session was made with a token of
  // the same account, or of the same guest).
  bool AcceptsViewer(const std::string& sid, const std::string& token) const;
  // Whether token is an operator's or guest's token that has not expired.
  bool ValidToken(const std::string& token) const;
  // Whether token is an operator's token that has expired.
  bool ExpiredToken(const std::string& token) const;
  // The invited device's agent answered the support invite (POST /api/agent/invite-response).
  void InviteAnswered(const std::string& invite_id, bool accepted);

 private:
  struct Principal {
    std::string account;  // the account's e-mail; empty for a guest
    std::string guest_device;
    bool expired = false;
    std::string Key() const { return account.empty() ? "guest:" + guest_device : account; }
  };
  using Response = fixtures::ServerResponse;
  using Request = fixtures::ServerRequest;

  Response refuse(const Request& req, int status, const std::string& msg);
  std::optional<Principal> bearer(const Request& req, Response& refusal);
  bool visible(const Principal& p, const std::string& device_id) const;
  // The refusal when the session is not one that who made.
  std::optional<Response> notOwner(const Request& req, const Principal& who,
                                   const std::string& sid);
  nlohmann::json deviceJSON(const std::string& id, const std::string& name) const;
  std::string issue(Principal p);

  Response login(const Request& req);
  Response devices(const Request& req);
  Response label(const Request& req, const std::string& id);
  Response createSession(const Request& req);
  Response session(const Request& req, const std::string& sid, bool peer);
  // Reads a {code, password} body of 9 and 6 digits; the refusal when it is not one.
  std::optional<Response> codeBody(const Request& req, std::string& code, std::string& password);
  // The one-shot code: one the test added, else an access that a one-shot host opened and has
  // not closed; its device is the one the code was bound to, if any.
  std::optional<AccessCode> openCode(const std::string& code) const;
  Response claim(const Request& req);
  Response bind(const Request& req);
  Response guest(const Request& req);
  Response vault(const Request& req);
  Response vaultCredential(const Request& req, const std::string& id, bool used);
  Response enroll(const Request& req);
  Response uninstalled(const Request& req);
  // Support invites (invites.cpp): the invite of a device to support the host, and its answer.
  Response supportInvite(const Request& req, const std::string& device_id);
  Response inviteResult(const Request& req, const std::string& sid);

  ControlServer& server_;
  std::function<void(std::string)> fault_;
  mutable std::mutex mu_;
  std::vector<AccountSpec> accounts_;
  std::map<std::string, DeviceInfo> info_;
  std::map<std::string, Principal> tokens_;
  std::map<std::string, std::string> session_owner_;  // session id: Principal::Key
  std::map<std::string, std::string> session_path_;   // the viewer's reported path kind
  std::vector<AccessCode> oneshots_;
  std::vector<AccessCode> guests_;
  std::map<std::string, std::string> bound_;   // one-shot code: the device it was bound to
  std::map<std::string, VaultRecord> vaults_;  // by account e-mail
  std::uint64_t next_credential_ = 0;
  bool offer_direct_ = false, offer_relay_ = false;
  std::function<std::string(const std::string&)> map_lan_;
  std::optional<AgentRelease> client_release_;
  std::vector<std::string> uninstalled_;
  std::map<std::string, std::string> invites_;  // session id: "waiting", "accepted", "declined"
};

}  // namespace qel::controlserver
