// The broker's helper upkeep, tunnel routing and logon handoff over a scripted machine.
#include "agent2/broker/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent2/tasks/tasks.h"
#include "agent2/tunnel/tunnel.h"
#include "autoupdate/updater.h"
#include "base/textwriter.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;
using agentipc::Message;

SessionInfo S(std::uint32_t id, std::string user, std::string state = "active",
              bool console = false, bool ready = false) {
  return {id, std::move(user), std::move(state), "", console, ready};
}

TEST(PickHostSession, TheFirstRuleThatYieldsWins) {
  struct Case {
    std::vector<SessionInfo> list;
    std::uint32_t want, pick;
  };
  const Case cases[] = {
      {{S(1, "a", "active", true, true)}, 7, 7},  // a wish is taken, listed or not
      {{}, 0, 0},
      {{S(1, "a", "disconnected", true, true), S(2, "b", "active", false, true)}, 0, 2},
      {{S(1, "a", "disconnected", false, true), S(2, "b", "disconnected", true, true)}, 0, 2},
      {{S(1, "a", "connected", false, true), S(2, "b", "active", false, false)}, 0, 1},
      {{S(1, "a"), S(2, "b", "active", true)}, 0, 2},
      {{S(3, "a"), S(2, "b")}, 0, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(pickHostSession(c.list, c.want), c.pick);
}

// A scripted machine: its sessions, which helpers answer, and what they were sent.
struct Machine {
  std::mutex mu;
  FakeClock clock;
  std::vector<SessionInfo> sessions;
  std::map<std::uint32_t, bool> helper;               // a session helper answers
  std::map<std::uint32_t, bool> screen;               // a screen helper answers
  std::map<std::uint32_t, Message> pong;              // what a helper's pong says
  std::map<std::uint32_t, std::string> token_source;  // the token a start gets
  std::set<std::uint32_t> desktop_ready;
  bool legacy_up = false;
  bool spawn_answers = true;     // a started helper answers
  bool ignores_handoff = false;  // a helper survives logon_handoff and shutdown
  struct Sent {
    std::string pipe;  // "helper", "screen", "legacy"
    std::uint32_t session;
    Message m;
  };
  std::vector<Sent> sent;
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> started;

  std::vector<std::string> types(const std::string& pipe, std::uint32_t session) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (s.pipe == pipe && s.session == session && s.m.Type != "ping")
        out.push_back(s.m.Type + (s.m.SessionID.empty() ? "" : ":" + s.m.SessionID));
    return out;
  }

  BrokerPlatform Platform() {
    BrokerPlatform p;
    p.clock = &clock;
    p.sleep = [this](Duration d) { clock.Advance(d); };
    p.list_sessions = [this] {
      std::lock_guard lk(mu);
      return sessions;
    };
    p.has_interactive = [this] {
      std::lock_guard lk(mu);
      return !sessions.empty();
    };
    p.send_helper = [this](std::uint32_t s, const Message& m, Duration) -> Result<Message> {
      std::lock_guard lk(mu);
      sent.push_back({"helper", s, m});
      if (!helper[s]) return Unexpected(Error("dial helper: no pipe"));
      if ((m.Type == "logon_handoff" || m.Type == "shutdown") && !ignores_handoff)
        helper[s] = false;
      if (m.Type == "ping") {
        Message r = pong[s];
        r.Type = "pong";
        return r;
      }
      return Message{};
    };
    p.send_screen = [this](std::uint32_t s, const Message& m, Duration) -> Result<Message> {
      std::lock_guard lk(mu);
      sent.push_back({"screen", s, m});
      if (!screen[s]) return Unexpected(Error("dial helper: no pipe"));
      return Message{};
    };
    p.send_legacy = [this](const Message& m, Duration) -> Result<Message> {
      std::lock_guard lk(mu);
      sent.push_back({"legacy", 0, m});
      if (!legacy_up) return Unexpected(Error("dial helper: no pipe"));
      return Message{};
    };
    p.start_in_session = [this](std::uint32_t s, const std::filesystem::path&,
                                const std::vector<std::string>& args) {
      std::lock_guard lk(mu);
      started.emplace_back(s, args);
      if (spawn_answers) helper[s] = true;
      agentsession::Started st;
      st.source = token_source.count(s) ? token_source[s] : "user";
      return st;
    };
    p.user_desktop_ready = [this](std::uint32_t s) {
      std::lock_guard lk(mu);
      return desktop_ready.count(s) > 0;
    };
    p.grant_secure_desktops = [] { return Error(); };
    p.agent_exe = [] { return std::filesystem::path("/opt/qel/qel-agent2.exe"); };
    return p;
  }

  ScreenHelperPlatform Screens(bool enabled = true) {
    ScreenHelperPlatform p;
    p.enabled = [enabled] { return enabled; };
    p.clock = &clock;
    p.sleep = [this](Duration d) { clock.Advance(d); };
    p.ping = [this](std::uint32_t s) {
      std::lock_guard lk(mu);
      return screen[s] ? Error() : Error("no pipe");
    };
    p.spawn = [](std::uint32_t) { return Error("no screen helper here"); };
    p.send = [this](std::uint32_t s, const Message& m) {
      std::lock_guard lk(mu);
      sent.push_back({"screen", s, m});
      return screen[s] ? Error() : Error("no pipe");
    };
    return p;
  }
};

class BrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Broker> Make(bool screens = true) {
    auto b = std::make_shared<Broker>(Logger(out), "tok-1", "https://configured.example",
                                      m.Platform(), BrokerTiming{}, m.Screens(screens));
    b->setEndpoint({"https://resolved.example", false});
    return b;
  }
  static agentstatus::Report Open(std::string id, std::string mode = "", std::uint32_t want = 0) {
    agentstatus::Report r;
    r.Type = "open_tunnel";
    r.SessionID = std::move(id);
    r.Mode = std::move(mode);
    r.HostSessionID = want;
    r.PeerKey = "pk";
    r.PeerRelayWrapOn = true;
    return r;
  }
  Machine m;
  std::shared_ptr<TextWriter> out = std::make_shared<TextWriter>();
};

TEST_F(BrokerTest, EnsureHelperStartsOnlyTheMissingHelpersOfSessionsWithAUser) {
  m.sessions = {S(1, "alice"), S(2, "bob"), S(3, "  "), S(0, "svc")};
  m.helper[1] = true;
  auto b = Make();
  b->ensureHelper("https://resolved.example");
  ASSERT_EQ(m.started.size(), 1u);
  EXPECT_EQ(m.started[0].first, 2u);
  EXPECT_EQ(m.started[0].second,
            (std::vector<std::string>{"-helper", "-server", "https://resolved.example"}));
  EXPECT_EQ(b->sessionState(), "ready");
  EXPECT_EQ(b->helperSpawnSource.Get(2), "user");
  auto listed = b->hostSessions();
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[1].HelperReady);
  EXPECT_FALSE((*listed)[2].HelperReady);
  EXPECT_TRUE(out->Has("broker: spawning helper"));
}

TEST_F(BrokerTest, AHelperThatNeverAnswersLeavesHelperDown) {
  m.sessions = {S(1, "alice")};
  m.spawn_answers = false;
  auto b = Make();
  b->ensureHelper("https://resolved.example");
  EXPECT_EQ(b->sessionState(), "helper_down");
  EXPECT_TRUE(out->Has("broker: helper spawn requested but pipe not ready"));
  m.sessions.clear();
  b->ensureHelper("https://resolved.example");
  EXPECT_EQ(b->sessionState(), "no_session");
  EXPECT_FALSE(b->hostSessions());
}

TEST_F(BrokerTest, OnDemandStartServesASessionWithoutAUser) {
  m.sessions = {S(4, "")};
  auto b = Make();
  b->ensureHelper("https://resolved.example");
  EXPECT_TRUE(m.started.empty());
  EXPECT_FALSE(b->ensureHelperForSession(0));
  EXPECT_TRUE(b->ensureHelperForSession(4));
  ASSERT_EQ(m.started.size(), 1u);
  // The configured server, not the resolved base.
  EXPECT_EQ(m.started[0].second[2], "https://configured.example");
}

TEST_F(BrokerTest, AScreenTunnelGoesToTheScreenHelperFirst) {
  m.sessions = {S(1, "alice", "active", true, true)};
  m.helper[1] = m.screen[1] = true;
  auto b = Make();
  b->forwardTunnel("https://h", "wss://w", true, Open("t1"));
  ASSERT_EQ(m.types("screen", 1), (std::vector<std::string>{"open_tunnel:t1"}));
  EXPECT_TRUE(m.types("helper", 1).empty());
  const Message& sent = m.sent.back().m;
  EXPECT_EQ(sent.Mode, "screen");
  EXPECT_EQ(sent.Token, "tok-1");
  EXPECT_EQ(sent.WSBase, "wss://w");
  EXPECT_EQ(sent.RDPAddr, "127.0.0.1:3389");
  EXPECT_TRUE(sent.AllowInsecure);
  EXPECT_EQ(sent.HostSessionID, 1u);
  EXPECT_TRUE(sent.PeerWrap);
  EXPECT_EQ(b->peerHost.Get("t1"), 1u);
  // Kept for replay only when a session helper took it.
  EXPECT_FALSE(b->helperTunnels.Get("t1"));

  b->closeTunnel("t1");
  EXPECT_EQ(m.types("screen", 1), (std::vector<std::string>{"open_tunnel:t1", "close_tunnel:t1"}));
  EXPECT_EQ(m.types("helper", 1), (std::vector<std::string>{"close_tunnel:t1"}));
}

TEST_F(BrokerTest, RoutingWithoutAScreenHelper) {
  struct Case {
    std::string name;
    std::vector<SessionInfo> sessions;
    bool helper_up, legacy_up;
    std::string mode;
    std::uint32_t want;
    std::vector<std::string> helper_got, legacy_got;
    bool started, kept;
    std::string state;
  };
  const Case cases[] = {
      {"rdp to the ready session",
       {S(2, "bob", "active", false, true)},
       true,
       false,
       "rdp",
       0,
       {"open_tunnel:t"},
       {},
       false,
       true,
       "no_session"},
      {"wished session started on demand",
       {S(2, "")},
       false,
       true,
       "screen",
       2,
       {"open_tunnel:t", "open_tunnel:t"},
       {},
       true,
       true,
       "no_session"},
      {"no session, no wish: the legacy pipe",
       {},
       false,
       true,
       "rdp",
       0,
       {},
       {"open_tunnel:t"},
       false,
       false,
       "no_session"},
      {"every way fails",
       {S(2, "bob")},
       false,
       false,
       "rdp",
       0,
       {"open_tunnel:t"},
       {"open_tunnel:t"},
       false,
       false,
       "helper_down"},
  };
  for (const auto& c : cases) {
    Machine fresh;
    fresh.sessions = c.sessions;
    fresh.helper[2] = c.helper_up;
    fresh.legacy_up = c.legacy_up;
    auto b = std::make_shared<Broker>(Logger(out), "tok", "https://configured", fresh.Platform(),
                                      BrokerTiming{}, fresh.Screens(false));
    b->forwardTunnel("https://h", "wss://w", false, Open("t", c.mode, c.want));
    EXPECT_EQ(fresh.types("helper", 2), c.helper_got) << c.name;
    EXPECT_EQ(fresh.types("legacy", 0), c.legacy_got) << c.name;
    EXPECT_EQ(!fresh.started.empty(), c.started) << c.name;
    EXPECT_EQ(b->helperTunnels.Get("t").has_value(), c.kept) << c.name;
    EXPECT_EQ(b->sessionState(), c.state) << c.name;
  }
}

// The Windows session a message names: its own host_session_id first, else the session that
// took the tunnel of its session id; none otherwise.
TEST_F(BrokerTest, TheSessionAMessageNames) {
  auto b = Make();
  b->peerHost.Set("t2", 2);
  b->peerHost.Set("t0", 0);
  struct Case {
    std::string session_id;
    std::uint32_t host_session;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"c1", 3, 3u},  // named by the message
      {"t2", 4, 4u},  // the message wins over its tunnel
      {"t2", 0, 2u},  // the tunnel's session
      {"t0", 0, std::nullopt}, {"other", 0, std::nullopt}, {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    agentstatus::Report r;
    r.Type = "host_consent_request";
    r.SessionID = c.session_id;
    r.HostSessionID = c.host_session;
    EXPECT_EQ(b->sessionNamedBy(r), c.want) << c.session_id << " " << c.host_session;
  }
}

TEST_F(BrokerTest, AFloodOfOneOpenTunnelIsForwardedOnceAtATime) {
  m.sessions = {S(1, "alice")};
  m.helper[1] = true;
  Signal release;
  std::atomic<int> forwards{0};
  BrokerPlatform p = m.Platform();
  auto send = p.send_helper;
  p.send_helper = [&, send](std::uint32_t s, const Message& msg, Duration d) {
    if (msg.Type == "open_tunnel") {
      ++forwards;
      release.WaitFor(std::chrono::seconds(10));
    }
    return send(s, msg, d);
  };
  auto b = std::make_shared<Broker>(Logger(out), "tok-1", "https://c", p, BrokerTiming{},
                                    m.Screens(false));
  auto role = b->role("https://h", "wss://w", false);
  for (int i = 0; i < 500; ++i) role->OpenTunnel(Open("t", "rdp"));
  for (int i = 0; i < 1000 && forwards.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(forwards.load(), 1);
  EXPECT_FALSE(out->Has("control message dropped"));
  // Another request of the same id goes on at once.
  role->OpenTunnel(Open("t", "screen"));
  for (int i = 0; i < 1000 && forwards.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(forwards.load(), 2);
  release.Close();
  ASSERT_TRUE(waitTasks(std::chrono::seconds(10)));
  // Once forwarded, the same request is forwarded again when it comes again.
  role->OpenTunnel(Open("t", "rdp"));
  ASSERT_TRUE(waitTasks(std::chrono::seconds(10)));
  EXPECT_EQ(forwards.load(), 3);
}

TEST_F(BrokerTest, ACloseForATunnelNeverForwardedSendsNothing) {
  auto b = Make();
  b->closeTunnel("never");
  EXPECT_TRUE(m.sent.empty());
}

TEST_F(BrokerTest, StatusTakesRdpReadyBeforeThePingAndStoresThePongState) {
  m.sessions = {S(1, "alice", "active", true)};
  m.helper[1] = true;
  m.pong[1].SessionState = "secure_desktop";
  m.pong[1].Desktop = "Winlogon";
  auto b = Make();
  b->setSessionState("helper_down");
  auto r = b->brokerStatus();
  EXPECT_EQ(r.RDPReady, false);
  EXPECT_EQ(r.SessionState, "secure_desktop");
  EXPECT_EQ(r.Desktop, "Winlogon");
  ASSERT_EQ(r.HostSessions.size(), 1u);
  EXPECT_TRUE(r.HostSessions[0].HelperReady);
  EXPECT_EQ(b->sessionState(), "secure_desktop");
  EXPECT_EQ(b->brokerStatus().RDPReady, true);
  EXPECT_TRUE(r.PeerCapable.value_or(false));
}

TEST_F(BrokerTest, ConnectClearsDirectPathsAndALossDropsThemUnlessReconnected) {
  m.sessions = {S(1, "alice"), S(2, "bob")};
  m.helper[1] = m.helper[2] = true;
  BrokerTiming t;
  t.drop_after = 10ms;
  auto b =
      std::make_shared<Broker>(Logger(out), "tok", "https://c", m.Platform(), t, m.Screens(false));
  auto role = b->role("https://h", "wss://w", false);
  std::uint64_t gen = role->Connected(Logger(out));
  EXPECT_EQ(gen, 1u);
  EXPECT_TRUE(out->Has("broker connected"));
  EXPECT_EQ(m.types("helper", 1), (std::vector<std::string>{"clear_direct"}));
  EXPECT_EQ(m.types("screen", 2), (std::vector<std::string>{"clear_direct"}));
  b->peerHost.Set("t1", 2);
  b->dropDirectAfterLoss(gen);
  EXPECT_EQ(m.types("helper", 2), (std::vector<std::string>{"clear_direct", "drop_direct:t1"}));
  std::uint64_t newer = role->Connected(Logger(out));  // a newer connection
  b->dropDirectAfterLoss(gen);
  EXPECT_EQ(m.types("helper", 2),
            (std::vector<std::string>{"clear_direct", "drop_direct:t1", "clear_direct"}));
  // A closed tunnel is forgotten: the loss after its close drops nothing for it.
  b->closeTunnel("t1");
  EXPECT_FALSE(b->peerHost.Get("t1"));
  b->dropDirectAfterLoss(newer);
  EXPECT_EQ(m.types("helper", 2), (std::vector<std::string>{"clear_direct", "drop_direct:t1",
                                                            "clear_direct", "close_tunnel:t1"}));
}

TEST_F(BrokerTest, LogonReplacesTheLockScreenHelperAndReplaysItsTunnels) {
  m.sessions = {S(1, "alice"), S(2, "bob")};
  m.helper[1] = m.helper[2] = true;
  auto b = Make();
  b->helperSpawnSource.Set(1, "winlogon");
  b->helperSpawnSource.Set(2, "winlogon");
  for (auto [id, host] : {std::pair{"a", 1u}, {"b", 1u}, {"c", 2u}}) {
    Message t;
    t.Type = "open_tunnel";
    t.SessionID = id;
    t.HostSessionID = host;
    b->helperTunnels.Set(id, t);
  }
  // Nobody logged on yet: the lock-screen helpers stay.
  b->considerLogonHandoffs("https://h", false);
  EXPECT_TRUE(m.started.empty());

  m.desktop_ready.insert(1);
  b->considerLogonHandoffs("https://h", false);
  ASSERT_EQ(m.started.size(), 1u);
  EXPECT_EQ(m.started[0].first, 1u);
  EXPECT_EQ(m.types("helper", 1),
            (std::vector<std::string>{"logon_handoff", "open_tunnel:a", "open_tunnel:b"}));
  EXPECT_TRUE(m.types("helper", 2).empty());
  EXPECT_EQ(b->helperSpawnSource.Get(1), "user");
  EXPECT_TRUE(out->Has("broker: user desktop helper ready"));
  // A user helper is never handed off again.
  b->considerLogonHandoffs("https://h", false);
  EXPECT_EQ(m.started.size(), 1u);
}

TEST_F(BrokerTest, AHelperThatWillNotLeaveIsLeftRunningWithAWarning) {
  m.sessions = {S(1, "alice")};
  m.helper[1] = true;
  m.ignores_handoff = true;
  m.desktop_ready.insert(1);
  auto b = Make();
  b->helperSpawnSource.Set(1, "csrss.exe");
  b->considerLogonHandoffs("https://h", false);
  EXPECT_EQ(m.types("helper", 1), (std::vector<std::string>{"logon_handoff", "shutdown"}));
  EXPECT_TRUE(m.started.empty());
  EXPECT_TRUE(out->Has("broker: login helper did not exit"));
}

TEST_F(BrokerTest, UntrackedHelpersAreRecordedFromTheirPong) {
  m.sessions = {S(1, "alice"), S(2, "bob"), S(3, "carol")};
  m.helper[1] = m.helper[2] = true;
  m.pong[1].Identity = "system";
  m.pong[2].Identity = "user";
  auto b = Make();
  b->noteUntrackedHelpers();
  EXPECT_EQ(b->helperSpawnSource.Get(1), "winlogon");
  EXPECT_EQ(b->helperSpawnSource.Get(2), "user");
  EXPECT_FALSE(b->helperSpawnSource.Get(3));
}

// The broker's control connection is the console agent's with a role; what the role changes.
struct RecordingRole final : BrokerRole {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c != "status") out.push_back(c);
    return out;
  }
  std::uint64_t Connected(const Logger&) override {
    add("connected");
    return 7;
  }
  agentstatus::Report Status() override {
    add("status");
    agentstatus::Report r;
    r.Type = "agent_status";
    r.RDPReady = true;
    r.SessionState = "secure_desktop";
    r.HostSessions = {S(2, "bob", "active", true, true)};
    return r;
  }
  void OpenTunnel(const agentstatus::Report& m) override {
    add("open:" + m.SessionID + ":" + m.Mode + ":" + std::to_string(m.HostSessionID));
  }
  void CloseTunnel(const agentstatus::Report& m) override { add("close:" + m.SessionID); }
  void Lost(std::uint64_t g) override { add("lost:" + std::to_string(g)); }
};

TEST(BrokerControlTest, TheRoleTakesWhatTheBrokerDoesDifferently) {
  fixtures::TempRoot root;
  product::UseV2();
  auto srv = controlserver::ControlServer::Start();
  ASSERT_TRUE(srv);
  auto dev = (*srv)->CreateDevice({});
  ASSERT_TRUE(dev);
  auto out = std::make_shared<TextWriter>();
  Logger log(out);
  auto role = std::make_shared<RecordingRole>();
  AgentArgs a;
  a.http_base = (*srv)->HTTPURL();
  a.ws_base = (*srv)->WSURL();
  a.token = dev->token;
  a.broker = role;
  a.timing.status_every = std::chrono::milliseconds(50);
  auto [ctx, cancel] = WithCancel(Context());
  controlSeen = 0;
  Error result;
  std::thread loop([&, ctx = ctx] { result = runAgent(ctx, log, a); });
  auto status = (*srv)->WaitAgentMessage([](const auto& m) { return m.type == "agent_status"; },
                                         std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->json.value("session_state", ""), "secure_desktop");
  EXPECT_EQ(status->json["host_sessions"].size(), 1u);

  // What each server message does in the broker, as the role sees it.
  struct Case {
    nlohmann::json msg;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{{"type", "open_tunnel"}, {"session_id", "s1"}, {"mode", "rdp"}, {"host_session_id", 2}},
       {"open:s1:rdp:2"}},
      {{{"type", "open_tunnel"}, {"session_id", ""}}, {}},
      {{{"type", "close_tunnel"}, {"session_id", "s1"}}, {"close:s1"}},
      {{{"type", "check_updates"}}, {}},
  };
  std::size_t before = role->got().size();
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_FALSE((*srv)->Push(dev->id, c.msg));
    // Messages are handled in order: the answer to the next call proves this one was handled.
    std::string id = "q" + std::to_string(++n);
    ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "integration_call"}, {"request_id", id}}));
    ASSERT_TRUE((*srv)->WaitAgentMessage(
        [&](const auto& m) { return m.json.value("request_id", "") == id; },
        std::chrono::seconds(5)));
    auto got = role->got();
    EXPECT_EQ(std::vector<std::string>(got.begin() + before, got.end()), c.calls) << c.msg.dump();
    before = got.size();
  }
  // check_updates leaves the marker for the broker's update loop.
  EXPECT_TRUE(out->Has("msg=\"update check requested\""));
  EXPECT_TRUE(std::filesystem::exists(autoupdate::CheckNowRequestFile()));
  cancel();
  loop.join();
  EXPECT_EQ(role->got().front(), "connected");
  EXPECT_EQ(role->got().back(), "lost:7");
  // No console connect line, no status log line, no sign-of-life stamp.
  EXPECT_FALSE(out->Has("connected to control server"));
  EXPECT_FALSE(out->Has("msg=capability"));
  EXPECT_EQ(controlSeen.load(), 0);

  // A failed dial is the broker's to log.
  a.ws_base = "ws://127.0.0.1:1";
  EXPECT_TRUE(runAgent(Context(), log, a));
  EXPECT_TRUE(out->Has("msg=\"broker dial failed\" url=ws://127.0.0.1:1/ws/agent"));
  EXPECT_EQ(role->got().back(), "lost:7") << "a connection that never came up has no loss";
  product::UseClassic();
}

// The update task waits 45 s of the broker's clock, then runs once; never with the update
// service installed; a cancelled broker ends the wait without running it.
TEST(BrokerUpdateTask, StartsAfterTheWaitUnlessTheServiceIsInstalled) {
  struct Case {
    bool installed;
    bool cancel;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "installed " << c.installed << " cancel " << c.cancel);
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context());
    Signal ran;
    std::jthread t = startUpdateTask(ctx, clock, BrokerTiming{}.update_start, c.installed,
                                     [ran] { ran.Close(); });
    EXPECT_EQ(t.joinable(), !c.installed);
    if (c.installed) {
      clock.Advance(1h);
      EXPECT_FALSE(ran.IsClosed());
      continue;
    }
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(44s);
    EXPECT_FALSE(ran.WaitFor(20ms));
    if (c.cancel) {
      cancel();
      t.join();
      clock.Advance(1h);
      EXPECT_FALSE(ran.IsClosed());
      continue;
    }
    clock.Advance(1s);
    EXPECT_TRUE(ran.WaitFor(5s));
    t.join();
  }
}

}  // namespace
}  // namespace qel::agent2
