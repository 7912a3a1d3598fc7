// The console agent as a process against the local control server: status reports, an RDP
// tunnel through the relay to a local TCP service, a screen session of a private X display,
// reconnecting after a lost connection, and the frame-mirror mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent2/control/control.h"
#include "agent2/echo_testutil.h"
#include "agent2/tasks/tasks.h"
#include "agent2/tunnel/tunnel.h"
#include "agent2/usage_testutil.h"
#include "base/fileutil.h"
#include "base/net.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "faketray/process_testutil.h"
#include "fixtures/environment.h"
#include "netutil/policy.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/x11/xvfb_testutil.h"
#include "platform/x11shell/x11shell.h"
#include "relay/wsconn.h"
#include "screen/capture/framebus.h"
#include "screen/clipboard/clipboard.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "tunnel/rdp.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace qel::agent2 {
namespace {

using controlserver::AgentMessage;
using controlserver::ControlServer;

// Runs the program to its end with the given arguments and environment additions.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};
RunResult RunAgent(const std::filesystem::path& root, std::vector<std::string> args,
                   platform::EnvList env = {}) {
  auto dir = root / "run";
  std::filesystem::create_directories(dir);
  platform::ProcessOptions o;
  o.program = QEL_AGENT2_EXE;
  o.args = std::move(args);
  // The caller's variables come last, so they win over these defaults.
  o.env = {{"QEL_PLATFORM_ROOT", root.string()}, {"AGENT_TOKEN", ""}};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.std_out = platform::Stdio::File(dir / "out");
  o.std_err = platform::Stdio::File(dir / "err");
  RunResult r;
  auto p = platform::StartProcess(o);
  if (!p) return r;
  auto st = (*p)->WaitFor(std::chrono::seconds(20));
  if (!st) {
    (void)(*p)->Kill();
    return r;
  }
  r.code = st->code;
  std::ifstream out(dir / "out"), err(dir / "err");
  r.out.assign(std::istreambuf_iterator<char>(out), {});
  r.err.assign(std::istreambuf_iterator<char>(err), {});
  return r;
}

TEST(AgentModes, OrderOfModeTestsAndExitCodes) {
  fixtures::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;  // standard output begins with this
    std::string err_part;    // standard error holds this
  };
  const Case cases[] = {
      {{"-self-test", "-service", "-version"}, 0, "", ""},
      {{"--version", "-service"}, 0, R"({"agent":")", ""},
      // The screen helper is tried before -version, and a process not running as LocalSystem
      // gives up at once.
      {{"-screen-helper", "-version"}, 1, "", ""},
      {{"-oneshot-headless", "-server", "ftp://x.example"},
       1,
       R"({"error":"Не удалось получить код: )",
       ""},
      {{"-place-clipboard", "/no/such/file"}, 1, "", ""},
      {{"-no-such-flag"}, 2, "", "flag provided but not defined: -no-such-flag"},
      {{"-h"}, 0, "", "Usage of "},
      {{}, 1, "", "AGENT_TOKEN or -token required"},
      {{"-token", "t", "-server", "ftp://x.example"}, 1, "", "insecure server URL rejected"},
  };
  for (const auto& c : cases) {
    RunResult r = RunAgent(root.path(), c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << name << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << name << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << name << "\n" << r.err;
  }
}

TEST(AgentModes, UsageNeverShowsTheToken) {
  fixtures::TempRoot root;
  RunResult r = RunAgent(root.path(), {"-h"}, {{"AGENT_TOKEN", "secret-token-123"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("device agent token"), std::string::npos);
  EXPECT_EQ(r.err.find("secret-token-123"), std::string::npos);
  // It names the program, not the folder it was built in, and the environment it reads.
  EXPECT_EQ(r.err.rfind("Usage of qel-agent2:\n", 0), 0u) << r.err;
  for (const char* var : {"AGENT_TOKEN", "QEL_PLATFORM_ROOT", "DISPLAY"})
    EXPECT_NE(r.err.find(std::string("\n  ") + var + "\n"), std::string::npos) << var << "\n"
                                                                               << r.err;
  // The server's default is the one each mode really uses.
  EXPECT_NE(r.err.find("control server URL (default: the server saved in agent.json, else "
                       "http://localhost:8080; for -oneshot and -oneshot-headless the built-in " +
                       netutil::DefaultServerURL() + ")"),
            std::string::npos)
      << r.err;
}

TEST(AgentModes, FrameMirrorPublishesTheDisplayUntilTerminated) {
  using platform::x11::Rgb;
  constexpr Rgb kRed{220, 30, 30};
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  auto paint = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  (*paint)->FillRoot(Rgb{90, 90, 90});
  (*paint)->Window(40, 30, 100, 80, kRed);
  for (const char* flag : {"-frame-mirror", "--frame-mirror"}) {
    SCOPED_TRACE(flag);
    fixtures::TempRoot root;
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = {flag};
    o.env = {{"QEL_PLATFORM_ROOT", root.path().string()}, {"DISPLAY", (*x)->display()}};
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    // The bus carries a picture of the display within a few seconds.
    screen::MirrorCapturer bus;
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      auto got = bus.Capture(Context(), screen::Rect{0, 0, 320, 240});
      if (got.image && got.image->Bounds() == screen::Rect{0, 0, 320, 240}) {
        const std::uint8_t* px = got.image->Row(50) + 60 * 4;
        seen = std::abs(int(px[0]) - kRed.r) <= 8 && std::abs(int(px[1]) - kRed.g) <= 8 &&
               std::abs(int(px[2]) - kRed.b) <= 8;
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
    ::kill((*p)->Pid(), SIGTERM);
    auto st = (*p)->WaitFor(std::chrono::seconds(10));
    if (!st) (void)(*p)->Kill();
    ASSERT_TRUE(st) << "the mirror did not end on SIGTERM";
    EXPECT_TRUE(st->Success()) << st->String();
  }
}

// The shared memory of a platform root: name to inode.
std::map<std::string, ino_t> SharedMemoryOf(const std::filesystem::path& root) {
  std::map<std::string, ino_t> out;
  const std::string prefix = platform::PosixSharedPrefix(root).substr(1);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    struct stat st {};
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && ::stat(e.path().c_str(), &st) == 0) out[name] = st.st_ino;
  }
  return out;
}

// The frame bus of the mirror as a user's session runs it: killed, its next start removes what
// it left and makes the bus anew; ended by a signal, it leaves nothing.
TEST(AgentModes, FrameMirrorSharedMemoryGoesWithItEvenAfterAKill) {
  auto x = platform::x11::Xvfb::Start(160, 120);
  ASSERT_TRUE(x) << x.error().Message();
  fixtures::TempRoot root;
  auto start = [&] {
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = {"-frame-mirror"};
    o.env = {{"QEL_PLATFORM_ROOT", root.path().string()}, {"DISPLAY", (*x)->display()}};
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  };
  // The bus: its header, pixel section and event, none of them one of before's (the objects a
  // killed mirror left stand until the next start has removed them).
  auto waitBus = [&](const std::map<std::string, ino_t>& before = {}) {
    auto fresh = [&](const std::map<std::string, ino_t>& seen) {
      if (seen.size() < 3) return false;
      for (const auto& [name, ino] : seen) {
        auto b = before.find(name);
        if (b != before.end() && b->second == ino) return false;
      }
      return true;
    };
    std::map<std::string, ino_t> seen;
    for (int i = 0; i < 400 && !fresh(seen); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      seen = SharedMemoryOf(root.path());
    }
    return seen;
  };
  auto first = start();
  ASSERT_TRUE(first);
  const auto left = waitBus();
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  ASSERT_FALSE(first->Kill());
  (void)first->WaitFor(std::chrono::seconds(5));
  EXPECT_EQ(SharedMemoryOf(root.path()), left);  // a kill leaves them

  auto second = start();
  ASSERT_TRUE(second);
  const auto again = waitBus(left);
  ASSERT_EQ(again.size(), 3u) << ::testing::PrintToString(again);
  for (const auto& [name, ino] : left) {
    ASSERT_TRUE(again.contains(name)) << name;
    EXPECT_NE(again.at(name), ino) << name << " is still the killed mirror's";
  }
  ::kill(second->Pid(), SIGTERM);
  auto st = second->WaitFor(std::chrono::seconds(10));
  if (!st) (void)second->Kill();
  ASSERT_TRUE(st) << "the mirror did not end on SIGTERM";
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_TRUE(SharedMemoryOf(root.path()).empty())
      << ::testing::PrintToString(SharedMemoryOf(root.path()));
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto d = server_->CreateDevice({.name = "host-1"});
    ASSERT_TRUE(d);
    device_ = *d;
  }
  void TearDown() override {
    if (proc_) {
      ::kill(proc_->Pid(), SIGTERM);
      auto st = proc_->WaitFor(std::chrono::seconds(10));
      if (!st) {
        (void)proc_->Kill();
        ADD_FAILURE() << "agent did not end on SIGTERM";
      } else {
        EXPECT_TRUE(st->Success()) << st->String();
      }
    }
    if (HasFailure()) {
      std::ifstream in(root_.path() / "ProgramData" / "QELGateway2" / "agent.log");
      std::cerr << "agent.log:\n" << in.rdbuf() << "\n";
    }
    EXPECT_TRUE(server_->Faults().empty()) << ::testing::PrintToString(server_->Faults());
  }
  void StartAgent(const std::string& rdp_port, platform::EnvList env = {}) {
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = {"-server", server_->HTTPURL(), "--rdp-port", rdp_port};
    o.env = {{"QEL_PLATFORM_ROOT", root_.path().string()}, {"AGENT_TOKEN", device_.token}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
  }
  // The viewer end of the session's relay.
  Result<netutil::DialResult> DialViewer(const controlserver::Session& session) {
    netutil::Dialer dialer{.handshake_timeout = std::chrono::seconds(10)};
    netutil::Header h;
    h.Set("Authorization", "Bearer " + session.viewer_token);
    return dialer.Dial(Context(), server_->WSURL() + "/ws/tunnel/" + session.id + "/viewer", h);
  }
  // A session of this device, asked for with open_tunnel rather than on a viewer's arrival;
  // fails the test when the server refuses the session or the message.
  void OpenSession(controlserver::SessionSpec spec, controlserver::Session& out) {
    spec.device_id = device_.id;
    spec.open_on_viewer = false;
    auto session = server_->CreateSession(std::move(spec));
    ASSERT_TRUE(session) << session.error().Message();
    ASSERT_FALSE(server_->OpenTunnel(session->id));
    out = std::move(*session);
  }
  // Waits (bounded) until the host end of the session's relay is gone.
  bool WaitHostGone(const std::string& session_id, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (server_->Relay(session_id).host) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The test viewer's end of the session's relay, as a yamux client.
  Result<std::shared_ptr<yamux::Session>> ViewerMux(const controlserver::Session& session) {
    auto ws = DialViewer(session);
    if (!ws) return Unexpected(ws.error());
    return yamux::Client(std::make_shared<relay::WSConn>(ws->conn), yamux::DefaultConfig());
  }
  std::optional<AgentMessage> WaitStatus(std::size_t since = 0) {
    return server_->WaitAgentMessage(
        [&](const AgentMessage& m) {
          return m.device_id == device_.id && m.type == "agent_status";
        },
        std::chrono::seconds(15), since);
  }

  fixtures::TempRoot root_;
  std::unique_ptr<ControlServer> server_;
  controlserver::Device device_;
  platform::ProcessPtr proc_;
};

TEST_F(AgentE2E, ReportsStatusAndBridgesRDPTunnelToLocalService) {
  EchoService echo;
  StartAgent(echo.Port());
  auto status = WaitStatus();
  ASSERT_TRUE(status) << "no agent_status";
  EXPECT_TRUE(status->faults.empty());
  EXPECT_EQ(status->json.value("rdp_ready", false), true);
  EXPECT_EQ(status->json.value("session_state", ""), "ready");
  EXPECT_EQ(status->json.value("peer_relay_wrap", false), true);
  EXPECT_EQ(status->text.rfind(R"({"type":"agent_status","rdp_ready":true,)", 0), 0u)
      << status->text;
  EXPECT_EQ(server_->Agent(device_.id).hostname.empty(), false);

  controlserver::Session session;
  ASSERT_NO_FATAL_FAILURE(OpenSession({.mode = "rdp"}, session));

  std::shared_ptr<yamux::Session> mux;
  ASSERT_TRUE(RDPRoundTrip(*server_, session, &mux));

  // close_tunnel ends the host end of the relay.
  ASSERT_FALSE(server_->CloseTunnel(session.id));
  EXPECT_TRUE(WaitHostGone(session.id, std::chrono::seconds(5)));
  (void)mux->Close();
}

TEST_F(AgentE2E, ReconnectsAfterLostControlConnection) {
  StartAgent("1");
  ASSERT_TRUE(server_->WaitAgentConnected(device_.id, std::chrono::seconds(15)));
  auto first = WaitStatus();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json.value("rdp_ready", true), false);
  ASSERT_FALSE(server_->DropAgent(device_.id));
  auto again = WaitStatus(first->index + 1);
  ASSERT_TRUE(again) << "no status after reconnect";
  EXPECT_GT(again->connection, first->connection);
  EXPECT_GE(server_->Agent(device_.id).connections, 2);
}

TEST_F(AgentE2E, MalformedMessagesAreDroppedAndConnectionStays) {
  StartAgent("1");
  auto first = WaitStatus();
  ASSERT_TRUE(first);
  ASSERT_FALSE(server_->PushText(device_.id, "not json"));
  ASSERT_FALSE(server_->Push(
      device_.id, {{"type", "open_tunnel"}, {"host_session_id", -1}, {"session_id", "x"}}));
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "OPEN_TUNNEL"}, {"session_id", "x"}}));
  // With no tray and no box that can be shown, a consent request is declined: answered on the
  // websocket and posted to the agent API.
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_consent_request"},
                                          {"session_id", "sess-1"},
                                          {"requester_email", "op@example.com"}}));
  auto answer = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_consent_response"; },
      std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text,
            R"({"type":"host_consent_response","session_id":"sess-1","accepted":false})");
  EXPECT_EQ(answer->connection, first->connection);
}

TEST_F(AgentE2E, ScreenSessionDeliversFramesOfTheDisplay) {
  using platform::x11::Rgb;
  constexpr Rgb kGrey{90, 90, 90}, kRed{220, 30, 30};
  auto x = platform::x11::Xvfb::Start(640, 480);
  ASSERT_TRUE(x) << x.error().Message();
  auto paint = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  (*paint)->FillRoot(kGrey);
  (*paint)->Window(320, 240, 160, 120, kRed);
  (*paint)->Warp(639, 479);

  StartAgent("1", {{"DISPLAY", (*x)->display()}});
  ASSERT_TRUE(WaitStatus());
  // The server's policy as it is typed; the host shows it normalised.
  controlserver::Session session;
  ASSERT_NO_FATAL_FAILURE(OpenSession(
      {.mode = "screen", .file_transfer = " Upload ", .allowed_extensions = " .txt,.png "},
      session));

  // The test viewer: the viewer end of the relay, a yamux client, one screen stream.
  auto mux = ViewerMux(session);
  ASSERT_TRUE(mux) << mux.error().Message();
  auto [sctx, scancel] = WithTimeout(Context(), std::chrono::seconds(10));
  auto stream = (*mux)->Open(sctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  screen::testViewer viewer(*stream);

  constexpr auto kWait = std::chrono::seconds(15);
  std::vector<std::uint8_t> order;
  for (int i = 0; i < 4; ++i) {
    auto m = viewer.Next(kWait);
    ASSERT_TRUE(m) << viewer.err().Message();
    order.push_back(m->type);
    if (m->type == screen::MsgHello) {
      EXPECT_EQ(screen::GetU16(m->payload, 0), 640);
      EXPECT_EQ(screen::GetU16(m->payload, 2), 480);
    }
    if (m->type == screen::MsgPolicy) {
      auto policy = screen::DecodePolicy(m->payload);
      EXPECT_EQ(policy.Mode, "upload");
      EXPECT_EQ(policy.MaxBytes, 50 << 20);
      EXPECT_EQ(policy.Extensions, ".txt,.png");
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint8_t>{screen::MsgHello, screen::MsgCapabilities,
                                              screen::MsgMonitors, screen::MsgPolicy}));

  auto frame = viewer.WaitFor(screen::MsgFrame, kWait);
  ASSERT_TRUE(frame) << viewer.err().Message();
  ASSERT_GT(frame->payload.size(), 6u);
  EXPECT_EQ(frame->payload[4], 0xFF);  // the JPEG start-of-image marker
  EXPECT_EQ(frame->payload[5], 0xD8);
  auto img = screen::decodeJPEG(ByteView(frame->payload).subspan(4));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Bounds(), (screen::Rect{0, 0, 640, 480}));
  auto near = [](const std::uint8_t* p, Rgb c) {
    return std::abs(int(p[0]) - c.r) <= 28 && std::abs(int(p[1]) - c.g) <= 28 &&
           std::abs(int(p[2]) - c.b) <= 28;
  };
  EXPECT_TRUE(near(img->Row(100) + 100 * 4, kGrey));
  EXPECT_TRUE(near(img->Row(300) + 400 * 4, kRed));

  (void)(*stream)->Close();
  scancel();
  ASSERT_FALSE(server_->CloseTunnel(session.id));
  EXPECT_TRUE(WaitHostGone(session.id, std::chrono::seconds(5)));
  (void)(*mux)->Close();
  std::ifstream in(root_.path() / "ProgramData" / "QELGateway2" / "agent.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("msg=\"tunnel active (screen capture)\""), std::string::npos) << log;
  // The session's connection notice is in the mode's log, not on standard error only.
  EXPECT_NE(log.find("msg=\"connection notice\""), std::string::npos) << log;
}

// SIGTERM while many tunnels wait in the sealed relay hello (their relay ends upgraded and stay
// silent): the hello is cut short, the program waits for its tasks and exits 0, every round.
TEST_F(AgentE2E, TerminateWhileTunnelsWaitInTheRelayHello) {
  constexpr int kRounds = 3, kTunnels = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::size_t since = server_->AgentMessages().size();
    StartAgent("1");
    ASSERT_TRUE(WaitStatus(since));
    std::vector<std::string> ids;
    for (int i = 0; i < kTunnels; ++i) {
      controlserver::Session session;
      ASSERT_NO_FATAL_FAILURE(OpenSession({.mode = "rdp", .peer = {.relay_wrap = true}}, session));
      ids.push_back(session.id);
    }
    std::size_t up = 0;
    for (int i = 0; i < 300 && up < ids.size(); ++i) {
      up = std::count_if(ids.begin(), ids.end(),
                         [&](const std::string& id) { return server_->Relay(id).host; });
      if (up < ids.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(up, ids.size());
    auto started = std::chrono::steady_clock::now();
    ::kill(proc_->Pid(), SIGTERM);
    auto st = proc_->WaitFor(std::chrono::seconds(15));
    if (!st) (void)proc_->Kill();
    ASSERT_TRUE(st) << "the agent did not end on SIGTERM";
    EXPECT_EQ(st->code, 0) << st->String();
    EXPECT_TRUE(st->Success()) << st->String();
    // The hellos end with the stop, long before their own 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    proc_.reset();
    std::ifstream crash(root_.path() / "ProgramData" / "QELGateway2" / "agent-crash.log");
    std::string text((std::istreambuf_iterator<char>(crash)), {});
    EXPECT_EQ(text.find("fatal"), std::string::npos) << text;
    for (const auto& id : ids) (void)server_->CloseSession(id);
  }
}

// Messages over the control connection's limit end that connection (the agent dials again);
// one just under it is read and dropped like any unknown message.
TEST_F(AgentE2E, ControlMessageOverTheLimitEndsOnlyThatConnection) {
  StartAgent("1");
  auto first = WaitStatus();
  ASSERT_TRUE(first);
  std::string pad = R"({"type":"no_such_kind","pad":")";
  std::string near = pad + std::string(kControlMessageLimit - pad.size() - 2, 'x') + "\"}";
  ASSERT_EQ(near.size(), kControlMessageLimit);
  ASSERT_FALSE(server_->PushText(device_.id, near));
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_consent_request"}, {"session_id", "s1"}}));
  auto answer = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_consent_response"; },
      std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->connection, first->connection);
  EXPECT_EQ(server_->Agent(device_.id).connections, 1);

  std::string over = near;
  over.insert(over.size() - 2, "x");
  // The agent may close the connection before the server has written the whole message.
  (void)server_->PushText(device_.id, over);
  auto again = WaitStatus(answer->index + 1);
  ASSERT_TRUE(again) << "no status after the oversized message";
  EXPECT_GT(again->connection, first->connection);
}

// A viewer that sends the host more than one relay message may hold ends that relay connection;
// the agent goes on and serves its control connection.
TEST_F(AgentE2E, RelayMessageOverTheLimitEndsTheRelay) {
  StartAgent("1");
  auto first = WaitStatus();
  ASSERT_TRUE(first);
  controlserver::Session session;
  ASSERT_NO_FATAL_FAILURE(OpenSession({.mode = "rdp"}, session));
  auto ws = DialViewer(session);
  ASSERT_TRUE(ws) << ws.error().Message();
  Bytes big(kRelayMessageLimit + 1, 0);
  ASSERT_FALSE(ws->conn->WriteMessage(netutil::MessageType::kBinary, big));
  (void)ws->conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto m = ws->conn->ReadMessage();
  while (m) m = ws->conn->ReadMessage();
  EXPECT_FALSE(IsTimeout(m.error())) << "the relay stayed open: " << m.error().Message();
  (void)ws->conn->Close();
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_consent_request"}, {"session_id", "s2"}}));
  auto answer = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_consent_response"; },
      std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->connection, first->connection);
  (void)server_->CloseSession(session.id);
}

// A flood of control messages that each start a task: the tasks running at once are bounded,
// and once the flood is over the threads are back to where they were. The tray answers the
// prompts that do start, so they end at once rather than after the fallback box's wait.
TEST_F(AgentE2E, FloodOfInviteNoticesIsBounded) {
  faketray::TrayProcess tray(QEL_FAKETRAY_EXE, root_.path());
  ASSERT_TRUE(tray.ok()) << tray.Output();
  StartAgent("1");
  ASSERT_TRUE(WaitStatus());
  const int pid = proc_->Pid();
  // One prompt first, so that the threads the agent starts once, at its first prompt, are there
  // before the baseline is taken.
  ASSERT_FALSE(
      server_->Push(device_.id, {{"type", "host_consent_request"}, {"session_id", "warm"}}));
  ASSERT_TRUE(server_->WaitAgentMessage(
      [](const AgentMessage& m) {
        return m.type == "host_consent_response" && m.json.value("session_id", "") == "warm";
      },
      std::chrono::seconds(30)));
  WaitThreadsSettled(pid);
  ProcUsage before = Usage(pid);
  constexpr int kFlood = 20000;
  ProcUsage peak;
  {
    UsageWatch watch(pid);
    for (int i = 0; i < kFlood; ++i) {
      ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_invite_notify"},
                                              {"invite_id", "inv-" + std::to_string(i)},
                                              {"invite_code", "123456"}}));
    }
    // The agent has read the flood once it answers a message sent after it.
    ASSERT_FALSE(
        server_->Push(device_.id, {{"type", "host_consent_request"}, {"session_id", "after"}}));
    ASSERT_TRUE(server_->WaitAgentMessage(
        [](const AgentMessage& m) {
          return m.type == "host_consent_response" && m.json.value("session_id", "") == "after";
        },
        std::chrono::seconds(60)));
    peak = watch.Peak();
  }
  // The prompts that did start are put to the tray one after another.
  long after = WaitThreadsAtMost(pid, before.threads, std::chrono::seconds(60));
  ProcUsage end = Usage(pid);
  std::cout << "invite flood: threads before " << before.threads << ", peak " << peak.threads
            << ", after " << after << "; RSS KiB before " << before.rss_kib << ", peak "
            << peak.rss_kib << ", after " << end.rss_kib << "\n";
  EXPECT_LE(peak.threads, before.threads + static_cast<long>(taskLimit(TaskKind::kInvite)) + 8);
  EXPECT_LE(after, before.threads);
  if (kRSSMeaningful) {
    EXPECT_LT(peak.rss_kib, before.rss_kib + 64 * 1024);
  }
}

// The same open_tunnel over and over: one tunnel, one relay dial, and the control channel keeps
// answering at once; close_tunnel still ends it.
TEST_F(AgentE2E, FloodOfOneOpenTunnelStartsOneTunnel) {
  StartAgent("1");
  ASSERT_TRUE(WaitStatus());
  const int pid = proc_->Pid();
  auto session =
      server_->CreateSession({.device_id = device_.id, .mode = "rdp", .open_on_viewer = false});
  ASSERT_TRUE(session) << session.error().Message();
  // Without a mode the agent probes the RDP port for each request it starts.
  nlohmann::json open = server_->OpenTunnelMessage(*session);
  open.erase("mode");
  const std::string host_path = "/ws/tunnel/" + session->id + "/host";
  auto dials = [&] {
    int n = 0;
    for (const auto& r : server_->Requests()) n += r.path == host_path;
    return n;
  };
  ASSERT_FALSE(server_->Push(device_.id, open));
  ASSERT_TRUE(server_->WaitRequest([&](const auto& r) { return r.path == host_path; },
                                   std::chrono::seconds(10)));
  WaitThreadsSettled(pid);
  ProcUsage before = Usage(pid);
  constexpr int kFlood = 2000;
  ProcUsage peak;
  std::chrono::steady_clock::duration answered;
  {
    UsageWatch watch(pid);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) ASSERT_FALSE(server_->Push(device_.id, open));
    // An integration call is answered at once (no integration is set up here).
    ASSERT_FALSE(
        server_->Push(device_.id, {{"type", "integration_call"}, {"request_id", "after"}}));
    ASSERT_TRUE(server_->WaitAgentMessage(
        [](const AgentMessage& m) {
          return m.type == "integration_result" && m.json.value("request_id", "") == "after";
        },
        std::chrono::seconds(30)));
    answered = std::chrono::steady_clock::now() - t0;
    peak = watch.Peak();
  }
  const int dialed = dials();
  std::cout << "open_tunnel flood of " << kFlood << ": answer after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
            << " ms, relay dials " << dialed << ", threads before " << before.threads << ", peak "
            << peak.threads << "\n";
  EXPECT_EQ(dialed, 1);
  EXPECT_LE(peak.threads, before.threads + 8);
  ASSERT_FALSE(server_->CloseTunnel(session->id));
  EXPECT_TRUE(WaitHostGone(session->id, std::chrono::seconds(10)));
}

// A new viewer takes the session's relay: the relay ends the host's connection and the server
// asks the agent again with the very same open_tunnel, which must bring a new host, whether or
// not the agent has seen the loss of the old connection yet.
TEST_F(AgentE2E, TheSameOpenTunnelAfterTheRelayDroppedTheHostBringsANewHost) {
  StartAgent("1");
  ASSERT_TRUE(WaitStatus());
  auto session = server_->CreateSession({.device_id = device_.id, .mode = "rdp"});
  ASSERT_TRUE(session) << session.error().Message();
  const std::string host_path = "/ws/tunnel/" + session->id + "/host";
  auto dials = [&] {
    int n = 0;
    for (const auto& r : server_->Requests()) n += r.path == host_path;
    return n;
  };
  // Each viewer stays connected until the next one replaces it.
  std::vector<netutil::DialResult> viewers;
  for (int viewer = 1; viewer <= 3; ++viewer) {
    auto ws = DialViewer(*session);
    ASSERT_TRUE(ws) << "viewer " << viewer << ": " << ws.error().Message();
    EXPECT_EQ(dials(), viewer);
    viewers.push_back(std::move(*ws));
  }
}

// One viewer opening many screen streams: the tunnel serves a bounded number at once and closes
// the rest; once the viewer leaves, the threads are back to where they were.
TEST_F(AgentE2E, FloodOfScreenStreamsIsBounded) {
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  StartAgent("1", {{"DISPLAY", (*x)->display()}});
  ASSERT_TRUE(WaitStatus());
  const int pid = proc_->Pid();
  controlserver::Session session;
  ASSERT_NO_FATAL_FAILURE(OpenSession({.mode = "screen"}, session));
  auto mux = ViewerMux(session);
  ASSERT_TRUE(mux) << mux.error().Message();
  // The baseline: the tunnel up, one stream served and gone (the screen host's process-wide
  // threads are made with the first stream).
  {
    auto [sctx, scancel] = WithTimeout(Context(), std::chrono::seconds(10));
    auto first = (*mux)->Open(sctx);
    ASSERT_TRUE(first) << first.error().Message();
    screen::testViewer viewer(*first);
    ASSERT_TRUE(viewer.Next(std::chrono::seconds(15))) << viewer.err().Message();
    (void)(*first)->Close();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ProcUsage before = Usage(pid);
  constexpr int kStreams = 300;
  ProcUsage peak;
  {
    UsageWatch watch(pid);
    std::vector<ConnPtr> streams;
    auto [sctx, scancel] = WithTimeout(Context(), std::chrono::seconds(20));
    for (int i = 0; i < kStreams; ++i) {
      auto s = (*mux)->Open(sctx);
      ASSERT_TRUE(s) << i << ": " << s.error().Message();
      streams.push_back(*s);
    }
    // The first stream is served: its hello comes.
    screen::testViewer viewer(streams[0]);
    auto hello = viewer.Next(std::chrono::seconds(15));
    ASSERT_TRUE(hello) << viewer.err().Message();
    EXPECT_EQ(hello->type, screen::MsgHello);
    // The last one is refused: it ends without a word.
    (void)streams.back()->SetReadDeadline(std::chrono::steady_clock::now() +
                                          std::chrono::seconds(15));
    std::uint8_t b[64];
    auto n = streams.back()->Read(b);
    EXPECT_FALSE(n);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the served streams settle
    peak = watch.Peak();
    for (auto& s : streams) (void)s->Close();
    scancel();
  }
  long after = WaitThreadsAtMost(pid, before.threads);
  ProcUsage end = Usage(pid);
  (void)(*mux)->Close();
  ASSERT_FALSE(server_->CloseTunnel(session.id));
  std::cout << "stream flood: threads before " << before.threads << ", peak " << peak.threads
            << ", after " << after << "; RSS KiB before " << before.rss_kib << ", peak "
            << peak.rss_kib << ", after " << end.rss_kib << "\n";
  EXPECT_LT(peak.threads, before.threads + 400);
  EXPECT_LE(after, before.threads);
  if (kRSSMeaningful) {
    EXPECT_LT(peak.rss_kib, before.rss_kib + 512 * 1024);
  }
  std::ifstream in(root_.path() / "ProgramData" / "QELGateway2" / "agent.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("msg=\"tunnel stream refused\""), std::string::npos);
}

// A log file that cannot be opened: the agent logs to standard output and says once, on
// standard error, why there is no log file.
TEST_F(AgentE2E, UnopenableLogFileIsReportedOnce) {
  auto log_path = root_.path() / "ProgramData" / "QELGateway2" / "agent.log";
  std::filesystem::create_directories(log_path);  // a folder where the file belongs
  auto dir = root_.path() / "run";
  std::filesystem::create_directories(dir);
  platform::ProcessOptions o;
  o.program = QEL_AGENT2_EXE;
  o.args = {"-server", server_->HTTPURL()};
  o.env = {{"QEL_PLATFORM_ROOT", root_.path().string()}, {"AGENT_TOKEN", device_.token}};
  o.end_with_owner = true;
  o.std_out = platform::Stdio::File(dir / "out");
  o.std_err = platform::Stdio::File(dir / "err");
  auto p = platform::StartProcess(o);
  ASSERT_TRUE(p) << p.error().Message();
  proc_ = std::move(*p);
  ASSERT_TRUE(WaitStatus());
  ::kill(proc_->Pid(), SIGTERM);
  auto st = proc_->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  proc_.reset();
  std::ifstream out(dir / "out"), err(dir / "err");
  std::string out_text((std::istreambuf_iterator<char>(out)), {});
  std::string err_text((std::istreambuf_iterator<char>(err)), {});
  EXPECT_NE(out_text.find("msg=\"connected to control server\""), std::string::npos) << out_text;
  std::string want = "qel-agent2: no log file " + log_path.string() + ": ";
  auto at = err_text.find(want);
  EXPECT_NE(at, std::string::npos) << err_text;
  EXPECT_EQ(err_text.find(want, at + 1), std::string::npos) << err_text;
  EXPECT_NE(err_text.find("logging to standard output only\n"), std::string::npos) << err_text;
}

// What the agent's log says when it cannot get a control connection: a token the server
// refuses is named as such, and a server never reached is not "disconnected".
TEST(AgentModes, AControlConnectionNeverMadeSaysWhy) {
  // The refusal is what this server is for: its faults are not looked at.
  auto server = ControlServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto device = (*server)->CreateDevice({.name = "host-1"});
  ASSERT_TRUE(device);
  struct Case {
    std::string name, server, token, want;
  } cases[] = {
      {"refused token", (*server)->HTTPURL(), "not-a-token",
       "the control server refused the agent token"},
      {"no server", "http://127.0.0.1:1", device->token, "cannot connect to the control server"},
  };
  for (const auto& c : cases) {
    fixtures::TempRoot root;
    auto dir = root.path() / "run";
    std::filesystem::create_directories(dir);
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = {"-server", c.server};
    o.env = {{"QEL_PLATFORM_ROOT", root.path().string()}, {"AGENT_TOKEN", c.token}};
    o.end_with_owner = true;
    o.std_out = platform::Stdio::File(dir / "out");
    o.std_err = platform::Stdio::Null();
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    auto read = [&] {
      std::ifstream in(dir / "out");
      return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (read().find(c.want) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill((*p)->Pid(), SIGTERM);
    if (!(*p)->WaitFor(std::chrono::seconds(10))) (void)(*p)->Kill();
    std::string out = read();
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("agent disconnected"), std::string::npos) << c.name << "\n" << out;
  }
}

// An agent.json that is a FIFO no one writes does not hold the start.
TEST(AgentModes, FIFOConfigFileIsSkipped) {
  fixtures::TempRoot root;
  auto cfg = root.path() / "ProgramData" / "QELGateway2" / "agent.json";
  std::filesystem::create_directories(cfg.parent_path());
  ASSERT_EQ(::mkfifo(cfg.c_str(), 0644), 0);
  RunResult r = RunAgent(root.path(), {});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("AGENT_TOKEN or -token required"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("agent.json skipped"), std::string::npos) << r.err;
}

// An agent.json that is there but does not parse is named with its path before the agent says
// that it has no token.
TEST(AgentModes, DamagedConfigFileIsNamed) {
  const std::string cases[] = {"", std::string(64, '\0'), R"({"server":"http://127.0.0.1:1","tok)"};
  for (const auto& text : cases) {
    fixtures::TempRoot root;
    auto cfg = root.path() / "ProgramData" / "QELGateway2" / "agent.json";
    std::filesystem::create_directories(cfg.parent_path());
    { std::ofstream(cfg, std::ios::binary) << text; }
    RunResult r = RunAgent(root.path(), {});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("AGENT_TOKEN or -token required"), std::string::npos) << r.err;
    auto at = r.err.find("agent.json could not be read");
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(cfg.string(), at), std::string::npos) << r.err;
  }
}

// The place mode puts the listed files on the clipboard and exits; a holder process of its own
// (the program started again in its holding mode) serves them after the mode has ended, until
// another program takes the clipboard.
TEST(AgentModes, PlacedClipboardFilesStayAfterThePlaceModeEnds) {
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  fixtures::TempRoot root;
  std::vector<std::string> files = {(root.path() / "отчёт.txt").string(),
                                    (root.path() / "b c.bin").string()};
  for (const auto& f : files) std::ofstream(f) << "x";
  auto list = root.path() / "list.txt";
  std::ofstream(list) << files[0] << "\r\n" << files[1] << "\n";
  RunResult r =
      RunAgent(root.path(), {"-place-clipboard", list.string()}, {{"DISPLAY", (*x)->display()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(list));
  auto reader = platform::x11::NewClipboard((*x)->display());
  std::vector<std::string> got;
  for (int i = 0; i < 300 && got != files; ++i) {
    got = screen::ClipboardFiles(*reader);
    if (got != files) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, files);
  // Taken by another program, the files leave; a list that cannot be read places nothing.
  ASSERT_FALSE(screen::SetClipboardUTF8(*reader, "mine"));
  r = RunAgent(root.path(), {"-place-clipboard", list.string()}, {{"DISPLAY", (*x)->display()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(screen::GetClipboardUTF8(*reader).value_or(""), "mine");
}

// Under a process limit of its user the agent cannot make a thread for every message: those
// messages are dropped, and the agent goes on.
TEST_F(AgentE2E, ThreadsThatCannotBeMadeDropTheirMessage) {
  if (!std::filesystem::exists("/usr/bin/prlimit") ||
      !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "prlimit and setpriv are needed";
  }
  // The limit binds a user other than root and counts every process and thread of that user
  // on the machine, so the agent runs as a user of this run alone (no account needed): one
  // that other processes share (nobody) could leave the agent no thread to start with.
  const std::string uid = std::to_string(1'500'000'000u + static_cast<unsigned>(::getpid()));
  std::filesystem::permissions(root_.path(), std::filesystem::perms::all);
  auto dir = root_.path() / "run";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  platform::ProcessOptions o;
  o.program = "/usr/bin/prlimit";
  o.args = {"--nproc=12:12",  "/usr/bin/setpriv", "--reuid=" + uid,
            "--regid=" + uid, "--clear-groups",   "--",
            QEL_AGENT2_EXE,   "-server",          server_->HTTPURL()};
  o.env = {{"QEL_PLATFORM_ROOT", root_.path().string()}, {"AGENT_TOKEN", device_.token}};
  o.end_with_owner = true;
  o.std_out = platform::Stdio::File(dir / "out");
  o.std_err = platform::Stdio::File(dir / "err");
  auto p = platform::StartProcess(o);
  ASSERT_TRUE(p) << p.error().Message();
  proc_ = std::move(*p);
  ASSERT_TRUE(WaitStatus());
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(server_->Push(
        device_.id, {{"type", "host_invite_notify"}, {"invite_id", "lim-" + std::to_string(i)}}));
  }
  // Still served: once the started tasks are done, a message is answered on the same
  // connection.
  std::optional<AgentMessage> answer;
  for (int i = 0; i < 100 && !answer; ++i) {
    ASSERT_FALSE(server_->Push(
        device_.id, {{"type", "integration_call"}, {"request_id", "after"}, {"kind", "onec"}}));
    answer = server_->WaitAgentMessage(
        [](const AgentMessage& m) { return m.json.value("request_id", "") == "after"; },
        std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(server_->Agent(device_.id).connections, 1);
  ::kill(proc_->Pid(), SIGTERM);
  auto st = proc_->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  proc_.reset();
  std::ifstream out(dir / "out"), err(dir / "err");
  std::string out_text((std::istreambuf_iterator<char>(out)), {});
  std::string err_text((std::istreambuf_iterator<char>(err)), {});
  EXPECT_EQ(err_text.find("terminate"), std::string::npos) << err_text;
  EXPECT_NE(out_text.find("msg=\"control message dropped\" type=host_invite_notify"),
            std::string::npos)
      << out_text;
}

// The program's default wiring against the test tray: the tray of the user's session answers the
// consent request, and the answer reaches the server on the websocket and through the agent API.
TEST_F(AgentE2E, ConsentAnsweredByTrayReachesTheServerBothWays) {
  faketray::TrayProcess tray(QEL_FAKETRAY_EXE, root_.path());
  ASSERT_TRUE(tray.ok()) << tray.Output();
  StartAgent("1");
  ASSERT_TRUE(server_->WaitAgentConnected(device_.id, std::chrono::seconds(15)));
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_consent_request"},
                                          {"session_id", "sess-1"},
                                          {"mode", "screen"},
                                          {"is_guest", true},
                                          {"requester_email", "guest@example.com"}}));
  auto answer = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_consent_response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text,
            R"({"type":"host_consent_response","session_id":"sess-1","accepted":true})");
  auto posted = server_->WaitRequest(
      [](const controlserver::RequestRecord& r) { return r.path == "/api/agent/consent-response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  auto body = nlohmann::json::parse(posted->body, nullptr, false);
  EXPECT_EQ(body.value("session_id", ""), "sess-1");
  EXPECT_EQ(body.value("accepted", false), true);
  std::string line = tray.WaitLine(R"("kind":"")");
  EXPECT_THAT(line, ::testing::HasSubstr("guest@example.com (гость) сейчас подключается"));
  EXPECT_THAT(line, ::testing::HasSubstr("Режим: удалённый экран"));

  // An invite is put to the tray once; the server's repeat gets no second prompt.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(server_->Push(device_.id, {{"type", "host_invite_notify"},
                                            {"invite_id", "inv-1"},
                                            {"invite_code", "123-456"},
                                            {"device_name", "PC-1"},
                                            {"requester_email", "op@example.com"}}));
  }
  auto invite = server_->WaitAgentMessage(
      [](const AgentMessage& m) { return m.type == "host_invite_response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->json.value("invite_id", ""), "inv-1");
  EXPECT_EQ(invite->json.value("accepted", false), true);
  auto invite_post = server_->WaitRequest(
      [](const controlserver::RequestRecord& r) { return r.path == "/api/agent/invite-response"; },
      std::chrono::seconds(15));
  ASSERT_TRUE(invite_post);
  EXPECT_THAT(invite_post->body, ::testing::HasSubstr(R"("accepted":true)"));
  EXPECT_THAT(tray.WaitLine(R"("kind":"host_invite")"),
              ::testing::HasSubstr("Код для гостя: 123-456"));

  // Quiet mode is stored for the tray; an alert goes to the tray as well.
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "device_settings"}, {"quiet_mode", true}}));
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "support_view_request"}, {"session_id", ""}}));
  EXPECT_THAT(tray.WaitLine(R"("kind":"alert")"), ::testing::HasSubstr("QEL — поддержка"));
  std::string settings;
  for (int i = 0; i < 200 && settings.empty(); ++i) {
    auto text = ReadFileLimited(
        (root_.path() / "ProgramData" / "QELGateway2") / "device-settings.json", 1024);
    if (text) settings = *text;
    if (settings.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(settings, R"({"quiet_mode":true})");
  std::size_t invites = 0;
  for (const auto& m : server_->AgentMessages()) invites += m.type == "host_invite_response";
  EXPECT_EQ(invites, 1u);
}

// The entries of a zip archive by name.
std::map<std::string, std::string> UnzipAll(const std::string& data) {
  std::map<std::string, std::string> out;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!z) {
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a zip archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string body(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (st.size) zip_fread(f, body.data(), st.size);
    zip_fclose(f);
    out[st.name] = body;
  }
  zip_discard(z);
  return out;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (pred()) return true;
  }
  return pred();
}

TEST_F(AgentE2E, CheckUpdatesStagesTheVerifiedReleaseAndReportsItsStatus) {
  auto release = controlserver::MakeChannelRelease(controlserver::TestBuildReleaseKey(),
                                                   {{"qel-agent2.exe", "next agent"},
                                                    {"qel-gateway2.exe", "next gateway"},
                                                    {"qel-updater.exe", "next updater"}},
                                                   {.version = "2026.12.24-q1"});
  // First a package that is not the one the manifest names.
  auto tampered = release;
  tampered.package[tampered.package.size() / 2] ^= 1;
  server_->Updates().Publish("stable", tampered);
  // The operator window is open on the agent's desktop.
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  auto painter = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(painter) << painter.error().Message();
  auto window = (*painter)->Window(10, 10, 100, 80, {200, 0, 0});
  (*painter)->SetTitle(window, "QEL Gateway");
  EchoService echo;
  StartAgent(echo.Port(), {{"DISPLAY", (*x)->display()}});
  ASSERT_TRUE(WaitStatus());
  auto updates = root_.path() / "ProgramData" / "QELGateway2" / "updates";
  nlohmann::json status;
  auto statusIs = [&](std::string_view state, std::string_view message) {
    return WaitUntil([&] {
      auto text = ReadFileLimited(updates / "status.json", 1 << 16);
      status = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
      return status.is_object() && status.value("state", "") == state &&
             status.value("message", "") == message;
    });
  };
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "check_updates"}}));
  ASSERT_TRUE(statusIs("check_error", "update package SHA-256 mismatch")) << status.dump();
  EXPECT_EQ(status.value("error_code", ""), "HASH_MISMATCH");
  EXPECT_FALSE(std::filesystem::exists(updates / "pending"));
  EXPECT_FALSE(std::filesystem::exists(updates / "incoming"));

  server_->Updates().Publish("stable", release);
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "check_updates"}}));
  ASSERT_TRUE(statusIs("ready", "Close QEL Gateway to install update")) << status.dump();
  EXPECT_EQ(status.value("build", ""), nlohmann::json::parse(release.manifest).value("build", ""));
  EXPECT_EQ(status.value("version", ""), "2026.12.24-q1");
  EXPECT_EQ(*ReadFileLimited(updates / "pending" / "agent-update.zip", 1 << 20), release.package);
  EXPECT_EQ(*ReadFileLimited(updates / "pending" / "manifest.json", 1 << 20), release.manifest);
  EXPECT_EQ(*ReadFileLimited(updates / "pending" / "manifest.sig", 1 << 20), release.signature);
  // Window closed: the next check finds the release staged and intact and asks the user.
  (*painter)->Destroy(window);
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "check_updates"}}));
  ASSERT_TRUE(statusIs("ready", "Имеется обновление для QEL.GATEWAY")) << status.dump();
  int downloads = 0;
  for (const auto& r : server_->Requests()) downloads += r.path == release.package_path;
  EXPECT_EQ(downloads, 2) << "the tampered one and the staged one";
  // The policy was asked with the device's token.
  EXPECT_TRUE(server_->WaitRequest(
      [&](const controlserver::RequestRecord& r) {
        return r.path == "/api/agent/update-policy" && r.status == 200;
      },
      std::chrono::seconds(1)));
}

TEST_F(AgentE2E, RequestDiagnosticsUploadsARedactedArchive) {
  auto data = root_.path() / "ProgramData";
  ASSERT_FALSE(MakeDirs(data / "QELGateway2"));
  ASSERT_FALSE(WriteFileAtomic(data / "QELGateway2" / "support-view.log",
                               std::string("viewer opened\nAuthorization: Bearer SECRET-ONE\n"
                                           "viewer closed\n")));
  ASSERT_FALSE(MakeDirs(data / "QELGateway" / "print" / "s1"));
  ASSERT_FALSE(WriteFileAtomic(data / "QELGateway" / "print" / "s1" / "trace.txt",
                               std::string("job 1 printed\nsession_token=SECRET-TWO\n")));
  ASSERT_FALSE(MakeDirs(data / "QELGateway2" / "updates"));
  ASSERT_FALSE(
      WriteFileAtomic(data / "QELGateway2" / "updates" / "updater.log", std::string("apply ok\n")));
  EchoService echo;
  StartAgent(echo.Port());
  ASSERT_TRUE(WaitStatus());
  ASSERT_FALSE(server_->Push(device_.id, {{"type", "request_diagnostics"}, {"request_id", "d-7"}}));
  ASSERT_TRUE(WaitUntil([&] { return !server_->Updates().Diagnostics().empty(); }));
  auto up = server_->Updates().Diagnostics().front();
  EXPECT_EQ(up.device_id, device_.id);
  EXPECT_EQ(up.request_id, "d-7");
  auto entries = UnzipAll(up.body);
  EXPECT_THAT(entries["meta.txt"], ::testing::StartsWith("collected_at="));
  EXPECT_EQ(entries["updater.log"], "apply ok\n");
  EXPECT_EQ(entries["logs/support-view.log"], "viewer opened\n[redacted]\nviewer closed\n");
  EXPECT_EQ(entries["logs/s1/print-trace.txt"], "job 1 printed\n[redacted]\n");
  EXPECT_TRUE(entries.contains("logs/agent.log"));
  for (const auto& [name, body] : entries) {
    EXPECT_EQ(body.find("SECRET-"), std::string::npos) << name;
    EXPECT_EQ(body.find(device_.token), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qel::agent2
