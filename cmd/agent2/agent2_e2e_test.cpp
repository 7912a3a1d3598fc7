// The console agent as a process against the local control server: status reports, an RDP
// tunnel through the relay to a local TCP service, a screen session of a private X display,
// reconnecting after a lost connection, and the frame-mirror mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent2/echo_testutil.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "relay/wsconn.h"
#include "screen/capture/framebus.h"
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
    (*p)->Kill();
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
      {{"-service"}, 1, "", "-service is not available yet"},
      {{"-oneshot"}, 1, "", "-oneshot is not available yet"},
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
      if (got.image) bus.ReleaseFrame(got.image);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
    ::kill((*p)->Pid(), SIGTERM);
    auto st = (*p)->WaitFor(std::chrono::seconds(10));
    if (!st) (*p)->Kill();
    ASSERT_TRUE(st) << "the mirror did not end on SIGTERM";
    EXPECT_TRUE(st->Success()) << st->String();
  }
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
        proc_->Kill();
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

  auto session =
      server_->CreateSession({.device_id = device_.id, .mode = "rdp", .open_on_viewer = false});
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_FALSE(server_->OpenTunnel(session->id));

  std::shared_ptr<yamux::Session> mux;
  ASSERT_TRUE(RDPRoundTrip(*server_, *session, &mux));

  // close_tunnel ends the host end of the relay.
  ASSERT_FALSE(server_->CloseTunnel(session->id));
  bool host_gone = false;
  for (int i = 0; i < 100 && !host_gone; ++i) {
    host_gone = !server_->Relay(session->id).host;
    if (!host_gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(host_gone);
  mux->Close();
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
  // A consent request is declined while no prompt facility exists: answered on the websocket
  // and posted to the agent API.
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
  auto session = server_->CreateSession({.device_id = device_.id,
                                         .mode = "screen",
                                         .file_transfer = " Upload ",
                                         .allowed_extensions = " .txt,.png ",
                                         .open_on_viewer = false});
  ASSERT_TRUE(session);
  ASSERT_FALSE(server_->OpenTunnel(session->id));

  // The test viewer: the viewer end of the relay, a yamux client, one screen stream.
  netutil::Dialer dialer{.handshake_timeout = std::chrono::seconds(10)};
  netutil::Header h;
  h.Set("Authorization", "Bearer " + session->viewer_token);
  auto ws = dialer.Dial(Context(), server_->WSURL() + "/ws/tunnel/" + session->id + "/viewer", h);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto mux = yamux::Client(std::make_shared<relay::WSConn>(ws->conn), yamux::DefaultConfig());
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

  (*stream)->Close();
  scancel();
  ASSERT_FALSE(server_->CloseTunnel(session->id));
  bool host_gone = false;
  for (int i = 0; i < 100 && !host_gone; ++i) {
    host_gone = !server_->Relay(session->id).host;
    if (!host_gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(host_gone);
  (*mux)->Close();
  std::ifstream in(root_.path() / "ProgramData" / "QELGateway2" / "agent.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("msg=\"tunnel active (screen capture)\""), std::string::npos) << log;
}

}  // namespace
}  // namespace qel::agent2
