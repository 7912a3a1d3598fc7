// The local control server for tests and demos. It serves, on loopback ports chosen at start:
// the endpoint bundle and health routes, the agent's control websocket (/ws/agent), the agent API
// (/api/agent/...), one-shot access (/api/oneshot/open and /close), the relay websockets
// (/ws/tunnel/<session id>/host and /viewer), STUN and the UDP relay. It checks paths, methods,
// tokens and record shapes as strictly as a real server and answers what a real server would refuse
// with the same error status; every such refusal (and every malformed message or datagram) is also
// kept as a fault, so a test can assert that a program made none.
//
// Tests script it in-process (devices, sessions with peer offers, control messages, waits for
// what arrives, the request log) or, for programs run as separate processes, through the same
// operations as a JSON-over-HTTP admin API on its own loopback port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "controlserver/companion.h"
#include "controlserver/engine.h"
#include "controlserver/relay.h"
#include "controlserver/udp.h"
#include "controlserver/updates.h"
#include "netutil/http.h"

namespace qel::controlserver {

// The UDP relay's MAC label this build was made with (the QEL_UDP_RELAY_LABEL build setting).
std::string DefaultUDPRelayLabel();

struct DeviceSpec {
  std::string id;     // empty: a fresh UUID
  std::string token;  // the agent token; empty: a fresh random token
  std::string name;
};

struct Device {
  std::string id;
  std::string token;
  std::string name;
};

// The peer-path part of a session, as the server offers it and learns it.
struct PeerOffer {
  bool enabled = false;     // direct paths (LAN, direct UDP)
  bool relay = false;       // the UDP relay
  bool relay_wrap = false;  // seal the relay websocket
  std::string key;          // standard base64 of the 32-byte session key
  std::string stun;         // "host:port" of STUN and the UDP relay
  // Published by the ends.
  std::vector<std::string> lan;  // the host's LAN addresses
  std::string host_udp;
  std::string viewer_udp;
};

struct SessionSpec {
  std::string id;         // empty: a fresh UUID
  std::string device_id;  // the host device; required
  std::string mode = "screen";
  std::uint32_t host_session_id = 0;
  std::string requester_email;
  std::string file_transfer;
  std::int64_t max_file_bytes = 0;
  std::string allowed_extensions;
  PeerOffer peer;            // key empty: a fresh key; stun empty: this server's STUN address
  std::string viewer_token;  // the bearer token the viewer dials with; empty: a fresh one
  // Send the session's open_tunnel to its device when a viewer arrives and no host is there
  // (the real server's way of calling the host for a session).
  bool open_on_viewer = true;
};

struct Session {
  std::string id;
  std::string device_id;
  std::string mode;
  std::uint32_t host_session_id = 0;
  std::string requester_email;
  std::string file_transfer;
  std::int64_t max_file_bytes = 0;
  std::string allowed_extensions;
  PeerOffer peer;
  std::string viewer_token;
  bool open_on_viewer = true;
  std::string status;  // "open" or "closed"
};

// One message an agent sent on its control websocket.
struct AgentMessage {
  std::size_t index = 0;  // position in the log of all agent messages
  std::string device_id;
  std::uint64_t connection = 0;  // the control connection (numbered from 1 across the server)
  bool binary = false;
  std::string text;
  nlohmann::json json;              // the parsed message; null when it is not JSON
  std::string type;                 // its "type" text, when it has one
  std::vector<std::string> faults;  // what is wrong with its shape (empty when well formed)
  WallTime at{};
};

// One HTTP request as the server answered it.
struct RequestRecord {
  std::size_t index = 0;
  std::string method;
  std::string path;
  std::string query;  // raw
  netutil::Header header;
  std::string body;
  std::string remote;
  int status = 0;  // the answer; 0 while a viewer's upgrade still waits
  WallTime at{};
};

// A scripted answer that replaces a route's own handling.
struct ScriptedAnswer {
  std::string method;  // empty: any method
  std::string path;    // exact request path
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int times = -1;       // how many requests it answers; -1: all
  Duration delay{};     // waited before the answer
  bool routed = false;  // true: after the delay, the answer the server would give (status and
                        // body unused)
};

// One one-shot access as the server handed it out (POST /api/oneshot/open): a device of its own
// whose token the one-shot agent dials with, until the agent closes it (POST /api/oneshot/close);
// closing revokes the token.
struct OneshotAccess {
  std::string code;      // nine digits
  std::string password;  // six digits
  std::string device_id;
  std::string name;
  std::string hostname;  // as the open request gave it
  bool closed = false;
};

struct AgentState {
  bool connected = false;
  std::string hostname;  // of the current (else the last) control connection
  int connections = 0;   // control connections accepted so far
};

class ControlServer {
 public:
  struct Options {
    Clock* clock = nullptr;       // null: the real clock (relay waits, binding expiry)
    std::string udp_relay_label;  // empty: DefaultUDPRelayLabel()
    Duration host_wait = std::chrono::seconds(10);  // a viewer's wait for its host
    Duration relay_binding_ttl = std::chrono::seconds(60);
    std::size_t relay_message_limit = 16 << 20;
    bool admin = false;  // also serve the admin API
  };

  static Result<std::unique_ptr<ControlServer>> Start(Options options);
  static Result<std::unique_ptr<ControlServer>> Start() { return Start(Options{}); }
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops every listener and connection (idempotent).
  void Stop();

  std::string HTTPURL() const;   // "http://127.0.0.1:P"
  std::string WSURL() const;     // "ws://127.0.0.1:P"
  std::string STUNAddr() const;  // "127.0.0.1:Q", STUN and the UDP relay
  std::string AdminURL() const;  // "http://127.0.0.1:R", empty without the admin API
  // The start line of the program: {"http":...,"stun":...,"admin":...}.
  std::string AddressesJSON() const;

  // Devices and sessions.
  Result<Device> CreateDevice(DeviceSpec spec = {});
  std::optional<Device> GetDevice(const std::string& id) const;
  std::vector<Device> Devices() const;
  Result<Session> CreateSession(SessionSpec spec);
  std::optional<Session> GetSession(const std::string& id) const;
  // Ends the session: its relay ends are closed, later dials and agent calls about it refused.
  Error CloseSession(const std::string& id);
  // Publishes the viewer's reflexive UDP address for the host to punch toward.
  Error SetViewerUDP(const std::string& session_id, const std::string& udp);
  // Replaces the endpoint bundle (default: this server as primary, no fallbacks, "/ready").
  void SetBundle(nlohmann::json bundle);

  // The control channel.
  AgentState Agent(const std::string& device_id) const;
  // Waits (at most timeout) until the device has a control connection.
  bool WaitAgentConnected(const std::string& device_id, Duration timeout) const;
  // Sends one message to the device's current control connection.
  Error Push(const std::string& device_id, const nlohmann::json& message);
  Error PushText(const std::string& device_id, const std::string& text);
  // The session's open_tunnel (or close_tunnel) to its device, as the server sends it.
  Error OpenTunnel(const std::string& session_id);
  Error CloseTunnel(const std::string& session_id);
  nlohmann::json OpenTunnelMessage(const Session& s) const;
  // Closes the device's control connection.
  Error DropAgent(const std::string& device_id);

  std::vector<AgentMessage> AgentMessages(std::size_t since = 0) const;
  // The first agent message at or after since that matches, waiting at most timeout for it.
  std::optional<AgentMessage> WaitAgentMessage(std::function<bool(const AgentMessage&)> match,
                                               Duration timeout, std::size_t since = 0) const;

  // The request log.
  std::vector<RequestRecord> Requests(std::size_t since = 0) const;
  std::optional<RequestRecord> WaitRequest(std::function<bool(const RequestRecord&)> match,
                                           Duration timeout, std::size_t since = 0) const;

  // Everything the server refused or found malformed, in order, as one line each.
  std::vector<std::string> Faults() const;
  // Plain happenings of the relays (pairs, bindings), for test failure messages.
  std::vector<std::string> Events() const;

  // One-shot accesses in the order they were opened.
  std::vector<OneshotAccess> OneshotAccesses() const;
  std::optional<OneshotAccess> OneshotByCode(const std::string& code) const;
  // The device's last well-formed agent_status record (null when it sent none).
  nlohmann::json LastAgentStatus(const std::string& device_id) const;

  void Script(ScriptedAnswer answer);
  RelayState Relay(const std::string& session_id) const;
  std::vector<RelayBinding> RelayBindings() const;

  // The operator engine's routes: accounts, device details, one-shot and guest codes, tokens.
  EngineRoutes& Engine();
  // The agent-update routes and the uploaded diagnostics (updates.h).
  UpdateRoutes& Updates();
  // The companion product's seat and release routes.
  CompanionRoutes& Companion();

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The demo of qel-testserver -demo: an operator account (demo@qel.local, a fresh random
// password, organisation "Демо") and one device of its organisation ("Demo PC"). The answer is
// {"email","password","org_code","device_id","device_name","device_token"}; org_code is empty
// (signing in needs none).
Result<nlohmann::ordered_json> AddDemo(ControlServer& server);

// JSON forms of the records (the admin API's answers).
nlohmann::json ToJSON(const Device& d);
nlohmann::json ToJSON(const Session& s);
nlohmann::json ToJSON(const OneshotAccess& o);
nlohmann::json ToJSON(const AgentMessage& m);
nlohmann::json ToJSON(const RequestRecord& r);
nlohmann::json ToJSON(const RelayState& r);
nlohmann::json ToJSON(const RelayBinding& b);
// A session spec from the admin API's JSON (unknown keys are an error there).
Result<SessionSpec> SessionSpecFromJSON(const nlohmann::json& j);

}  // namespace qel::controlserver
