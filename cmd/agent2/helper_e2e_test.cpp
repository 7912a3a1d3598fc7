// The session helper as the service starts it in a simulated Windows session: this test plays
// the service (LocalSystem in session 0) and talks to the helper over its session's pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "agent2/echo_testutil.h"
#include "agentipc/pipes.h"
#include "agentsession/session.h"
#include "base/fileutil.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "platform/sim/sessiontable.h"
#include "platform/x11/xvfb_testutil.h"
#include "platform/x11shell/x11shell.h"
#include "product/product.h"
#include "relay/wsconn.h"
#include "screen/clipboard/clipboard.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "yamux/stream.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;
using controlserver::ControlServer;

constexpr std::uint32_t kSession = 2;

// The service's side of one helper: the session table, the helper started into the session and
// its log.
class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(""); }
  void Prepare(const std::string& display) {
    product::UseV2();
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto d = server_->CreateDevice({.name = "host-1"});
    ASSERT_TRUE(d);
    device_ = *d;
    platform::SessionTable t;
    t.console = kSession;
    t.sessions = {{0, "Services", platform::kWTSDisconnected, "", "", "", 0},
                  {kSession, "Console", platform::kWTSActive, "bob", "PC", display, 0}};
    ASSERT_FALSE(t.Save());
    env_.Set("QEL_PLATFORM_ACCOUNT", "SYSTEM");
    env_.Set("QEL_PLATFORM_SESSION", "0");
    env_.Set("AGENT_TOKEN", std::nullopt);
  }
  void TearDown() override {
    if (proc_ && !proc_->WaitFor(0s)) {
      ::kill(proc_->Pid(), SIGTERM);
      if (!proc_->WaitFor(10s)) {
        (void)proc_->Kill();
        ADD_FAILURE() << "helper did not end on SIGTERM";
      }
    }
    if (HasFailure()) std::cerr << log_name_ << ":\n" << Log() << "\n";
  }

  // The platform the service starts helpers with: children end with this test.
  agentsession::Platform Spawner() {
    agentsession::Platform p = agentsession::System();
    p.start = [](const platform::ProcessOptions& o) {
      platform::ProcessOptions own = o;
      own.end_with_owner = true;
      own.std_out = platform::Stdio::Null();
      return platform::StartProcess(own);
    };
    return p;
  }
  // Starts the session helper as the service does: with the session user's token.
  void StartHelper() {
    auto started = agentsession::StartInSessionSource(
        kSession, QEL_AGENT2_EXE, agentsession::HelperArgs(server_->HTTPURL(), false), Spawner());
    ASSERT_TRUE(started.process) << started.error.Message();
    EXPECT_EQ(started.source, "user");
    proc_ = std::move(started.process);
    WaitReady();
  }
  // Waits until the session's helper (or screen helper) answers a ping.
  void WaitReady(Error (*ready)(std::uint32_t) = agentipc::HelperReady) {
    Error last;
    for (int i = 0; i < 200; ++i) {
      last = ready(kSession);
      if (!last) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "helper never answered: " << last.Message();
  }
  std::string Log() {
    std::ifstream in(root_.path() / "ProgramData" / "QELGateway2" / log_name_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool WaitLog(std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  agentipc::Message OpenTunnel(const controlserver::Session& s, const std::string& rdp) {
    agentipc::Message m{.Type = "open_tunnel", .SessionID = s.id, .Mode = s.mode};
    m.WSBase = server_->WSURL();
    m.HTTPBase = server_->HTTPURL();
    m.Token = device_.token;
    m.RDPAddr = rdp;
    m.HostSessionID = kSession;
    return m;
  }

  std::string log_name_ = "agent-helper.log";
  fixtures::TempRoot root_;
  fixtures::EnvOverride env_;
  std::unique_ptr<ControlServer> server_;
  controlserver::Device device_;
  platform::ProcessPtr proc_;
};

TEST_F(HelperE2E, BridgesAnRDPTunnelWithTheTokenOfTheMessage) {
  EchoService echo;
  StartHelper();
  auto session =
      server_->CreateSession({.device_id = device_.id, .mode = "rdp", .open_on_viewer = false});
  ASSERT_TRUE(session) << session.error().Message();

  // Addressed to another session: refused, nothing dials the relay.
  agentipc::Message other = OpenTunnel(*session, "127.0.0.1:" + echo.Port());
  other.HostSessionID = 7;
  ASSERT_TRUE(agentipc::DialAndSendTo(kSession, other, 0s));
  ASSERT_TRUE(WaitLog("helper refused tunnel for other WTS session"));
  EXPECT_FALSE(server_->Relay(session->id).host);

  // The helper was started without a token: the message's token opens the relay.
  ASSERT_TRUE(
      agentipc::DialAndSendTo(kSession, OpenTunnel(*session, "127.0.0.1:" + echo.Port()), 0s));
  EXPECT_TRUE(RDPRoundTrip(*server_, *session));
  std::string log = Log();
  EXPECT_NE(log.find("msg=\"helper accepted tunnel\""), std::string::npos) << log;
  EXPECT_NE(log.find("wts_session=2"), std::string::npos) << log;
  EXPECT_EQ(log.find(device_.token), std::string::npos) << "the token must not be logged";

  // shutdown ends the helper with code 0.
  ASSERT_TRUE(agentipc::DialAndSendTo(kSession, agentipc::Message{.Type = "shutdown"}, 0s));
  auto st = proc_->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_TRUE(WaitLog("helper shutdown requested"));
}

TEST_F(HelperE2E, PongTellsHowTheHelperWasStarted) {
  StartHelper();
  auto pong = agentipc::DialAndSendTo(kSession, agentipc::Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Type, "pong");
  EXPECT_EQ(pong->Identity, "user");
  EXPECT_FALSE(pong->SessionState.empty());
  EXPECT_EQ(agentsession::SpawnSourceFromPong(pong->Identity, pong->Desktop), "user");
  ASSERT_TRUE(agentipc::DialAndSendTo(kSession, agentipc::Message{.Type = "shutdown"}, 0s));
  ASSERT_TRUE(proc_->WaitFor(10s));

  // A lock-screen helper: LocalSystem moved into the session.
  auto sys = agentsession::StartInSessionAsSystem(
      kSession, QEL_AGENT2_EXE, agentsession::HelperArgs(server_->HTTPURL(), false), Spawner());
  ASSERT_TRUE(sys) << sys.error().Message();
  proc_ = std::move(*sys);
  WaitReady();
  pong = agentipc::DialAndSendTo(kSession, agentipc::Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Identity, "system");
}

TEST_F(HelperE2E, LogonHandoffEndsTheHelperAfterItsPause) {
  StartHelper();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(agentipc::DialAndSendTo(kSession, agentipc::Message{.Type = "logon_handoff"}, 0s));
  auto st = proc_->WaitFor(10s);
  auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_GE(took, 400ms);
  EXPECT_NE(Log().find("msg=\"helper logon handoff\""), std::string::npos);
}

TEST_F(HelperE2E, SecondHelperTakesThePipeOver) {
  StartHelper();
  platform::ProcessPtr first = std::move(proc_);
  auto second = agentsession::StartInSessionSource(
      kSession, QEL_AGENT2_EXE, agentsession::HelperArgs(server_->HTTPURL(), false), Spawner());
  ASSERT_TRUE(second.process) << second.error.Message();
  proc_ = std::move(second.process);
  auto st = first->WaitFor(10s);
  ASSERT_TRUE(st) << "the first helper did not leave";
  EXPECT_TRUE(st->Success()) << st->String();
  ASSERT_TRUE(WaitLog("helper pipe busy; requesting takeover"));
  WaitReady();
  EXPECT_FALSE(proc_->WaitFor(0s)) << "the second helper serves the pipe";
}

// The screen helper of a session shown on a private X display, with this test also serving the
// service's control pipe.
class ScreenHelperE2E : public HelperE2E {
 protected:
  void SetUp() override {
    auto x = platform::x11::Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    Prepare(x_->display());
    log_name_ = "agent-screen.log";
    auto [ctx, cancel] = WithCancel(Context());
    cancel_control_ = cancel;
    control_ = std::jthread([this, ctx] {
      (void)agentipc::ServeControl(ctx, [this](const agentipc::Message& m) {
        std::lock_guard lk(mu_);
        control_seen_.push_back(m.Type);
        return agentipc::Message{.Type = "status"};
      });
    });
  }
  void TearDown() override {
    HelperE2E::TearDown();
    cancel_control_();
  }
  // Starts the screen helper as the service does: LocalSystem moved into the session.
  void StartScreenHelper() {
    auto p = agentsession::StartInSessionAsSystem(kSession, QEL_AGENT2_EXE, {"-screen-helper"},
                                                  Spawner());
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    WaitReady(agentipc::ScreenHelperReady);
  }
  // The viewer end of a screen tunnel: the relay, a yamux client, one screen stream.
  struct screenViewer {
    std::shared_ptr<yamux::Session> mux;
    ConnPtr stream;
    screen::testViewer viewer;
    ~screenViewer() {
      (void)stream->Close();
      (void)mux->Close();
    }
  };
  std::unique_ptr<screenViewer> ConnectViewer(const controlserver::Session& session) {
    netutil::Dialer dialer{.handshake_timeout = std::chrono::seconds(10)};
    netutil::Header h;
    h.Set("Authorization", "Bearer " + session.viewer_token);
    auto ws = dialer.Dial(Context(), server_->WSURL() + "/ws/tunnel/" + session.id + "/viewer", h);
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return nullptr;
    auto mux = yamux::Client(std::make_shared<relay::WSConn>(ws->conn), yamux::DefaultConfig());
    EXPECT_TRUE(mux) << mux.error().Message();
    if (!mux) return nullptr;
    auto [sctx, scancel] = WithTimeout(Context(), 10s);
    auto stream = (*mux)->Open(sctx);
    scancel();
    EXPECT_TRUE(stream) << stream.error().Message();
    if (!stream) return nullptr;
    ConnPtr conn = *stream;
    return std::unique_ptr<screenViewer>(new screenViewer{*mux, conn, screen::testViewer(conn)});
  }
  // A new screen session of the device, its tunnel opened through the screen helper's pipe
  // (screenPipe) or the session helper's, and its viewer.
  std::unique_ptr<screenViewer> OpenScreenSession(bool screenPipe) {
    auto session = server_->CreateSession(
        {.device_id = device_.id, .mode = "screen", .open_on_viewer = false});
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return nullptr;
    agentipc::Message open = OpenTunnel(*session, "");
    open.Mode.clear();
    auto sent = screenPipe ? agentipc::DialAndSendScreen(kSession, open, 0s)
                           : agentipc::DialAndSendTo(kSession, open, 0s);
    EXPECT_TRUE(sent) << sent.error().Message();
    return sent ? ConnectViewer(*session) : nullptr;
  }
  // A viewer's request to redirect its one printer.
  static Bytes PrintRequest() {
    Bytes b;
    screen::PutU8(b, 1);
    screen::PutU16(b, 1);
    screen::PutU8(b, 1);
    screen::PutU16(b, 4);
    screen::PutBytes(b, "Desk");
    return b;
  }
  std::vector<std::string> ControlSeen() {
    std::lock_guard lk(mu_);
    return control_seen_;
  }

  std::unique_ptr<platform::x11::Xvfb> x_;
  std::mutex mu_;
  std::vector<std::string> control_seen_;
  CancelFunc cancel_control_ = [] {};
  std::jthread control_;
};

TEST_F(ScreenHelperE2E, ServesAScreenTunnelOfItsSessionsDisplay) {
  using platform::x11::Rgb;
  constexpr Rgb kRed{220, 30, 30};
  auto paint = platform::x11::Painter::Connect(x_->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  (*paint)->FillRoot(kRed);
  StartScreenHelper();
  auto pong = agentipc::DialAndSendScreen(kSession, agentipc::Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Identity, "system");

  auto session =
      server_->CreateSession({.device_id = device_.id, .mode = "screen", .open_on_viewer = false});
  ASSERT_TRUE(session) << session.error().Message();
  // Refused: an RDP tunnel, and one without its endpoints.
  agentipc::Message rdp = OpenTunnel(*session, "");
  rdp.Mode = "rdp";
  ASSERT_TRUE(agentipc::DialAndSendScreen(kSession, rdp, 0s));
  agentipc::Message bare = OpenTunnel(*session, "");
  bare.HTTPBase.clear();
  ASSERT_TRUE(agentipc::DialAndSendScreen(kSession, bare, 0s));
  // Each message is handled on a connection of its own, so the two lines may come in either order.
  ASSERT_TRUE(WaitLog("screen helper tunnel without endpoints"));
  ASSERT_TRUE(WaitLog("screen helper refused non-screen tunnel"));
  EXPECT_FALSE(server_->Relay(session->id).host);

  agentipc::Message open = OpenTunnel(*session, "");
  open.Mode.clear();
  ASSERT_TRUE(agentipc::DialAndSendScreen(kSession, open, 0s));

  auto v = ConnectViewer(*session);
  ASSERT_TRUE(v);
  screen::testViewer& viewer = v->viewer;
  auto hello = viewer.WaitFor(screen::MsgHello, 15s);
  ASSERT_TRUE(hello) << viewer.err().Message();
  EXPECT_EQ(screen::GetU16(hello->payload, 0), 640);
  auto frame = viewer.WaitFor(screen::MsgFrame, 15s);
  ASSERT_TRUE(frame) << viewer.err().Message();
  auto img = screen::decodeJPEG(ByteView(frame->payload).subspan(4));
  ASSERT_TRUE(img);
  const std::uint8_t* px = img->Row(200) + 300 * 4;
  EXPECT_NEAR(px[0], kRed.r, 28);
  EXPECT_NEAR(px[1], kRed.g, 28);
  EXPECT_NEAR(px[2], kRed.b, 28);

  // Ctrl+Alt+Del from the viewer reaches the service's control pipe.
  ASSERT_FALSE(viewer.Send(screen::MsgSpecial, Bytes{screen::SpecialCAD}));
  auto ack = viewer.WaitFor(screen::MsgInputAck, 15s);
  ASSERT_TRUE(ack) << viewer.err().Message();
  EXPECT_EQ(ControlSeen(), std::vector<std::string>{"send_sas"});
  // The screen helper redirects printers: it asks the service for the queues (which this test
  // does not run, so the request fails there rather than being unavailable).
  ASSERT_FALSE(viewer.Send(screen::MsgPrintRedirect, PrintRequest()));
  auto printing = viewer.WaitFor(screen::MsgPrintStatus, 15s);
  ASSERT_TRUE(printing) << viewer.err().Message();
  std::string why(printing->payload.begin() + 4, printing->payload.end());
  EXPECT_EQ(why, "служба печати не ответила");
  v.reset();

  std::string log = Log();
  EXPECT_NE(log.find("msg=\"screen helper accepted tunnel\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"tunnel active (screen capture)\""), std::string::npos) << log;
  EXPECT_NE(log.find("pipe=\\\\.\\pipe\\QELGateway2Agent.s2.screen"), std::string::npos) << log;
  EXPECT_EQ(log.find(device_.token), std::string::npos) << "the token must not be logged";
  EXPECT_NE(log.find("msg=\"clipboard watch started\""), std::string::npos) << log;

  // shutdown ends the screen helper with code 0.
  ASSERT_TRUE(agentipc::DialAndSendScreen(kSession, agentipc::Message{.Type = "shutdown"}, 0s));
  auto st = proc_->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  if (HasFailure()) return;
  // Its clipboard watcher child ended with it.
  auto at = log.find("msg=\"clipboard watch started\" pid=");
  ASSERT_NE(at, std::string::npos);
  int watcher = std::atoi(log.c_str() + log.find("pid=", at) + 4);
  ASSERT_GT(watcher, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(watcher, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "watcher " << watcher << " still runs";
}

// A file the viewer uploads for the clipboard is put on the session's clipboard by the placer
// child, the agent started as the session's user, not by the screen helper itself.
TEST_F(ScreenHelperE2E, AnUploadedClipboardFileIsPlacedByThePlacerChildAsTheUser) {
  StartScreenHelper();
  auto v = OpenScreenSession(true);
  ASSERT_TRUE(v);
  screen::testViewer& viewer = v->viewer;
  ASSERT_TRUE(viewer.WaitFor(screen::MsgHello, 15s)) << viewer.err().Message();

  // The upload: its start with the clipboard flag, then its one chunk.
  const std::string name = "отчёт за май.txt", data = "пять строк\n";
  Bytes meta;
  screen::PutU8(meta, screen::FileToHost);
  screen::PutU32(meta, 7);
  screen::PutU64(meta, data.size());
  screen::PutU16(meta, static_cast<std::uint16_t>(name.size()));
  screen::PutBytes(meta, name);
  screen::PutU8(meta, 1);
  ASSERT_FALSE(viewer.Send(screen::MsgFileMeta, meta));
  auto accepted = viewer.WaitFor(screen::MsgFileAck, 15s);
  ASSERT_TRUE(accepted) << viewer.err().Message();
  ASSERT_EQ(accepted->payload.at(4), screen::FileAckAccept);
  Bytes chunk;
  screen::PutU32(chunk, 7);
  screen::PutU64(chunk, 0);
  screen::PutBytes(chunk, data);
  ASSERT_FALSE(viewer.Send(screen::MsgFileChunk, chunk));
  auto done = viewer.WaitFor(screen::MsgFileAck, 15s);
  ASSERT_TRUE(done) << viewer.err().Message();
  ASSERT_EQ(done->payload.at(4), screen::FileAckDone);

  // The session's X clipboard offers the saved file.
  auto cb = platform::x11::NewClipboard(x_->display());
  std::vector<std::string> files;
  for (int i = 0; i < 200 && files.empty(); ++i) {
    files = screen::ClipboardFiles(*cb);
    if (files.empty()) std::this_thread::sleep_for(50ms);
  }
  platform::x11::ShutdownClipboard(*cb);
  ASSERT_EQ(files.size(), 1u) << Log();
  EXPECT_TRUE(files[0].ends_with(name)) << files[0];
  EXPECT_EQ(*ReadFileLimited(files[0], 100), data);
  // The placer did it: the screen helper never fell back to placing the files itself.
  std::string log = Log();
  EXPECT_EQ(log.find("clipboard files as user"), std::string::npos) << log;
}

TEST_F(ScreenHelperE2E, SessionHelperServesScreensAndTellsViewersAtALogonHandoff) {
  log_name_ = "agent-helper.log";
  StartHelper();
  auto v = OpenScreenSession(false);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->viewer.WaitFor(screen::MsgFrame, 15s)) << v->viewer.err().Message();
  // A session helper redirects printers through the service, as the console agent does (this
  // test runs none, so the request fails there rather than being unavailable).
  ASSERT_FALSE(v->viewer.Send(screen::MsgPrintRedirect, PrintRequest()));
  auto printing = v->viewer.WaitFor(screen::MsgPrintStatus, 15s);
  ASSERT_TRUE(printing) << v->viewer.err().Message();
  std::string text(printing->payload.begin() + 4, printing->payload.end());
  EXPECT_EQ(text, "служба печати не ответила");

  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(agentipc::DialAndSendTo(kSession, agentipc::Message{.Type = "logon_handoff"}, 0s));
  auto status = v->viewer.WaitFor(screen::MsgHostStatus, 15s);
  ASSERT_TRUE(status) << v->viewer.err().Message();
  std::string json(status->payload.begin(), status->payload.end());
  EXPECT_NE(json.find("logon_desktop"), std::string::npos) << json;
  auto st = proc_->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);
  std::string log = Log();
  EXPECT_NE(log.find("tunnel active (screen capture)"), std::string::npos) << log;
  EXPECT_NE(log.find("pipe=\\\\.\\pipe\\QELGateway2Agent.s2 "), std::string::npos) << log;
}

TEST_F(ScreenHelperE2E, RefusesToRunAsTheUser) {
  auto started =
      agentsession::StartInSessionSource(kSession, QEL_AGENT2_EXE, {"-screen-helper"}, Spawner());
  ASSERT_TRUE(started.process) << started.error.Message();
  proc_ = std::move(started.process);
  auto st = proc_->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(WaitLog("screen helper must run as LocalSystem"));
}

}  // namespace
}  // namespace qel::agent2
