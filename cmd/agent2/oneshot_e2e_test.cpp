// One-shot access as a process against the local control server: the headless mode prints the
// credentials, serves a screen session to a viewer with the one-shot token and closes the access
// when its standard input ends; the window shows them on a private X display (a screenshot is
// checked pixel by pixel and saved) and every way of closing it closes the access once.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent2/usage_testutil.h"
#include "controlserver/server.h"
#include "faketray/process_testutil.h"
#include "fixtures/environment.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "product/product.h"
#include "relay/wsconn.h"
#include "screen/capture/png.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace qel::agent2 {
namespace {

using controlserver::ControlServer;
using namespace std::chrono_literals;

// Reads one line from the pipe within the limit.
std::string ReadLine(platform::PipeReader& r, Duration limit) {
  (void)r.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::string line;
  char ch = 0;
  while (line.empty() || line.back() != '\n') {
    auto n = r.Read(MutableByteView(reinterpret_cast<std::uint8_t*>(&ch), 1));
    if (!n || *n == 0) break;
    line.push_back(ch);
  }
  return line;
}

// The headless one-shot host of program, given the server, the platform root and (when not
// empty) the X display, with its standard input and output as pipes.
Result<platform::ProcessPtr> StartHeadless(const std::filesystem::path& program,
                                           const std::string& server,
                                           const fixtures::TempRoot& root,
                                           const std::string& display = {}) {
  platform::ProcessOptions o;
  o.program = program.string();
  o.args = {"--oneshot-headless", "--server", server};
  o.env = {{"QEL_PLATFORM_ROOT", root.path().string()}};
  if (!display.empty()) o.env.push_back({"DISPLAY", display});
  o.end_with_owner = true;
  o.std_in = platform::Stdio::Pipe();
  o.std_out = platform::Stdio::Pipe();
  return platform::StartProcess(o);
}

TEST(OneshotE2E, HeadlessServesAScreenSessionUntilStandardInputEnds) {
  product::UseV2();
  fixtures::TempRoot root;
  auto server = ControlServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  auto paint = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  (*paint)->FillRoot(platform::x11::Rgb{90, 90, 90});
  // The tray of the user's session answers Yes: a prompt that never reached it would be declined.
  faketray::TrayProcess tray(QEL_FAKETRAY_EXE, root.path());
  ASSERT_TRUE(tray.ok()) << tray.Output();

  auto p = StartHeadless(QEL_AGENT2_EXE, srv.HTTPURL(), root, (*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  auto& proc = **p;

  std::string line = ReadLine(*proc.Stdout(), 20s);
  ASSERT_FALSE(line.empty());
  auto creds = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(creds.is_object()) << line;
  EXPECT_FALSE(creds.contains("token")) << line;
  auto access = srv.OneshotByCode(creds.value("code", ""));
  ASSERT_TRUE(access) << line;
  EXPECT_EQ(creds["device_id"], access->device_id);
  EXPECT_EQ(creds["password"], access->password);
  ASSERT_TRUE(srv.WaitAgentConnected(access->device_id, 15s));
  auto status = srv.WaitAgentMessage(
      [&](const controlserver::AgentMessage& m) {
        return m.device_id == access->device_id && m.type == "agent_status";
      },
      15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->json.value("rdp_ready", true), false);

  // A viewer's screen session on the one-shot device.
  auto session = srv.CreateSession(
      {.device_id = access->device_id, .mode = "screen", .open_on_viewer = false});
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_FALSE(srv.OpenTunnel(session->id));
  netutil::Dialer dialer{.handshake_timeout = 10s};
  netutil::Header h;
  h.Set("Authorization", "Bearer " + session->viewer_token);
  auto ws = dialer.Dial(Context(), srv.WSURL() + "/ws/tunnel/" + session->id + "/viewer", h);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto mux = yamux::Client(std::make_shared<relay::WSConn>(ws->conn), yamux::DefaultConfig());
  ASSERT_TRUE(mux) << mux.error().Message();
  auto [sctx, scancel] = WithTimeout(Context(), 10s);
  auto stream = (*mux)->Open(sctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  screen::testViewer viewer(*stream);
  auto hello = viewer.WaitFor(screen::MsgHello, 15s);
  ASSERT_TRUE(hello) << viewer.err().Message();
  EXPECT_EQ(screen::GetU16(hello->payload, 0), 320);
  auto frame = viewer.WaitFor(screen::MsgFrame, 15s);
  ASSERT_TRUE(frame) << viewer.err().Message();
  // The session's notice, and the consent and invite prompts, go through the tray.
  EXPECT_FALSE(tray.WaitLine(R"("kind":"notice")").empty()) << tray.Output();
  ASSERT_FALSE(srv.Push(access->device_id, {{"type", "host_consent_request"},
                                            {"session_id", session->id},
                                            {"requester_email", "guest@example.org"},
                                            {"is_guest", true}}));
  auto consent = srv.WaitAgentMessage(
      [&](const controlserver::AgentMessage& m) { return m.type == "host_consent_response"; }, 15s);
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->json.value("accepted", false), true) << consent->text;
  EXPECT_NE(tray.WaitLine("guest@example.org (гость)").find(R"("kind":"")"), std::string::npos)
      << tray.Output();
  ASSERT_FALSE(srv.Push(
      access->device_id,
      {{"type", "host_invite_notify"}, {"invite_id", "inv-shot"}, {"invite_code", "777-111"}}));
  auto invite = srv.WaitAgentMessage(
      [&](const controlserver::AgentMessage& m) { return m.type == "host_invite_response"; }, 15s);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->json.value("accepted", false), true) << invite->text;
  EXPECT_FALSE(tray.WaitLine("777-111").empty()) << tray.Output();
  (void)(*stream)->Close();
  scancel();
  (void)(*mux)->Close();

  // The end of standard input closes the access and ends the process.
  EXPECT_FALSE(srv.OneshotByCode(access->code)->closed);
  ASSERT_FALSE(proc.Stdin()->Close());
  auto st = proc.WaitFor(15s);
  if (!st) (void)proc.Kill();
  ASSERT_TRUE(st) << "the headless mode did not end with its input";
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_TRUE(srv.OneshotByCode(access->code)->closed);
  // Nothing but the line went to standard output.
  (void)proc.Stdout()->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  std::uint8_t rest[64];
  auto more = proc.Stdout()->Read(rest);
  EXPECT_TRUE(!more || *more == 0);
  EXPECT_TRUE(srv.Faults().empty()) << ::testing::PrintToString(srv.Faults());

  std::ifstream in(product::LocalAppDataDir() / "oneshot.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("msg=\"oneshot open\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"oneshot closed\""), std::string::npos) << log;
  // The prompts and the notice of the access are logged there as well.
  EXPECT_NE(log.find("msg=\"connection notice\""), std::string::npos) << log;
  EXPECT_EQ(log.find(access->code), std::string::npos) << log;
}

TEST(OneshotE2E, HeadlessFromTheProgramFolderMapsNoQt) {
  // The program folder's copy without its window loads no Qt.
  product::UseV2();
  fixtures::TempRoot root;
  auto server = ControlServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  auto p = StartHeadless(std::filesystem::path(QEL_DIST_UI_DIR) / "qel-oneshot",
                         (*server)->HTTPURL(), root, (*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  auto& proc = **p;
  std::string line = ReadLine(*proc.Stdout(), 20s);
  ASSERT_NE(line.find("\"code\""), std::string::npos) << line;
  const int pid = static_cast<int>(proc.Pid());
  EXPECT_EQ(MappedFiles(pid, "libQt6"), "");
  EXPECT_NE(MappedFiles(pid, "libX11"), "");  // the maps were read
  ASSERT_FALSE(proc.Stdin()->Close());
  auto st = proc.WaitFor(15s);
  if (!st) (void)proc.Kill();
  ASSERT_TRUE(st) << "the headless mode did not end with its input";
  EXPECT_TRUE(st->Success()) << st->String();
}

// Ctrl+C and SIGTERM of the one-shot host from the program folder a user gets: the access is
// closed on the server (once) and the process ends with 0 within the close limit.
TEST(OneshotE2E, HeadlessSignalClosesTheAccess) {
  product::UseV2();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    fixtures::TempRoot root;
    auto server = ControlServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    auto& srv = **server;
    auto p =
        StartHeadless(std::filesystem::path(QEL_DIST_UI_DIR) / "qel-oneshot", srv.HTTPURL(), root);
    ASSERT_TRUE(p) << p.error().Message();
    auto& proc = **p;
    std::string line = ReadLine(*proc.Stdout(), 20s);
    auto creds = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(creds.is_object()) << line;
    auto access = srv.OneshotByCode(creds.value("code", ""));
    ASSERT_TRUE(access) << line;
    ASSERT_TRUE(srv.WaitAgentConnected(access->device_id, 15s));
    ASSERT_EQ(::kill(static_cast<pid_t>(proc.Pid()), sig), 0);
    auto st = proc.WaitFor(15s);
    if (!st) (void)proc.Kill();
    ASSERT_TRUE(st) << "the headless mode did not end";
    EXPECT_TRUE(st->Success()) << st->String();
    EXPECT_TRUE(srv.OneshotByCode(access->code)->closed);
    int closes = 0;
    for (const auto& r : srv.Requests()) closes += r.path == "/api/oneshot/close";
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(srv.Faults().empty()) << ::testing::PrintToString(srv.Faults());
  }
}

using platform::x11::Rgb;

bool Near(Rgb a, Rgb b, int tol = 6) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

std::string Show(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The window mode as a process on a private X display of 1024 × 768.
class OneshotWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto x = platform::x11::Xvfb::Start(1024, 768);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    auto p = platform::x11::Painter::Connect(x_->display());
    ASSERT_TRUE(p) << p.error().Message();
    paint_ = std::move(*p);
    paint_->FillRoot(Rgb{60, 60, 60});
  }
  void TearDown() override {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->Kill();
      (void)proc_->WaitFor(5s);
    }
  }
  // Starts the program and waits until its window shows; its X window.
  platform::x11::Painter::Id Start(const std::filesystem::path& program,
                                   std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.args.insert(o.args.end(), {"-server", server_->HTTPURL()});
    o.env = {{"QEL_PLATFORM_ROOT", root_.path().string()}, {"DISPLAY", x_->display()}};
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    o.std_err = platform::Stdio::File(root_.path() / "err");
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return 0;
    proc_ = std::move(*p);
    // Generous: the first Qt start on a machine may build the font cache.
    for (int i = 0; i < 600; ++i) {
      if (auto w = paint_->FindTitled("QEL.GATEWAY 2.0")) {
        // Painted: the window's white background is on the screen.
        if (Near(paint_->RootPixel(kLeft + 5, kTop + 5), Rgb{255, 255, 255})) return w;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no window";
    return 0;
  }
  Rgb At(int x, int y) { return paint_->RootPixel(kLeft + x, kTop + y); }
  // Waits until the pixel at (x, y) of the window is near want.
  bool WaitPixel(int x, int y, Rgb want) {
    for (int i = 0; i < 300; ++i) {
      if (Near(At(x, y), want)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The process ends with 0 and the access was closed by exactly one close request.
  void ExpectClosedOnce() {
    ASSERT_TRUE(proc_);
    auto st = proc_->WaitFor(20s);
    ASSERT_TRUE(st) << "the window mode did not end";
    EXPECT_TRUE(st->Success()) << st->String();
    auto all = server_->OneshotAccesses();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].closed);
    int closes = 0;
    for (const auto& r : server_->Requests()) closes += r.path == "/api/oneshot/close";
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(server_->Faults().empty()) << ::testing::PrintToString(server_->Faults());
  }

  // Without a window manager the work area is the whole screen: 420 × 430 centred.
  static constexpr int kLeft = (1024 - 420) / 2, kTop = (768 - 430) / 2;
  fixtures::TempRoot root_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<platform::x11::Xvfb> x_;
  std::unique_ptr<platform::x11::Painter> paint_;
  platform::ProcessPtr proc_;
};

TEST_F(OneshotWindowE2E, WindowShowsTheAccessAndTheButtonClosesIt) {
  ASSERT_TRUE(Start(QEL_AGENT2_EXE, {"-oneshot"}));
  // Online once the control connection reported: the dot turns green.
  const Rgb kGreen{0x16, 0xA3, 0x4A}, kWhite{255, 255, 255};
  EXPECT_TRUE(WaitPixel(40, 330, kGreen)) << Show(At(40, 330));
  auto all = server_->OneshotAccesses();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(server_->WaitAgentConnected(all[0].device_id, 10s));

  // The screenshot, saved for a look and sampled.
  auto px = paint_->RootImage(kLeft, kTop, 420, 430);
  ASSERT_EQ(px.size(), 420u * 430);
  screen::RGBAImage img(screen::Rect{0, 0, 420, 430});
  for (int y = 0; y < 430; ++y) {
    for (int x = 0; x < 420; ++x) {
      std::uint8_t* p = img.Row(y) + x * 4;
      const Rgb& c = px[std::size_t(y) * 420 + x];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
  auto png = screen::EncodePNG(img);
  ASSERT_TRUE(png);
  auto shot = std::filesystem::path(QEL_TEST_BINARY_DIR) / "oneshot_window.png";
  std::ofstream(shot, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  auto pixel = [&](int x, int y) { return px[std::size_t(y) * 420 + x]; };
  struct Sample {
    const char* what;
    int x, y;
    Rgb want;
  } samples[] = {
      {"background", 5, 5, kWhite},
      {"background right of the boxes", 410, 250, kWhite},
      {"logo: the brand's blue", 26, 38, Rgb{37, 99, 235}},
      {"code box border", 210, 136, Rgb{0xCB, 0xD5, 0xE1}},
      {"code box inside", 30, 168, kWhite},
      {"password box border", 210, 295, Rgb{0xCB, 0xD5, 0xE1}},
      {"status pill", 390, 330, Rgb{0xF1, 0xF5, 0xF9}},
      {"status dot", 40, 330, kGreen},
      {"close button", 32, 383, Rgb{0xE2, 0xE8, 0xF0}},
      {"below the button", 210, 420, kWhite},
  };
  for (const auto& s : samples) {
    EXPECT_TRUE(Near(pixel(s.x, s.y), s.want)) << s.what << " " << Show(pixel(s.x, s.y));
  }
  // Text is drawn where the layout puts it: dark ink in the code box and the title, muted grey
  // in the labels ("Код", "Пароль"), nothing dark between the boxes.
  auto inked = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += pixel(x, y).r < 120 && pixel(x, y).g < 140;
    }
    return n;
  };
  EXPECT_GT(inked(38, 150, 380, 190), 150) << "code digits";
  EXPECT_GT(inked(38, 246, 380, 286), 100) << "password digits";
  EXPECT_GT(inked(72, 16, 330, 42), 80) << "title";
  EXPECT_GT(inked(22, 116, 120, 134), 10) << "code label";
  EXPECT_GT(inked(22, 212, 120, 230), 10) << "password label";
  EXPECT_GT(inked(50, 318, 380, 342), 40) << "status text";
  EXPECT_EQ(inked(22, 201, 398, 211), 0) << "between the boxes";

  paint_->Click(kLeft + 210, kTop + 383);
  ExpectClosedOnce();
}

TEST_F(OneshotWindowE2E, CloseBoxClosesTheAccess) {
  auto w = Start(QEL_AGENT2_EXE, {"-oneshot"});
  ASSERT_TRUE(w);
  paint_->RequestClose(w);
  ExpectClosedOnce();
}

TEST_F(OneshotWindowE2E, SigtermClosesTheAccessOfTheProgramFolder) {
  // The program folder's one-shot host opens the window by its name alone.
  ASSERT_TRUE(Start(std::filesystem::path(QEL_DIST_UI_DIR) / "qel-oneshot", {}));
  // The window brought its toolkit with it.
  EXPECT_NE(MappedFiles(static_cast<int>(proc_->Pid()), "libQt6Widgets"), "");
  auto all = server_->OneshotAccesses();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(server_->WaitAgentConnected(all[0].device_id, 10s));
  ASSERT_EQ(::kill(static_cast<pid_t>(proc_->Pid()), SIGTERM), 0);
  ExpectClosedOnce();
}

TEST_F(OneshotWindowE2E, AltF4ClosesTheAccessOfTheProgramNamedOneshot) {
  // The program's file name alone chooses the window mode.
  auto named = root_.path() / "qel-oneshot";
  std::error_code ec;
  std::filesystem::create_hard_link(QEL_AGENT2_EXE, named, ec);
  if (ec) std::filesystem::copy_file(QEL_AGENT2_EXE, named, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(Start(named, {}));
  paint_->Warp(kLeft + 210, kTop + 100);
  paint_->Click(kLeft + 210, kTop + 100);
  paint_->Keys({"Alt_L", "F4"});
  ExpectClosedOnce();
}

}  // namespace
}  // namespace qel::agent2
