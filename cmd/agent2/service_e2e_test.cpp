// The agent as the broker service on the simulated service manager, with simulated Windows
// sessions shown on private X displays: helpers in every session with a user, screen tunnels
// routed to the right session, helpers kept across broker restarts, a logon handoff, a clean stop
// and a crash restarted by the failure actions.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent2/tasks/tasks.h"
#include "agent2/usage_testutil.h"
#include "agentipc/pipes.h"
#include "controlserver/server.h"
#include "faketray/process_testutil.h"
#include "fixtures/environment.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/sim/sessiontable.h"
#include "platform/x11/xvfb_testutil.h"
#include "product/product.h"
#include "relay/wsconn.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/types.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;
using controlserver::ControlServer;
using platform::x11::Rgb;

constexpr Rgb kRed{220, 30, 30}, kBlue{30, 30, 220}, kGreen{30, 200, 30};

// A file's text; empty when it cannot be read, as a /proc file of a process that ends meanwhile
// (the read then fails with ESRCH, which the stream reports by throwing).
std::string ReadText(const std::filesystem::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool Eventually(const std::function<bool()>& cond, Duration timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The agent processes started under this platform root (the service, its helpers), by what
// their command line and environment hold; other programs (the X servers) are never listed.
std::vector<pid_t> ProcessesOfRoot(const std::string& root, const std::string& arg = "",
                                   const std::string& env = "") {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string environ = ReadText("/proc/" + std::to_string(pid) + "/environ");
    std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    if (stat.find(") Z") != std::string::npos) continue;
    if (environ.find("QEL_PLATFORM_ROOT=" + root + '\0') == std::string::npos) continue;
    if (cmdline.rfind(std::string(QEL_AGENT2_EXE) + '\0', 0) != 0) continue;
    if (!arg.empty() && cmdline.find('\0' + arg + '\0') == std::string::npos) continue;
    if (!env.empty() && environ.find('\0' + env + '\0') == std::string::npos) continue;
    out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto d = server_->CreateDevice({.name = "host-1"});
    ASSERT_TRUE(d);
    device_ = *d;
    for (Rgb c : {kRed, kBlue, kGreen}) {
      auto x = platform::x11::Xvfb::Start(320, 240);
      ASSERT_TRUE(x) << x.error().Message();
      auto paint = platform::x11::Painter::Connect((*x)->display());
      ASSERT_TRUE(paint) << paint.error().Message();
      (*paint)->FillRoot(c);
      xs_.push_back(std::move(*x));
    }
    env_.Set("QEL_BROKER_TICK_DIVISOR", "10");
    env_.Set("AGENT_TOKEN", std::nullopt);
    // The test asks the helpers' pipes as an administrator's tool would: LocalSystem.
    env_.Set("QEL_PLATFORM_SESSION", "0");
    env_.Set("QEL_PLATFORM_ACCOUNT", "SYSTEM");
    // Two sessions with a user, and session 3 at its logon screen.
    table_.console = 1;
    table_.sessions = {{0, "Services", platform::kWTSDisconnected, "", "", "", 0},
                       {1, "Console", platform::kWTSActive, "alice", "PC", xs_[0]->display(), 0},
                       {2, "RDP-Tcp#1", platform::kWTSActive, "bob", "PC", xs_[1]->display(), 0},
                       {3, "RDP-Tcp#2", platform::kWTSConnected, "", "", xs_[2]->display(), 0}};
    table_.processes = {{900001, "winlogon.exe", 3, "SYSTEM"}};
    ASSERT_FALSE(table_.Save());
    auto dir = root_.path() / "ProgramData" / "QELGateway2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "agent.json")
        << R"({"server":")" << server_->HTTPURL() << R"(","token":")" << device_.token
        << R"(","gateway_exe":"C:\\Program Files\\QELGateway2\\qel-gateway.exe","allow_insecure":false})";
    platform::ServiceConfig cfg;
    cfg.name = "QELGateway2Agent";
    cfg.binary_path = platform::QuoteArg(QEL_AGENT2_EXE);
    cfg.start_type = platform::kServiceAutoStart;
    cfg.failure_actions.actions = {{platform::FailureAction::Type::kRestart, 100ms},
                                   {platform::FailureAction::Type::kRestart, 100ms}};
    ASSERT_FALSE(scm().Create(cfg));
  }
  void TearDown() override {
    (void)scm().Control("QELGateway2Agent", platform::kControlStop);
    (void)platform::WaitServiceState(scm(), "QELGateway2Agent", platform::kServiceStopped, 30s);
    for (pid_t pid : ProcessesOfRoot(root_.path().string())) ::kill(pid, SIGKILL);
    if (HasFailure()) {
      std::cerr << "agent-broker.log:\n"
                << BrokerLog() << "\nservice output:\n"
                << ReadText(root_.path() / ".kernel" / "services" / "QELGateway2Agent.log") << "\n";
    }
  }
  platform::ServiceManager& scm() { return platform::SystemServiceManager(); }
  std::string BrokerLog() {
    return ReadText(root_.path() / "ProgramData" / "QELGateway2" / "agent-broker.log");
  }
  void StartService() {
    ASSERT_FALSE(scm().Start("QELGateway2Agent"));
    ASSERT_FALSE(
        platform::WaitServiceState(scm(), "QELGateway2Agent", platform::kServiceRunning, 30s));
  }
  std::vector<pid_t> Helpers(std::uint32_t session, const std::string& mode = "-helper") {
    return ProcessesOfRoot(root_.path().string(), mode,
                           "QEL_PLATFORM_SESSION=" + std::to_string(session));
  }
  // The viewer end of a screen tunnel: its first frame's pixel in the middle of the display.
  std::optional<Rgb> ViewFrame(const controlserver::Session& session) {
    netutil::Dialer dialer{.handshake_timeout = std::chrono::seconds(10)};
    netutil::Header h;
    h.Set("Authorization", "Bearer " + session.viewer_token);
    auto ws = dialer.Dial(Context(), server_->WSURL() + "/ws/tunnel/" + session.id + "/viewer", h);
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return std::nullopt;
    auto mux = yamux::Client(std::make_shared<relay::WSConn>(ws->conn), yamux::DefaultConfig());
    EXPECT_TRUE(mux) << mux.error().Message();
    if (!mux) return std::nullopt;
    auto [sctx, scancel] = WithTimeout(Context(), 20s);
    auto stream = (*mux)->Open(sctx);
    scancel();
    EXPECT_TRUE(stream) << stream.error().Message();
    if (!stream) return std::nullopt;
    screen::testViewer viewer(*stream);
    auto frame = viewer.WaitFor(screen::MsgFrame, 20s);
    EXPECT_TRUE(frame) << viewer.err().Message();
    std::optional<Rgb> out;
    if (frame) {
      auto img = screen::decodeJPEG(ByteView(frame->payload).subspan(4));
      if (img) {
        const std::uint8_t* px = img->Row(120) + 160 * 4;
        out = Rgb{px[0], px[1], px[2]};
      }
    }
    (void)(*stream)->Close();
    (void)(*mux)->Close();
    return out;
  }
  static bool Near(std::optional<Rgb> a, Rgb b) {
    return a && std::abs(int(a->r) - b.r) <= 28 && std::abs(int(a->g) - b.g) <= 28 &&
           std::abs(int(a->b) - b.b) <= 28;
  }

  fixtures::TempRoot root_;
  fixtures::EnvOverride env_;
  std::unique_ptr<ControlServer> server_;
  controlserver::Device device_;
  std::vector<std::unique_ptr<platform::x11::Xvfb>> xs_;
  platform::SessionTable table_;
};

TEST_F(ServiceE2E, KeepsHelpersRoutesScreensAndSurvivesRestartsAndCrashes) {
  StartService();
  ASSERT_TRUE(server_->WaitAgentConnected(device_.id, 30s));
  // A helper in each session with a user; none at the logon screen.
  ASSERT_TRUE(Eventually([] { return !agentipc::HelperReady(1) && !agentipc::HelperReady(2); }));
  EXPECT_TRUE(Helpers(3).empty());
  // The service makes a stop with an error count for its failure actions.
  EXPECT_TRUE(scm().QueryConfig("QELGateway2Agent")->failure_actions.on_non_crash_failures);
  // The broker's save of the working endpoint keeps the installer's keys.
  std::string cfg = ReadText(root_.path() / "ProgramData" / "QELGateway2" / "agent.json");
  EXPECT_NE(cfg.find("\"gateway_exe\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"allow_insecure\""), std::string::npos) << cfg;

  // A screen tunnel for session 2 is served with session 2's pixels.
  auto session = server_->CreateSession(
      {.device_id = device_.id, .mode = "screen", .host_session_id = 2, .open_on_viewer = false});
  ASSERT_TRUE(session);
  ASSERT_FALSE(server_->OpenTunnel(session->id));
  auto px = ViewFrame(*session);
  EXPECT_TRUE(Near(px, kBlue)) << (px ? fmt::format("{},{},{}", px->r, px->g, px->b) : "none");
  EXPECT_NE(BrokerLog().find("broker: tunnel forwarded to screen helper"), std::string::npos);
  EXPECT_FALSE(Helpers(2, "-screen-helper").empty());

  // A killed helper is started again by the next check.
  auto first = Helpers(1);
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0], SIGKILL);
  ASSERT_TRUE(Eventually([&] {
    auto now = Helpers(1);
    return now.size() == 1 && now[0] != first[0] && !agentipc::HelperReady(1);
  }));

  // The broker restarts; the helpers keep running and no new one is started.
  auto h1 = Helpers(1), h2 = Helpers(2);
  int spawns = Count(BrokerLog(), "broker: spawning helper");
  ASSERT_TRUE(scm().Control("QELGateway2Agent", platform::kControlStop));
  ASSERT_FALSE(
      platform::WaitServiceState(scm(), "QELGateway2Agent", platform::kServiceStopped, 30s));
  EXPECT_EQ(scm().Query("QELGateway2Agent")->win32_exit_code, 0u);
  EXPECT_FALSE(agentipc::HelperReady(1));
  StartService();
  // Well past the first check after the start (0.8 s here) and one periodic check.
  ASSERT_TRUE(Eventually([&] { return Count(BrokerLog(), "broker connected") >= 2; }));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Helpers(1), h1);
  EXPECT_EQ(Helpers(2), h2);
  EXPECT_EQ(Count(BrokerLog(), "broker: spawning helper"), spawns);

  // A crashing broker is started again by the failure actions.
  auto st = scm().Query("QELGateway2Agent");
  ASSERT_TRUE(st);
  ASSERT_NE(st->pid, 0u);
  ::kill(static_cast<pid_t>(st->pid), SIGSEGV);
  ASSERT_TRUE(Eventually([&] {
    auto now = scm().Query("QELGateway2Agent");
    return now && now->state == platform::kServiceRunning && now->pid != st->pid &&
           now->failure_count == 1;
  }));
  EXPECT_NE(ReadText(root_.path() / "ProgramData" / "QELGateway2" / "agent-broker-crash.log")
                .find("fatal error: signal 11"),
            std::string::npos);
  ASSERT_TRUE(Eventually([&] { return Count(BrokerLog(), "broker connected") >= 3; }));

  // A clean stop.
  ASSERT_TRUE(scm().Control("QELGateway2Agent", platform::kControlStop));
  ASSERT_FALSE(
      platform::WaitServiceState(scm(), "QELGateway2Agent", platform::kServiceStopped, 30s));
  auto end = scm().Query("QELGateway2Agent");
  EXPECT_EQ(end->win32_exit_code, 0u);
  EXPECT_EQ(end->failure_count, 1u);
  std::string log = BrokerLog();
  EXPECT_EQ(Count(log, "msg=\"broker service handler started\""), 3) << log;
  EXPECT_NE(log.find("is_windows_service=true"), std::string::npos);
  EXPECT_EQ(log.find(device_.token), std::string::npos) << "the token must not be logged";
}

TEST_F(ServiceE2E, ALogonReplacesTheLockScreenHelperAndReplaysItsTunnel) {
  // Screen tunnels go to the session helpers here, which keep them for a replay.
  env_.Set("QEL_SCREEN_SYSTEM", "0");
  StartService();
  ASSERT_TRUE(server_->WaitAgentConnected(device_.id, 30s));
  auto session = server_->CreateSession(
      {.device_id = device_.id, .mode = "screen", .host_session_id = 3, .open_on_viewer = false});
  ASSERT_TRUE(session);
  ASSERT_FALSE(server_->OpenTunnel(session->id));
  // Nobody is logged on in session 3: the helper is started on demand with winlogon's token.
  EXPECT_TRUE(Near(ViewFrame(*session), kGreen));
  auto pong = agentipc::DialAndSendTo(3, agentipc::Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Identity, "system");
  auto lock_screen = Helpers(3);
  ASSERT_EQ(lock_screen.size(), 1u);

  // carol logs on: her desktop runs explorer.exe.
  table_.sessions[3].user = "carol";
  table_.sessions[3].domain = "PC";
  table_.sessions[3].state = platform::kWTSActive;
  table_.processes.push_back({900002, "explorer.exe", 3, "PC\\carol"});
  ASSERT_FALSE(table_.Save());
  ASSERT_TRUE(Eventually([&] {
    return BrokerLog().find("broker: replayed tunnel after logon") != std::string::npos;
  }));
  std::string log = BrokerLog();
  EXPECT_NE(log.find("msg=\"broker: logon handoff\" host_session=3 from=winlogon"),
            std::string::npos)
      << log;
  auto user_helper = Helpers(3);
  ASSERT_EQ(user_helper.size(), 1u);
  EXPECT_NE(user_helper[0], lock_screen[0]);
  pong = agentipc::DialAndSendTo(3, agentipc::Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Identity, "user");
  // The replayed tunnel serves the viewer again, now from the user's helper.
  EXPECT_TRUE(Near(ViewFrame(*session), kGreen));
}

// A tray in each session with a user: the console's (alice, session 1) says No to every
// question, bob's (session 2) says Yes, so each answer tells whose tray was asked.
struct SessionTrays {
  faketray::TrayProcess alice, bob;
  SessionTrays(const std::filesystem::path& root)
      : alice(QEL_FAKETRAY_EXE, root, {"-decline"},
              {{"QEL_PLATFORM_SESSION", "1"}, {"QEL_PLATFORM_ACCOUNT", "PC\\alice"}}),
        bob(QEL_FAKETRAY_EXE, root, {},
            {{"QEL_PLATFORM_SESSION", "2"}, {"QEL_PLATFORM_ACCOUNT", "PC\\bob"}}) {}
};

// The broker's answer to one consent request; nullopt when none came.
std::optional<bool> Consent(ControlServer& server, const std::string& device, nlohmann::json msg,
                            Duration within = 30s) {
  msg["type"] = "host_consent_request";
  const std::string id = msg["session_id"];
  if (server.Push(device, msg)) return std::nullopt;
  auto a = server.WaitAgentMessage(
      [&](const controlserver::AgentMessage& m) {
        return m.type == "host_consent_response" && m.json.value("session_id", "") == id;
      },
      within);
  if (!a) return std::nullopt;
  return a->json.value("accepted", false);
}

// A prompt goes to the tray of the Windows session that its message names, or that took the
// tunnel it belongs to; one that names none goes to the console session's tray. A tunnel's
// notice is shown in its own session.
TEST_F(ServiceE2E, PromptsGoToTheTrayOfTheSessionTheyName) {
  SessionTrays trays(root_.path());
  ASSERT_TRUE(trays.alice.ok() && trays.bob.ok()) << trays.alice.Output() << trays.bob.Output();
  StartService();
  ASSERT_TRUE(server_->WaitAgentConnected(device_.id, 30s));

  EXPECT_EQ(Consent(*server_, device_.id,
                    {{"session_id", "c-two"},
                     {"host_session_id", 2},
                     {"requester_email", "to-two@example.org"}}),
            true);
  EXPECT_FALSE(trays.bob.WaitLine("to-two@example.org").empty()) << trays.bob.Output();
  EXPECT_EQ(Consent(*server_, device_.id,
                    {{"session_id", "c-none"}, {"requester_email", "to-console@example.org"}}),
            false);
  EXPECT_FALSE(trays.alice.WaitLine("to-console@example.org").empty()) << trays.alice.Output();

  // A screen tunnel for session 2, then a consent for that same session.
  auto session = server_->CreateSession({.device_id = device_.id,
                                         .mode = "screen",
                                         .host_session_id = 2,
                                         .requester_email = "viewer@example.org",
                                         .open_on_viewer = false});
  ASSERT_TRUE(session);
  ASSERT_FALSE(server_->OpenTunnel(session->id));
  ASSERT_TRUE(Eventually(
      [&] { return BrokerLog().find("broker: tunnel forwarded") != std::string::npos; }));
  EXPECT_EQ(Consent(*server_, device_.id,
                    {{"session_id", session->id}, {"requester_email", "of-tunnel@example.org"}}),
            true);
  EXPECT_FALSE(trays.bob.WaitLine("of-tunnel@example.org").empty()) << trays.bob.Output();
  std::string notice = trays.bob.WaitLine(R"("kind":"notice")", 20s);
  EXPECT_NE(notice.find("viewer@example.org"), std::string::npos) << trays.bob.Output();

  // Nothing of session 2 reached the console's tray.
  std::string console = trays.alice.Output();
  for (const char* other : {"to-two@", "of-tunnel@", "viewer@", R"("kind":"notice")"}) {
    EXPECT_EQ(console.find(other), std::string::npos) << other << "\n" << console;
  }
}

// A flood of messages on the broker's control connection: the broker's threads stay within its
// task limits, the flood leaves no threads behind, and a reply after it comes back.
TEST_F(ServiceE2E, AFloodOfControlMessagesIsBounded) {
  SessionTrays trays(root_.path());
  ASSERT_TRUE(trays.alice.ok() && trays.bob.ok());
  StartService();
  ASSERT_TRUE(server_->WaitAgentConnected(device_.id, 30s));
  auto st = scm().Query("QELGateway2Agent");
  ASSERT_TRUE(st && st->pid != 0);
  const int pid = static_cast<int>(st->pid);
  // The helpers are up (the broker's upkeep threads are there), and one prompt was put, so that
  // the threads made once at the first prompt are in the baseline too.
  ASSERT_TRUE(Eventually([] { return !agentipc::HelperReady(1) && !agentipc::HelperReady(2); }));
  ASSERT_EQ(Consent(*server_, device_.id, {{"session_id", "warm"}}), false);
  WaitThreadsSettled(pid);
  ProcUsage before = Usage(pid);
  constexpr int kEach = 4000;
  ProcUsage peak;
  auto started = std::chrono::steady_clock::now();
  std::optional<controlserver::AgentMessage> reply;
  {
    UsageWatch watch(pid);
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_FALSE(server_->Push(
          device_.id,
          {{"type", "host_invite_notify"}, {"invite_id", "inv-" + n}, {"invite_code", "123456"}}));
      ASSERT_FALSE(server_->Push(device_.id,
                                 {{"type", "host_consent_request"}, {"session_id", "flood-" + n}}));
      ASSERT_FALSE(
          server_->Push(device_.id, {{"type", "integration_call"}, {"request_id", "flood-" + n}}));
      ASSERT_FALSE(server_->Push(device_.id, {{"type", "close_tunnel"}, {"session_id", n}}));
    }
    // The broker has read the flood once it answers a call sent after it. A call that meets
    // its kind's tasks still at their limit is dropped, so one is sent every half second.
    for (int k = 0; k < 120 && !reply; ++k) {
      ASSERT_FALSE(server_->Push(device_.id, {{"type", "integration_call"},
                                              {"request_id", "after-" + std::to_string(k)}}));
      reply = server_->WaitAgentMessage(
          [](const controlserver::AgentMessage& m) {
            return m.type == "integration_result" &&
                   m.json.value("request_id", "").starts_with("after-");
          },
          500ms);
    }
    peak = watch.Peak();
  }
  ASSERT_TRUE(reply);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  long after = WaitThreadsAtMost(pid, before.threads, 60s);
  ProcUsage end = Usage(pid);
  std::cout << "broker flood of " << 4 * kEach << " messages: answered after " << took.count()
            << " ms; threads before " << before.threads << ", peak " << peak.threads << ", after "
            << after << "; RSS KiB before " << before.rss_kib << ", peak " << peak.rss_kib
            << ", after " << end.rss_kib << "\n";
  // The prompt kinds and the calls each run at most their limit of tasks at once.
  const long limits =
      static_cast<long>(taskLimit(TaskKind::kInvite) + taskLimit(TaskKind::kConsent) +
                        taskLimit(TaskKind::kIntegration));
  EXPECT_LE(peak.threads, before.threads + limits + 8);
  EXPECT_LE(after, before.threads);
  if (kRSSMeaningful) {
    EXPECT_LT(peak.rss_kib, before.rss_kib + 64 * 1024);
  }
  // The connection stayed up and still answers prompts, from the console's tray.
  EXPECT_EQ(Consent(*server_, device_.id, {{"session_id", "last"}}, 60s), false);
  EXPECT_EQ(Count(BrokerLog(), "broker connected"), 1);
}

TEST_F(ServiceE2E, ServiceFlagRunsTheBrokerInTheConsoleUntilTerminated) {
  std::filesystem::remove(root_.path() / "ProgramData" / "QELGateway2" / "agent.json");
  platform::ProcessOptions o;
  o.program = QEL_AGENT2_EXE;
  o.args = {"-service"};
  o.end_with_owner = true;
  o.std_out = platform::Stdio::Null();
  auto p = platform::StartProcess(o);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(Eventually(
      [&] { return BrokerLog().find("broker: agent.json missing token") != std::string::npos; }));
  std::string log = BrokerLog();
  EXPECT_NE(log.find("msg=\"service dispatcher failed\""), std::string::npos) << log;
  EXPECT_NE(log.find("flag_service=true is_windows_service=false"), std::string::npos) << log;
  ::kill((*p)->Pid(), SIGTERM);
  auto st = (*p)->WaitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

// Without the update service the broker starts its update task after 45 s (4.5 s here, at the
// tick divisor of 10); with the update service installed it never does.
TEST_F(ServiceE2E, UpdateTaskStartsAfterItsWaitOnlyWithoutTheUpdateService) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "update service installed" : "no update service");
    platform::ServiceConfig wd;
    wd.name = "QELGateway2Update";
    wd.binary_path = platform::QuoteArg("/nonexistent/qel-update.exe");
    if (installed) {
      ASSERT_FALSE(scm().Create(wd));
    }
    auto started = std::chrono::steady_clock::now();
    StartService();
    ASSERT_TRUE(Eventually(
        [&] { return BrokerLog().find("broker: dialing control") != std::string::npos; }));
    if (!installed) {
      ASSERT_TRUE(Eventually(
          [&] { return BrokerLog().find("broker: update task started") != std::string::npos; }));
      EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    } else {
      // Well past the wait: no task, no release asked for.
      std::this_thread::sleep_for(6s);
      EXPECT_EQ(BrokerLog().find("broker: update task started"), std::string::npos);
    }
    auto stopped = scm().Control("QELGateway2Agent", platform::kControlStop);
    ASSERT_TRUE(stopped) << stopped.error().Message();
    ASSERT_FALSE(
        platform::WaitServiceState(scm(), "QELGateway2Agent", platform::kServiceStopped, 30s));
    std::filesystem::remove(root_.path() / "ProgramData" / "QELGateway2" / "agent-broker.log");
  }
}

}  // namespace
}  // namespace qel::agent2
