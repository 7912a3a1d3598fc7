// The SYSTEM broker of the service: it keeps a session helper in every interactive session with
// a user, keeps screen helpers warm, replaces a lock-screen helper after a logon and hands the
// server's tunnels to the helper of the right session over the agent pipes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent2/control/control.h"
#include "agent2/helper/screenbroker.h"
#include "agentipc/message.h"
#include "agentsession/session.h"
#include "agentstatus/report.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"

namespace qel::agent2 {

using agentstatus::SessionInfo;

// How the broker reaches sessions, helpers and processes; the system's by default.
struct BrokerPlatform {
  std::function<std::vector<SessionInfo>()> list_sessions;
  std::function<bool()> has_interactive;
  // One request to a session's helper pipe, the screen pipe and the legacy pipe; a wait of 0
  // sends without reading a reply.
  std::function<Result<agentipc::Message>(std::uint32_t, const agentipc::Message&, Duration)>
      send_helper;
  std::function<Result<agentipc::Message>(std::uint32_t, const agentipc::Message&, Duration)>
      send_screen;
  std::function<Result<agentipc::Message>(const agentipc::Message&, Duration)> send_legacy;
  std::function<agentsession::Started(std::uint32_t, const std::filesystem::path&,
                                      const std::vector<std::string>&)>
      start_in_session;
  std::function<bool(std::uint32_t)> user_desktop_ready;
  std::function<Error()> grant_secure_desktops;
  std::function<std::filesystem::path()> agent_exe;
  std::function<void(Duration)> sleep;  // a real sleep when empty
  Clock* clock = &RealClock();
};
BrokerPlatform SystemBrokerPlatform();

struct BrokerTiming {
  Duration ping_wait = std::chrono::milliseconds(600);
  Duration status_ping_wait = std::chrono::milliseconds(800);
  Duration first_ensure = std::chrono::seconds(8);
  Duration helper_tick = std::chrono::seconds(20);
  Duration spawn_ready = std::chrono::seconds(3);
  Duration spawn_poll = std::chrono::milliseconds(200);
  Duration on_demand_ready = std::chrono::seconds(5);
  Duration on_demand_poll = std::chrono::milliseconds(250);
  Duration logon_tick = std::chrono::seconds(1);
  Duration note_every = std::chrono::seconds(5);
  Duration gone_first = std::chrono::seconds(4);
  Duration gone_second = std::chrono::seconds(3);
  Duration gone_poll = std::chrono::milliseconds(150);
  Duration ready_after_logon = std::chrono::seconds(5);
  Duration ready_poll = std::chrono::milliseconds(200);
  Duration redial = std::chrono::seconds(3);
  Duration drop_after = std::chrono::seconds(30);
  Duration update_start = std::chrono::seconds(45);
};

// The session that receives a tunnel or is asked for the desktop state.
std::uint32_t pickHostSession(const std::vector<SessionInfo>& sessions, std::uint32_t want);

// A map safe for concurrent use.
template <class K, class V>
class SyncMap {
 public:
  void Set(const K& k, V v) {
    std::lock_guard lk(mu_);
    m_[k] = std::move(v);
  }
  std::optional<V> Get(const K& k) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Erase(const K& k) {
    std::lock_guard lk(mu_);
    m_.erase(k);
  }
  std::map<K, V> Snapshot() const {
    std::lock_guard lk(mu_);
    return m_;
  }

 private:
  mutable std::mutex mu_;
  std::map<K, V> m_;
};

// The broker's state and its helper upkeep, shared by its tasks and its control connection.
class Broker : public std::enable_shared_from_this<Broker> {
 public:
  Broker(Logger log, std::string token, std::string server,
         BrokerPlatform p = SystemBrokerPlatform(), BrokerTiming t = {},
         ScreenHelperPlatform screens = SystemScreenHelperPlatform());

  // The HTTP base and insecure flag of the last endpoint resolution, as one pair.
  struct Endpoint {
    std::string HTTP;
    bool Insecure = false;
  };
  Endpoint endpoint() const;
  void setEndpoint(Endpoint e);

  std::string sessionState() const;
  void setSessionState(std::string s);
  std::optional<std::vector<SessionInfo>> hostSessions() const;
  void setHostSessions(std::optional<std::vector<SessionInfo>> s);
  std::atomic<std::int32_t>& activeTunnels() { return active_tunnels_; }

  // Helper upkeep.
  std::vector<SessionInfo> collectHostSessions();
  void ensureHelper(const std::string& http_base);
  bool ensureHelperForSession(std::uint32_t session);
  std::pair<std::string, Error> spawnSessionHelper(std::uint32_t session,
                                                   const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args);
  void notifyDirectClear();
  // The helper loop: the first ensureHelper after first_ensure, then a check every helper_tick.
  void helperLoop(const Context& ctx);

  // Logon handoff.
  void watchLogonHandoff(const Context& ctx);
  void considerLogonHandoffs(const std::string& http_base, bool insecure);
  void replaceLockScreenHelper(std::uint32_t session, const std::string& http_base, bool insecure);
  bool waitHelperGone(std::uint32_t session, Duration d);
  bool waitHelperReady(std::uint32_t session, Duration d);
  void replayHostTunnels(std::uint32_t session);
  void noteUntrackedHelpers();

  // The control connection's part (its role in runAgent).
  std::shared_ptr<BrokerRole> role(const std::string& http_base, const std::string& ws_base,
                                   bool insecure);
  // One tunnel handed to the helper of the chosen session.
  void forwardTunnel(const std::string& http_base, const std::string& ws_base, bool insecure,
                     const agentstatus::Report& msg);
  void closeTunnel(const std::string& session_id);
  // The Windows session a control message names: its host_session_id, else the session that
  // took the tunnel of its session_id; nullopt when neither names one.
  std::optional<std::uint32_t> sessionNamedBy(const agentstatus::Report& msg) const;
  // Claims the forward of one open_tunnel message (its encoded text): false while the same
  // message is being forwarded already, so a flood of one request is forwarded once at a time.
  bool claimForward(const std::string& request);
  void releaseForward(const std::string& request);
  // The drop_direct round 30 s after a lost connection, unless a newer one came up.
  void dropDirectAfterLoss(std::uint64_t generation);
  agentstatus::Report brokerStatus();

  SyncMap<std::uint32_t, std::string> helperSpawnSource;
  SyncMap<std::string, agentipc::Message> helperTunnels;
  SyncMap<std::string, std::uint32_t> peerHost;
  std::atomic<std::uint64_t> controlGen{0};
  std::mutex helperMu;
  ScreenHelpers screens;
  // Closed when the broker ends: cuts the drop task's wait short.
  Signal ended;

 private:
  bool ping(std::uint32_t session, Duration wait, agentipc::Message* pong = nullptr);
  void sleep(Duration d);

  Logger log_;
  std::string token_, server_;
  BrokerPlatform p_;
  BrokerTiming t_;
  mutable std::mutex mu_;
  Endpoint endpoint_;
  std::string session_state_ = "no_session";
  std::optional<std::vector<SessionInfo>> host_sessions_;
  std::atomic<std::int32_t> active_tunnels_{0};
  std::mutex busy_mu_;
  std::set<std::uint32_t> handoff_busy_;
  std::set<std::string> forwarding_;  // guarded by busy_mu_
  std::optional<TimePoint> last_note_;
};

// Starts the task that serves the service's control pipe (the secure attention sequence) until
// ctx ends. The program installs it, as it brings the screen capture with it.
using SASStarter = std::function<std::jthread(const Context& ctx, const Logger& log)>;
void SetSASBroker(SASStarter fn);

// The update task of a PC without the update service: after wait on clock, run() until ctx ends.
// No task when the update service is installed (it keeps the agent current).
std::jthread startUpdateTask(const Context& ctx, Clock& clock, Duration wait,
                             bool service_installed, std::function<void()> run);

// The broker run by the service body until stop closes: reads agent.json, starts its tasks and
// runs the control loop. Returns after the control loop has ended.
struct BrokerOptions {
  BrokerPlatform platform = SystemBrokerPlatform();
  BrokerTiming timing;
  ControlTiming control;
  ScreenHelperPlatform screens = SystemScreenHelperPlatform();
  bool start_sas = true;
};
void runBroker(const Signal& stop, const Logger& log, BrokerOptions opts = {});

}  // namespace qel::agent2
