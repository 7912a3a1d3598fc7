// What the server asks of a console agent on its user's behalf, end to end. The integration
// proxy: a grant, then calls to a local 1C service stand-in. The support view: a console agent as
// the viewed host on a private X display, a second console agent whose user accepts the support
// view through the tray; the second agent's local viewer gets the host's picture over the local
// control server, and its viewer page, opened in headless chromium as the tray would open it,
// paints that picture; when the tray cannot open it, the operator program's own window does.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "faketray/process_testutil.h"
#include "fixtures/echo.h"
#include "fixtures/environment.h"
#include "fixtures/http_server.h"
#include "platform/commands.h"
#include "platform/machinefile.h"
#include "platform/process.h"
#include "platform/temproot_testutil.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/png.h"
#include "screen/viewer/browser_testutil.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Agent {
 public:
  Agent(const std::string& server, const fs::path& root, const std::string& token,
        const std::string& display, const std::string& rdp_port = "1", platform::EnvList env = {}) {
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = {"-server", server, "--rdp-port", rdp_port};
    o.env = std::move(env);
    for (auto v : platform::EnvList{
             {"QEL_PLATFORM_ROOT", root.string()}, {"AGENT_TOKEN", token}, {"DISPLAY", display}}) {
      o.env.push_back(std::move(v));
    }
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proc_ = std::move(*p);
  }
  ~Agent() {
    if (!proc_) return;
    ::kill(proc_->Pid(), SIGTERM);
    if (!proc_->WaitFor(10s)) (void)proc_->Kill();
  }

 private:
  platform::ProcessPtr proc_;
};

// The support viewer's computer (this test's platform root) and the viewed host (a root and a
// private display of its own, grey with a red window), both devices of one control server.
class SupportViewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    cs_ = std::move(*s);
    auto h = cs_->CreateDevice({.name = "PC-HOST"});
    auto v = cs_->CreateDevice({.name = "PC-SUPPORT"});
    ASSERT_TRUE(h && v);
    host_dev_ = *h;
    viewer_dev_ = *v;
    auto x = platform::x11::Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().Message();
    host_x_ = std::move(*x);
    auto paint = platform::x11::Painter::Connect(host_x_->display());
    ASSERT_TRUE(paint) << paint.error().Message();
    paint_ = std::move(*paint);  // its window lives as long as its connection
    paint_->FillRoot({90, 90, 90});
    paint_->Window(160, 120, 320, 240, {220, 30, 30});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(host_root_, ec);
  }
  // Asks the viewer's agent for a support view of a new session of the host.
  std::optional<controlserver::Session> RequestView(const std::string& mode,
                                                    const std::string& viewer_token) {
    auto session = cs_->CreateSession({.device_id = host_dev_.id,
                                       .mode = mode == "rdp" ? "rdp" : "screen",
                                       .viewer_token = viewer_token});
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return std::nullopt;
    EXPECT_FALSE(cs_->Push(viewer_dev_.id, {{"type", "support_view_request"},
                                            {"session_id", session->id},
                                            {"viewer_token", session->viewer_token},
                                            {"mode", mode},
                                            {"requester_email", "op@example.org"},
                                            {"host_device_name", "PC-HOST"}}));
    return *session;
  }
  fs::path SupportLog() const {
    return root_.path() / "ProgramData" / "QELGateway2" / "support-view.log";
  }
  // Waits (at most within) until the support-view log holds the line.
  bool WaitLogLine(const std::string& line, Duration within) const {
    for (auto end = std::chrono::steady_clock::now() + within;;) {
      if (readAll(SupportLog()).find(line) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  fixtures::TempRoot root_;
  fs::path host_root_ = platform::testing::MakeTempDir();
  std::unique_ptr<controlserver::ControlServer> cs_;
  controlserver::Device host_dev_, viewer_dev_;
  std::unique_ptr<platform::x11::Xvfb> host_x_;
  std::unique_ptr<platform::x11::Painter> paint_;
};

TEST_F(SupportViewE2E, AcceptedViewShowsTheHostsScreenInTheViewerPage) {
  std::string chromium = screen::testing::FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";

  faketray::TrayProcess tray(QEL_FAKETRAY_EXE, root_.path());
  ASSERT_TRUE(tray.ok()) << tray.Output();
  Agent host(cs_->HTTPURL(), host_root_, host_dev_.token, host_x_->display());
  Agent viewer(cs_->HTTPURL(), root_.path(), viewer_dev_.token, host_x_->display());
  ASSERT_TRUE(cs_->WaitAgentConnected(host_dev_.id, 15s));
  ASSERT_TRUE(cs_->WaitAgentConnected(viewer_dev_.id, 15s));

  // The server calls the host when the viewer end arrives.
  auto session = RequestView("auto", "support-viewer-token");
  ASSERT_TRUE(session);
  auto answer = cs_->WaitAgentMessage(
      [](const controlserver::AgentMessage& m) { return m.type == "support_view_response"; }, 15s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json.value("accepted", false), true);
  EXPECT_EQ(answer->json.value("session_id", ""), session->id);
  EXPECT_TRUE(cs_->WaitRequest(
      [](const controlserver::RequestRecord& r) {
        return r.path == "/api/agent/support-view-response";
      },
      15s));

  // The tray is asked to open the viewer page.
  std::string line = tray.WaitLine(R"("kind":"open_screen")", 20s);
  ASSERT_FALSE(line.empty()) << tray.Output();
  std::string url = nlohmann::json::parse(line).value("url", "");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << line;

  // The view is open once the first picture arrived.
  fs::path log = SupportLog();
  ASSERT_TRUE(WaitLogLine(" viewer open ok session=" + session->id + "\n", 15s)) << readAll(log);

  screen::testing::HeadlessBrowser browser;
  std::string page_url = browser.Start(chromium, url, "1280,720");
  ASSERT_FALSE(page_url.empty());
  auto page = screen::testing::DialDevTools(page_url);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_TRUE((*page)->Call(
      "Emulation.setDeviceMetricsOverride",
      {{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  // The auto view scales 640 × 480 by 1.5 to 960 × 720, centred from x 160: the red window
  // (160..480, 120..360 on the host) shows at 400..880, 180..540.
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; i++)
      if (std::abs(got[i] - want[i]) > 40) return false;
    return true;
  };
  std::optional<screen::testing::RGBA> shot;
  Bytes png;
  bool painted = false;
  for (int i = 0; i < 150 && !painted; i++) {
    auto r = (*page)->Call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(r) << r.error().Message();
    auto data = Base64Decode((*r).value("data", ""));
    ASSERT_TRUE(data);
    png = *data;
    shot = screen::testing::DecodePNG(png);
    ASSERT_TRUE(shot);
    painted = near(shot->At(640, 360), {220, 30, 30}) && near(shot->At(250, 650), {90, 90, 90});
    if (!painted) std::this_thread::sleep_for(100ms);
  }
  std::ofstream(fs::temp_directory_path() / "qel-support-view.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  ASSERT_TRUE(painted) << "centre " << ::testing::PrintToString(shot->At(640, 360)) << ", corner "
                       << ::testing::PrintToString(shot->At(250, 650));

  // Ending the session on the server ends the view.
  ASSERT_FALSE(cs_->CloseSession(session->id));
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    closed = readAll(log).find(" viewer closed session=" + session->id + "\n") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed) << readAll(log);
}

// The support view whose tray cannot open the viewer: the agent opens the viewer page in the
// operator program's own window instead, the real runner from the UI's folder that the install
// names in agent.json, which shows the host's picture on the viewer's display.
TEST_F(SupportViewE2E, WithoutTheTrayTheOperatorProgramShowsTheView) {
  constexpr int kW = 1280, kH = 800;
  auto viewer_x = platform::x11::Xvfb::Start(kW, kH);
  ASSERT_TRUE(viewer_x) << viewer_x.error().Message();
  auto screen = platform::x11::Painter::Connect((*viewer_x)->display());
  ASSERT_TRUE(screen) << screen.error().Message();

  // The install's agent.json names the operator program.
  fs::path cfg = root_.path() / "ProgramData" / "QELGateway2" / "agent.json";
  fs::create_directories(cfg.parent_path());
  ASSERT_FALSE(platform::WriteMachineFile(
      cfg, nlohmann::json{{"server", cs_->HTTPURL()}, {"gateway_exe", QEL_UI_EXE}}.dump()));
  faketray::TrayProcess tray(QEL_FAKETRAY_EXE, root_.path(),
                             {"-open-screen-error", "no window on this desktop"});
  ASSERT_TRUE(tray.ok()) << tray.Output();
  // The runner and its engine outlive the agent that started them: ended with the test.
  auto endRunners = [] {
    return platform::RunCommand(Context(),
                                {.program = "taskkill.exe", .args = {"/F", "/IM", "qel_ui", "/T"}});
  };
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } at_end{[&] { (void)endRunners(); }};
  Agent host(cs_->HTTPURL(), host_root_, host_dev_.token, host_x_->display());
  // The runner's engine on a port of this test's own.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string engine_port = SplitHostPort((*ln)->Address().address)->second;
  (void)(*ln)->Close();
  Agent viewer(cs_->HTTPURL(), root_.path(), viewer_dev_.token, (*viewer_x)->display(), "1",
               {{"QEL_UI_ENGINE_PORT", engine_port}, {"QT_QPA_PLATFORM", "xcb"}});
  ASSERT_TRUE(cs_->WaitAgentConnected(host_dev_.id, 15s));
  ASSERT_TRUE(cs_->WaitAgentConnected(viewer_dev_.id, 15s));

  auto session = RequestView("screen", "support-window-token");
  ASSERT_TRUE(session);
  // The tray is asked first, then the window opens.
  EXPECT_FALSE(tray.WaitLine(R"("kind":"open_screen")", 20s).empty()) << tray.Output();
  ASSERT_TRUE(WaitLogLine(" viewer open ok session=" + session->id + "\n", 30s))
      << readAll(SupportLog());
  EXPECT_NE((*screen)->FindTitled("QEL Screen"), 0u);

  // The viewer's display, until the host's red window shows in the runner's window.
  std::vector<platform::x11::Rgb> px;
  int reds = 0;
  for (int i = 0; i < 300; ++i) {
    px = (*screen)->RootImage(0, 0, kW, kH);
    reds = 0;
    for (const auto& c : px) reds += c.r > 180 && c.g < 80 && c.b < 80;
    if (reds > 20000) break;
    std::this_thread::sleep_for(100ms);
  }
  screen::RGBAImage img(screen::Rect{0, 0, kW, kH});
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = img.Row(y) + x * 4;
      const auto& c = px[std::size_t(y) * kW + x];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
  if (auto png = screen::EncodePNG(img)) {
    std::ofstream(fs::path(QEL_TEST_BINARY_DIR) / "support_view_window.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }
  EXPECT_GT(reds, 20000) << "the host's picture never showed in the viewer window";
  // The whole picture, scaled to the maximised window: the host's grey around its red window.
  auto at = [&](int x, int y) { return px[std::size_t(y) * kW + x]; };
  EXPECT_NEAR(at(kW / 2, 40).g, 90, 12);
  EXPECT_GT(at(kW / 2, kH / 2).r, 180);
  EXPECT_LT(at(kW / 2, kH / 2).g, 80);

  ASSERT_FALSE(cs_->CloseSession(session->id));
  auto killed = endRunners();
  EXPECT_EQ(killed.exit_code, 0) << "no runner ran: " << killed.output;
}

TEST(IntegrationE2E, GrantedCallsReachTheLocalServiceAndOthersAreRefused) {
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  auto dev = (*cs)->CreateDevice({.name = "PC-1C"});
  ASSERT_TRUE(dev);
  auto onec = fixtures::HTTPServer::Start();
  ASSERT_TRUE(onec) << onec.error().Message();
  (*onec)->Handle("/base/hs/api/counterparty", [](const fixtures::ServerRequest& r) {
    return fixtures::ServerResponse{.status = 200, .body = "[{\"inn\":\"" + r.raw_query + "\"}]"};
  });
  std::string base = (*onec)->URL() + "/base/hs/api";
  Agent agent((*cs)->HTTPURL(), root.path(), dev->token, "");
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s));
  auto call = [&](const std::string& id, const std::string& url) {
    EXPECT_FALSE((*cs)->Push(dev->id, {{"type", "integration_call"},
                                       {"request_id", id},
                                       {"kind", "onec"},
                                       {"http_method", "GET"},
                                       {"url", url},
                                       {"authorization", "Basic dXNlcjpwdw=="}}));
    auto r = (*cs)->WaitAgentMessage(
        [&](const controlserver::AgentMessage& m) {
          return m.type == "integration_result" && m.json.value("request_id", "") == id;
        },
        15s);
    EXPECT_TRUE(r) << id;
    return r ? r->json : nlohmann::json::object();
  };
  EXPECT_EQ(call("c1", base + "/counterparty?inn=77")["error"],
            "интеграция на этом компьютере выключена");
  ASSERT_FALSE((*cs)->Push(dev->id, {{"type", "integration_config"},
                                     {"kind", "onec"},
                                     {"integration_enabled", true},
                                     {"base_url", base}}));
  auto ok = call("c2", base + "/counterparty?inn=77");
  EXPECT_EQ(ok.value("http_status", 0), 200) << ok.dump();
  EXPECT_EQ(ok.value("http_body", ""), "[{\"inn\":\"inn=77\"}]");
  EXPECT_EQ(ok.value("kind", ""), "onec");
  auto reqs = (*onec)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(call("c3", base + "/secret")["error"], "адрес интеграции не разрешён");
  ASSERT_FALSE((*cs)->Push(dev->id, {{"type", "integration_config"}, {"kind", "onec"}}));
  EXPECT_EQ(call("c4", base + "/counterparty")["error"], "интеграция на этом компьютере выключена");
  EXPECT_EQ((*onec)->Requests().size(), 1u);
}

// An RDP support view: the platform's Remote Desktop client (a stand-in) is started on the local
// gate, reaches the host's RDP service (an echo service) through the tunnel, and its exit ends the
// view and deletes the session on the server.
TEST_F(SupportViewE2E, RDPViewStartsTheClientAndItsExitEndsTheSession) {
  auto echo = fixtures::EchoServer::Start();
  ASSERT_TRUE(echo);
  std::string rdp_port = SplitHostPort((*echo)->Address())->second;
  fs::path sys = root_.path() / "Windows" / "System32";
  fs::create_directories(sys);
  fs::copy_file(QEL_RDPCLIENT_EXE, sys / "mstsc.exe");

  faketray::TrayProcess tray(QEL_FAKETRAY_EXE, root_.path());
  ASSERT_TRUE(tray.ok()) << tray.Output();
  Agent host(cs_->HTTPURL(), host_root_, host_dev_.token, "", rdp_port);
  Agent viewer(cs_->HTTPURL(), root_.path(), viewer_dev_.token, "");
  ASSERT_TRUE(cs_->WaitAgentConnected(host_dev_.id, 15s));
  ASSERT_TRUE(cs_->WaitAgentConnected(viewer_dev_.id, 15s));
  auto session = RequestView("rdp", "support-rdp-token");
  ASSERT_TRUE(session);
  fs::path log = root_.path() / "ProgramData" / "QELGateway2" / "support-view.log";
  std::optional<nlohmann::json> run;
  for (int i = 0; i < 600 && !run; i++) {
    for (const auto& f : fs::directory_iterator(sys)) {
      if (f.path().filename().string().starts_with("run-") && f.path().extension() == ".json") {
        // The record itself, not the file it is written to before it takes its name.
        run = nlohmann::json::parse(readAll(f.path()), nullptr, false);
      }
    }
    if (!run) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(run) << "the stand-in client never finished\n" << readAll(log);
  EXPECT_EQ((*run)["echo"], "ok") << run->dump();
  ASSERT_EQ((*run)["args"].size(), 1u) << run->dump();
  EXPECT_TRUE((*run)["args"][0].get<std::string>().starts_with("/v:127.0.0.1:")) << run->dump();
  bool ended = false;
  for (int i = 0; i < 300 && !ended; i++) {
    auto s = cs_->GetSession(session->id);
    ended = (!s || s->status == "closed") &&
            readAll(log).find(" viewer closed session=" + session->id + "\n") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << readAll(log);
  EXPECT_NE(readAll(log).find(" opening viewer mode=rdp\n"), std::string::npos);
}

}  // namespace
}  // namespace qel::agent2
