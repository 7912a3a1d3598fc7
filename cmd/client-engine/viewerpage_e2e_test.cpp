// The viewer page of a screen session as an operator opens it in a browser: the engine from the
// program folder a user gets, a real console agent on a private X display of 1920 × 1080, the
// local control server, and the page in headless chromium at the window sizes operators use.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "fixtures/consoleagent.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/rawhttp.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/viewer/browser_testutil.h"

// Xlib last: its macros would change the names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qel::enginemain {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string freePort() {
  std::string port = fixtures::FreePort();
  EXPECT_FALSE(port.empty());
  return port;
}

// One HTTP/1.0 exchange with a JSON body; the status and the body of the answer.
std::pair<int, std::string> post(const std::string& addr, const std::string& path,
                                 const std::string& body, const std::string& method = "POST") {
  auto r = fixtures::RawExchange(addr, method, path, body);
  return {r.status, r.body};
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; i++)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

// A window on the host's display that holds the keyboard focus and, at each press of V with
// Ctrl, reads the CLIPBOARD as a paste does: what a paste on the host finds.
class pasteTarget {
 public:
  explicit pasteTarget(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 1000, 10, 40, 40, 0, 0, 0);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    XChangeWindowAttributes(d_, w_, CWOverrideRedirect, &a);
    XSelectInput(d_, w_, KeyPressMask);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    loop_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~pasteTarget() {
    loop_ = {};
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // The texts pasted so far, waiting at most d for the first.
  std::vector<std::string> Pasted(Duration d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return !pasted_.empty(); });
    return pasted_;
  }

 private:
  void run(std::stop_token stop) {
    Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom prop = XInternAtom(d_, "QEL_TEST_PASTE", False);
    while (!stop.stop_requested()) {
      if (!XPending(d_)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != KeyPress || XLookupKeysym(&ev.xkey, 0) != XK_v ||
          !(ev.xkey.state & ControlMask))
        continue;
      XConvertSelection(d_, clipboard, utf8, prop, w_, ev.xkey.time);
      std::string text;
      for (auto until = std::chrono::steady_clock::now() + 5s;
           std::chrono::steady_clock::now() < until && !stop.stop_requested();) {
        XEvent sel;
        if (!XCheckTypedWindowEvent(d_, w_, SelectionNotify, &sel)) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        if (sel.xselection.property == None) break;
        Atom type;
        int format;
        unsigned long n = 0, left = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, w_, prop, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n,
                           &left, &data);
        if (data) {
          text.assign(reinterpret_cast<char*>(data), n);
          XFree(data);
        }
        break;
      }
      std::lock_guard lk(mu_);
      pasted_.push_back(text);
      cv_.notify_all();
    }
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pasted_;
  std::jthread loop_;
};

class ViewerPageE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    page_.reset();
    browser_.reset();
    if (engine_) {
      (void)engine_->KillGroup();
      (void)engine_->WaitFor(10s);
    }
    if (agent_) {
      ::kill(agent_->Pid(), SIGTERM);
      if (!agent_->WaitFor(10s)) (void)agent_->Kill();
    }
  }

  // The remote screen: a blue backdrop, a white window at the top left and a red one at the
  // bottom right, in screen pixels; with two_monitors, the screen is two displays of 960 × 1080
  // side by side, the left one primary.
  void StartSession(bool two_monitors = false) {
    chromium_ = screen::testing::FindChromium();
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    auto x = platform::x11::Xvfb::Start(1920, 1080);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    auto paint = platform::x11::Painter::Connect(x_->display());
    ASSERT_TRUE(paint) << paint.error().Message();
    paint_ = std::move(*paint);
    if (two_monitors) paint_->SetMonitors({{0, 0, 960, 1080}, {960, 0, 960, 1080}});
    paint_->FillRoot({40, 90, 160});
    paint_->Window(100, 120, 400, 300, {235, 235, 235});
    paint_->Window(1700, 880, 200, 180, {220, 40, 40});
    paint_->Warp(960, 540);

    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
    auto dev = cs_->CreateDevice({"", "", "Demo PC"});
    ASSERT_TRUE(dev);
    auto agent = fixtures::StartConsoleAgent(QEL_AGENT2_EXE, root_, cs_->HTTPURL(), dev->token,
                                             x_->display());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(cs_->WaitAgentConnected(dev->id, 15s)) << fixtures::ConsoleAgentLog(root_);

    std::string addr = "127.0.0.1:" + freePort();
    platform::ProcessOptions o;
    o.program = QEL_DIST_ENGINE_EXE;
    o.args = {"-listen", addr};
    o.std_err = platform::Stdio::Null();
    o.end_with_owner = true;
    auto e = platform::StartProcess(o);
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = std::move(*e);
    bool up = false;
    for (int i = 0; i < 400 && !up; i++) {
      up = post(addr, "/v1/dovrin/seat", "", "GET").first == 401;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << "the engine did not answer";
    auto login =
        post(addr, "/v1/login",
             json{{"server", cs_->HTTPURL()}, {"email", "op@example.org"}, {"password", "secret1"}}
                 .dump());
    ASSERT_EQ(login.first, 200) << login.second;
    auto open = post(addr, "/v1/screen", json{{"device_id", dev->id}, {"name", "Demo PC"}}.dump());
    ASSERT_EQ(open.first, 200) << open.second << "\n" << fixtures::ConsoleAgentLog(root_);
    auto opened = ParseJson(open.second);
    ASSERT_TRUE(opened);
    std::string ws = (*opened)["viewer_ws"];
    // The page is the viewer's root on the same port.
    ASSERT_TRUE(ws.starts_with("ws://127.0.0.1:")) << ws;
    pageURL_ = "http://" + ws.substr(5, ws.find('/', 5) - 5) + "/";

    browser_ = std::make_unique<screen::testing::HeadlessBrowser>();
    std::string target = browser_->Start(chromium_, pageURL_, "1920,1080");
    ASSERT_FALSE(target.empty());
    auto page = screen::testing::DialDevTools(target);
    ASSERT_TRUE(page) << page.error().Message();
    page_ = std::move(*page);
    Resize(1920, 1080);
    bool loaded = false;
    for (int i = 0; i < 200 && !loaded; i++) {
      loaded = Eval("document.readyState") == "complete";
      if (!loaded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loaded) << "the page did not load";
  }

  void Resize(int w, int h) {
    ASSERT_TRUE(
        page_->Call("Emulation.setDeviceMetricsOverride",
                    {{"width", w}, {"height", h}, {"deviceScaleFactor", 1}, {"mobile", false}}));
    for (int i = 0; i < 100 && Eval("window.innerWidth") != w; i++)
      std::this_thread::sleep_for(20ms);
  }

  json Eval(const std::string& expr) {
    auto r = page_->Call("Runtime.evaluate",
                         {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return nullptr;
    if (r->contains("exceptionDetails")) ADD_FAILURE() << expr << ": " << (*r)["exceptionDetails"];
    return (*r)["result"].value("value", json());
  }

  std::optional<screen::testing::RGBA> Shot(Bytes* png = nullptr) {
    auto r = page_->Call("Page.captureScreenshot", {{"format", "png"}});
    if (!r) return std::nullopt;
    auto data = Base64Decode((*r).value("data", ""));
    if (!data) return std::nullopt;
    if (png) *png = *data;
    return screen::testing::DecodePNG(*data);
  }

  // Waits until the page shows the white window, the red window (unless red is off the page)
  // and the backdrop at the given page points, and saves the screenshot as
  // build/<preset>/ui/screenshots/NAME.png.
  void WaitPicture(std::array<int, 2> white, std::optional<std::array<int, 2>> red,
                   std::array<int, 2> backdrop, const std::string& name) {
    std::optional<screen::testing::RGBA> shot;
    Bytes png;
    bool painted = false;
    for (int i = 0; i < 150 && !painted; i++) {
      shot = Shot(&png);
      ASSERT_TRUE(shot);
      painted = near(shot->At(white[0], white[1]), {235, 235, 235}) &&
                (!red || near(shot->At((*red)[0], (*red)[1]), {220, 40, 40})) &&
                near(shot->At(backdrop[0], backdrop[1]), {40, 90, 160});
      if (!painted) std::this_thread::sleep_for(100ms);
    }
    auto dir = fs::path(QEL_TEST_BINARY_DIR) / "ui" / "screenshots";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    ASSERT_TRUE(painted) << name << ": white "
                         << ::testing::PrintToString(shot->At(white[0], white[1])) << ", red "
                         << (red ? ::testing::PrintToString(shot->At((*red)[0], (*red)[1])) : "-")
                         << ", backdrop "
                         << ::testing::PrintToString(shot->At(backdrop[0], backdrop[1]));
  }

  // The tool bar's figures: its width and height, the tallest of its controls, and whether it
  // lies inside the window.
  json Bar() {
    return Eval(
        "(() => { const b = document.getElementById('bar').getBoundingClientRect();"
        " let tallest = 0; for (const e of document.querySelectorAll('#bar > button, #bar .menuwrap"
        " > button, #hostpill')) tallest = Math.max(tallest, e.getBoundingClientRect().height);"
        " return { w: b.width, h: b.height, tallest, inside: b.left >= 0 && b.right <= "
        "innerWidth }; })()");
  }

  fixtures::TempRoot root_;
  std::string chromium_, pageURL_;
  std::unique_ptr<platform::x11::Xvfb> x_;
  std::unique_ptr<platform::x11::Painter> paint_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  platform::ProcessPtr agent_, engine_;
  std::unique_ptr<screen::testing::HeadlessBrowser> browser_;
  std::unique_ptr<screen::testing::DevTools> page_;
};

// The remote screen at 1920 × 1080, 1400 × 900 and 1280 × 720: the whole picture where it fits,
// a sign at the edge where the auto view cuts it, the tool bar on one line, and the latency badge
// never "нет кадра" while the still picture is on screen.
TEST_F(ViewerPageE2E, PictureBadgeAndToolBarAtTheUsualSizes) {
  StartSession();
  if (IsSkipped() || HasFatalFailure()) return;

  // The tool bar on one line, inside the window.
  auto checkBar = [&](const char* size) {
    json bar = Bar();
    EXPECT_LT(bar["h"].get<double>(), 44) << size << ": " << bar;
    EXPECT_LT(bar["tallest"].get<double>(), 30) << size << ": a label wraps: " << bar;
    EXPECT_EQ(bar["inside"], true) << size << ": " << bar;
  };
  auto edges = [&] {
    return Eval(
        "['left', 'right', 'top', 'bottom'].filter((s) => "
        "!document.getElementById('edge-' + s).hidden)");
  };

  // 1920 × 1080: one host pixel per page pixel.
  WaitPicture({300, 270}, std::array{1800, 970}, {1000, 700}, "viewer-page-1920");
  if (HasFatalFailure()) return;
  checkBar("1920");
  EXPECT_EQ(Eval("document.getElementById('version') === null"), true);
  EXPECT_EQ(edges(), json::array());

  // The still screen: for 5 s (past the badge's 4 s) the badge never says the picture is gone.
  for (int i = 0; i < 10; i++) {
    json pill = Eval("document.getElementById('latency').textContent");
    ASSERT_NE(pill, "нет кадра") << "after " << i * 500 << " ms";
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(Eval("document.getElementById('dot').className"), "dot ok");

  // 1400 × 900: the auto view scales by 900 / 1080 to 1600 wide, so 200 px are cut on the right
  // (the red window among them) and a sign on the right edge says so; the pointer at the right
  // edge brings them in, and the sign moves to the left.
  Resize(1400, 900);
  WaitPicture({250, 225}, std::nullopt, {800, 600}, "viewer-page-1400-left");
  if (HasFatalFailure()) return;
  EXPECT_EQ(edges(), json::array({"right"}));
  checkBar("1400");
  ASSERT_TRUE(page_->Call("Input.dispatchMouseEvent",
                          {{"type", "mouseMoved"}, {"x", 1399}, {"y", 600}, {"buttons", 0}}));
  WaitPicture({100, 225}, std::array{1300, 800}, {800, 600}, "viewer-page-1400-right");
  if (HasFatalFailure()) return;
  EXPECT_EQ(edges(), json::array({"left"}));

  // 1280 × 720: the whole screen at two thirds.
  Resize(1280, 720);
  WaitPicture({200, 180}, std::array{1200, 650}, {700, 500}, "viewer-page-1280");
  if (HasFatalFailure()) return;
  checkBar("1280");
  EXPECT_EQ(edges(), json::array());
}

// Ctrl+V after a local copy pastes that copy on the host; files chosen while an upload runs are
// refused on screen, and the running upload and the next choice land on the host's desktop.
TEST_F(ViewerPageE2E, CtrlVAfterALocalCopyAndASecondUploadWhileOneRuns) {
  StartSession();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPicture({300, 270}, std::array{1800, 970}, {1000, 700}, "viewer-page-clipboard");
  if (HasFatalFailure()) return;

  pasteTarget target(x_->display());
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(page_->Call("Browser.grantPermissions",
                          {{"permissions", {"clipboardReadWrite", "clipboardSanitizedWrite"}}}));
  ASSERT_TRUE(page_->Call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}));
  Eval("document.getElementById('screen').focus(); true");
  ASSERT_EQ(Eval("navigator.clipboard.writeText('скопировано у оператора').then(() => true)"),
            true);
  constexpr int kCtrl = 2;
  auto key = [&](const char* type, const char* k, const char* code, int vk, int mods) {
    ASSERT_TRUE(page_->Call("Input.dispatchKeyEvent", {{"type", type},
                                                       {"key", k},
                                                       {"code", code},
                                                       {"windowsVirtualKeyCode", vk},
                                                       {"modifiers", mods}}));
  };
  key("keyDown", "Control", "ControlLeft", 17, kCtrl);
  key("keyDown", "v", "KeyV", 86, kCtrl);
  key("keyUp", "v", "KeyV", 86, kCtrl);
  key("keyUp", "Control", "ControlLeft", 17, 0);
  auto pasted = target.Pasted(15s);
  ASSERT_FALSE(pasted.empty()) << "no Ctrl+V reached the host\n"
                               << fixtures::ConsoleAgentLog(root_);
  EXPECT_EQ(pasted[0], "скопировано у оператора") << "the paste found another clipboard";

  // Two files, the first of 8 MiB: the second choice comes while the first runs.
  auto dir = root_.path() / "operator-files";
  fs::create_directories(dir);
  std::ofstream(dir / "first.bin", std::ios::binary) << std::string(8 << 20, 'a');
  std::ofstream(dir / "second.txt") << "второй";
  auto doc = page_->Call("DOM.getDocument");
  ASSERT_TRUE(doc) << doc.error().Message();
  auto input = page_->Call("DOM.querySelector",
                           {{"nodeId", (*doc)["root"]["nodeId"]}, {"selector", "#fileInput"}});
  ASSERT_TRUE(input) << input.error().Message();
  auto choose = [&](const fs::path& f) {
    ASSERT_TRUE(page_->Call("DOM.setFileInputFiles",
                            {{"files", {f.string()}}, {"nodeId", (*input)["nodeId"]}}));
  };
  auto status = [&] { return Eval("document.getElementById('dot').dataset.status || ''"); };
  {
    // The host is stopped while both are chosen and the refusal is read: the first upload, which
    // goes on only as the host acknowledges its chunks, is still running however slowly this
    // test runs.
    ASSERT_EQ(::kill(agent_->Pid(), SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{static_cast<pid_t>(agent_->Pid())};
    choose(dir / "first.bin");
    choose(dir / "second.txt");
    // The refusal stays on screen while the first upload's progress goes on.
    const std::string busy = "файл: другая передача уже идёт";
    EXPECT_EQ(Eval("document.getElementById('toast').textContent"), busy);
    Bytes png;
    (void)Shot(&png);
    std::ofstream(fs::path(QEL_TEST_BINARY_DIR) / "ui" / "screenshots" / "viewer-page-upload.png",
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  // Where the host put a file: "на рабочем столе" or "файл сохранён" with its name.
  auto landed = [&](const std::string& name, std::uintmax_t size) {
    std::string st;
    for (int i = 0; i < 300; i++) {
      json v = status();
      st = v.is_string() ? v.get<std::string>() : "";
      if ((st.starts_with("на рабочем столе") || st.starts_with("файл сохранён")) &&
          st.find(name) != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(st.find(name), std::string::npos) << st;
    for (const auto& e : fs::recursive_directory_iterator(root_.path() / "Users"))
      if (e.path().filename() == name) return fs::file_size(e.path()) == size;
    return false;
  };
  EXPECT_TRUE(landed("first.bin", 8 << 20)) << "the first upload is not on the host";
  choose(dir / "second.txt");
  EXPECT_TRUE(landed("second.txt", std::string("второй").size()))
      << "the next choice is not on the host";
}

// A page that attaches after the stream started (the engine hands out the viewer's address only
// after the first frame; a reload attaches again) gets the host's display list and file-transfer
// policy before any picture, and its monitor menu lists both displays.
TEST_F(ViewerPageE2E, APageThatAttachesLateGetsTheMonitorsAndThePolicy) {
  StartSession(true);
  if (IsSkipped() || HasFatalFailure()) return;
  // The primary display, 960 wide, stands in the middle of the page.
  WaitPicture({780, 270}, std::nullopt, {1180, 700}, "viewer-page-monitors-first");
  if (HasFatalFailure()) return;

  // What the page's websocket receives, in order: each text, {type: "binary"} for frames.
  ASSERT_TRUE(page_->Call("Page.enable", json::object()));
  ASSERT_TRUE(page_->Call("Page.addScriptToEvaluateOnNewDocument", {{"source", R"(
    window.qelGot = [];
    const Plain = window.WebSocket;
    window.WebSocket = class extends Plain {
      constructor(...a) {
        super(...a);
        this.addEventListener('message', (e) => {
          if (typeof e.data !== 'string') {
            const u = new Uint8Array(e.data);
            window.qelGot.push({ type: 'binary', kind: u[0] }); return;
          }
          try { window.qelGot.push(JSON.parse(e.data)); } catch (_) { window.qelGot.push({ type: '?' }); }
        });
      }
    };)"}}));
  ASSERT_TRUE(page_->Call("Page.reload", json::object()));
  bool got = false;
  for (int i = 0; i < 200 && !got; i++) {
    got = Eval("Array.isArray(window.qelGot) && window.qelGot.some((m) => m.type === 'binary')") ==
          true;
    if (!got) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(got) << "no frame reached the reloaded page: "
                   << Eval("JSON.stringify(window.qelGot && window.qelGot.map((m) => m.type))");
  json seen = Eval("window.qelGot.map((m) => m.type)");
  auto at = [&](const std::string& type) {
    for (std::size_t i = 0; i < seen.size(); i++)
      if (seen[i] == type) return static_cast<int>(i);
    return -1;
  };
  int monitors = at("monitors"), policy = at("policy"), frame = at("binary");
  ASSERT_GE(monitors, 0) << "no monitors message: " << seen;
  ASSERT_GE(policy, 0) << "no policy message: " << seen;
  EXPECT_LT(monitors, frame) << seen;
  EXPECT_LT(policy, frame) << seen;
  json list = Eval("window.qelGot.find((m) => m.type === 'monitors').displays");
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["w"], 960);
  EXPECT_EQ(list[0]["primary"], true);
  EXPECT_EQ(list[1]["x"], 960);
  EXPECT_EQ(Eval("window.qelGot.find((m) => m.type === 'policy').file_transfer"), "both");

  // The menu shows both displays, the primary one chosen, and upload on.
  WaitPicture({780, 270}, std::nullopt, {1180, 700}, "viewer-page-monitors-reloaded");
  if (HasFatalFailure()) return;
  Eval("document.getElementById('btnFiles').click(); true");
  json entries = Eval(
      "[...document.querySelectorAll('#monitorList button')].map((b) => b.textContent + "
      "(b.classList.contains('sel') ? ' [sel]' : ''))");
  EXPECT_EQ(entries, json::array({"★ Монитор 1 · 960×1080 [sel]", "Монитор 2 · 960×1080"}));
  // One entry under the other, as the menu's other entries stand.
  json boxes = Eval(
      "[...document.querySelectorAll('#monitorList button')].map((b) => { const r = "
      "b.getBoundingClientRect(); return [r.left, r.top, r.bottom]; })");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1][0], boxes[0][0]) << boxes;
  EXPECT_GE(boxes[1][1].get<double>(), boxes[0][2].get<double>()) << boxes;
  EXPECT_EQ(Eval("document.getElementById('btnUpload').disabled"), false);

  // Once H.264 pictures show, the canvas holds the display's 960 × 1080, not the encoder's
  // 1088 rows (8 of them padding).
  bool h264 = false;
  for (int i = 0; i < 200 && !h264; i++) {
    h264 = Eval("window.qelGot.filter((m) => m.kind === 20).length >= 5") == true;
    if (!h264) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(h264) << "no H.264 frames";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(
      Eval("[document.getElementById('screen').width, document.getElementById('screen').height]"),
      json::array({960, 1080}));
  Bytes png;
  ASSERT_TRUE(Shot(&png));
  auto dir = fs::path(QEL_TEST_BINARY_DIR) / "ui" / "screenshots";
  std::ofstream(dir / "viewer-page-monitor-menu.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  // The second entry switches the picture to the right display (its red window) and the list
  // comes back with that display chosen.
  Eval("document.querySelectorAll('#monitorList button')[1].click(); true");
  bool right = false;
  for (int i = 0; i < 150 && !right; i++) {
    auto shot = Shot(&png);
    ASSERT_TRUE(shot);
    right = near(shot->At(1320, 970), {220, 40, 40}) && near(shot->At(1000, 500), {40, 90, 160});
    if (!right) std::this_thread::sleep_for(100ms);
  }
  std::ofstream(dir / "viewer-page-monitor-2.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  ASSERT_TRUE(right) << "the picture did not switch to the second display: "
                     << Eval(
                            "JSON.stringify(window.qelGot.filter((m) => m.type !== 'binary' && "
                            "m.type !== 'stream_stats').slice(-6))")
                     << "\n"
                     << fixtures::ConsoleAgentLog(root_);
  json chosen;
  for (int i = 0; i < 100 && chosen != json::array({false, true}); i++) {
    chosen = Eval(
        "window.qelGot.filter((m) => m.type === 'monitors').pop().displays.map((d) => "
        "d.selected)");
    if (chosen != json::array({false, true})) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(chosen, json::array({false, true}));
}

}  // namespace
}  // namespace qel::enginemain
