// The UI against the real engine program and the local control server, shown on a private Xvfb:
// sign-in, a refused password, the remembered login and the UI update offer, with screenshots.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_testutil.h"
#include "app/clipboardshare.h"
#include "app/dovrin_tab.h"
#include "app/e2e_testutil.h"
#include "app/engineclient.h"
#include "app/expressview.h"
#include "app/expresswarmup.h"
#include "app/filespage.h"
#include "app/overlaydialog.h"
#include "app/rdpmarks.h"
#include "app/screenpage.h"
#include "app/workbench.h"
#include "base/fileutil.h"
#include "base/net.h"
#include "base/pipe.h"
#include "controlserver/companion.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "dovrin_shell/installed_apps.h"
#include "fixtures/consoleagent.h"
#include "fixtures/echo.h"
#include "fixtures/environment.h"
#include "platform/input.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "platform/x11shell/x11shell.h"
#include "screen/clipboard/clipboard.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "screen/viewer/localviewer.h"
#include "uichannel/entry.h"

#include "platform/programfiles.h"

namespace {
// The programs' file names on this platform.
const std::string kUiProgramFile = qel::platform::ProgramFile(qel::platform::kRunnerProgram);
const std::string kEngineProgramFile = qel::platform::ProgramFile(qel::platform::kEngineProgram);
}  // namespace

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::ExitRecorder;
using testutil::freePort;
using testutil::s;
using testutil::saveScreenshot;
using testutil::TestHost;
using testutil::waitFor;

// The sign-in page on the real engine: a control server with one account, the engine installed
// beside an older UI, and the window on the Xvfb display.
class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
    dir_ = root_.path() / "Program Files" / "QEL" / "client";
    fs::create_directories(dir_);
    fs::copy_file(QEL_CLIENT_ENGINE_EXE, dir_ / kEngineProgramFile);
    ASSERT_FALSE(WriteFileAtomic(dir_ / kUiProgramFile, std::string_view("old ui")));
    ASSERT_FALSE(
        WriteFileAtomic(dir_ / "release-version.txt", std::string_view("2026.11.01-q1\n")));
    engine_ = std::make_unique<EngineProcess>(dir_ / kEngineProgramFile);
    ASSERT_TRUE(engine_->WaitUp());
    at_ = std::make_unique<EngineAt>(engine_->base());
  }

  // Opens the app and waits until the remembered login is in and the first probe is over (what
  // the test types later must not race the saved answer).
  std::unique_ptr<TestHost> open() { return testutil::openSignIn(); }
  // Points the page at the control server through the connection-settings dialog.
  void useServer(TestHost& host) { testutil::useServer(host, cs_->HTTPURL()); }
  void screenshot(TestHost& host, const QString& name) { shot_ = saveScreenshot(host, name); }
  void screenshot(QWidget& window, const QString& name) { shot_ = saveScreenshot(window, name); }
  // Pixels of the last screenshot that match.
  int pixels(const std::function<bool(QColor)>& match) const {
    int n = 0;
    for (int y = 0; y < shot_.height(); y++) {
      for (int x = 0; x < shot_.width(); x++) n += match(shot_.pixelColor(x, y)) ? 1 : 0;
    }
    return n;
  }
  int pixelsNear(QColor c) const {
    return pixels([c](QColor p) {
      return std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) +
                 std::abs(p.blue() - c.blue()) <
             12;
    });
  }
  // A 640 × 480 display for the agent (x_) and a painter on it (paint_).
  void startAgentDisplay() {
    auto x = platform::x11::Xvfb::Start(640, 480, 24);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    auto paint = platform::x11::Painter::Connect(x_->display());
    ASSERT_TRUE(paint) << paint.error().Message();
    paint_ = std::move(*paint);
  }
  int reddish() const {
    return pixels([](QColor p) { return p.red() > p.green() + 80 && p.red() > p.blue() + 80; });
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  fs::path dir_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EngineAt> at_;
  QImage shot_;
  std::unique_ptr<platform::x11::Xvfb> x_;
  std::unique_ptr<platform::x11::Painter> paint_;
};

TEST_F(RealEngineTest, SignsInAndShowsARefusedPasswordsText) {
  auto host = open();
  useServer(*host);
  host->find<QLineEdit>("email")->setText("op@example.org");
  host->find<QLineEdit>("password")->setText("wrong");
  host->find<QLineEdit>("org")->setText("ORG7");
  host->find<QCheckBox>("remember")->setChecked(true);
  host->find<QPushButton>("signin")->click();
  auto* error = host->find<QLabel>("error");
  ASSERT_TRUE(waitFor([&] { return error->isVisible(); }, 30000));
  EXPECT_EQ(s(error->text()), "неверный email или пароль");
  screenshot(*host, "login-refused");
  EXPECT_GT(pixelsNear(QColor(0x25, 0x63, 0xEB)), 500);  // the filled sign-in button
  EXPECT_GT(reddish(), 20);                              // the error line

  host->find<QLineEdit>("password")->setText("secret1");
  QTest::keyClick(host->find<QLineEdit>("password"), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return host->find<QWidget>("WorkbenchPage") != nullptr; }, 30000));
  EXPECT_EQ(s(host->find<QLabel>("orgName")->text()), "Ромашка");
  screenshot(*host, "signed-in");

  // The engine remembered the login: the next start fills the inputs, and signs in only when
  // told to.
  host.reset();
  auto again = open();
  ASSERT_TRUE(
      waitFor([&] { return again->find<QLineEdit>("email")->text() == "op@example.org"; }, 30000));
  EXPECT_EQ(s(again->find<QLineEdit>("password")->text()), "secret1");
  EXPECT_EQ(s(again->find<QLineEdit>("org")->text()), "ORG7");
  EXPECT_TRUE(again->find<QCheckBox>("remember")->isChecked());
  EXPECT_EQ(again->find<QWidget>("WorkbenchPage"), nullptr);
  screenshot(*again, "login-remembered");
}

// The workbench on the real engine with a managed computer: a console agent of one device on a
// display of its own, with an RDP port (an echo service) and the stand-in Remote Desktop client
// where the engine looks for it. The client sends more than it ever will, so its session stays
// until it is closed.
class WorkbenchE2E : public RealEngineTest {
 protected:
  void SetUp() override {
    qputenv("QEL_RDPCLIENT_BYTES", "1000000000000");
    RealEngineTest::SetUp();
    if (HasFatalFailure()) return;
    startAgentDisplay();
    if (HasFatalFailure()) return;
    paint_->FillRoot({200, 40, 40});
    paint_->Window(100, 80, 200, 150, {230, 230, 230});
    auto echo = fixtures::EchoServer::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    dev_ = *dev;
    cs_->Engine().SetDeviceInfo(
        dev_.id, {"склад", "2026.11.01-q1", true, "org-7", "", nlohmann::json::parse(R"([
            {"id": 1, "user": "op", "state": "active", "is_console": true, "helper_ready": true},
            {"id": 2, "user": "guest", "state": "disconnected"}])"),
                  ""});
    fs::path sys = root_.path() / "Windows" / "System32";
    fs::create_directories(sys);
    fs::copy_file(QEL_RDPCLIENT_EXE, sys / "mstsc.exe");
    // The remote user's Desktop, where the files tab opens.
    fs::create_directories(root_.path() / "Users" / platform::KnownFolders().CurrentUser().value() /
                           "Desktop");
    ASSERT_TRUE(agent_.Start(QEL_AGENT2_EXE, *cs_, dev_, x_->display(),
                             {"-rdp-port", SplitHostPort(echo_->Address())->second}));
  }
  void TearDown() override { qunsetenv("QEL_RDPCLIENT_BYTES"); }
  // Signs in on the control server; the workbench, or null when it did not come.
  WorkbenchPage* signIn(TestHost& host) { return testutil::signInWorkbench(host, cs_->HTTPURL()); }
  bool sessionGone(const std::string& id) {
    auto s = cs_->GetSession(id);
    return !s || s->status == "closed";
  }

  std::unique_ptr<fixtures::EchoServer> echo_;
  controlserver::Device dev_;
  testutil::ConsoleAgentRun agent_{root_};
};

// The express panel on the real engine and agent: the warm-up session lists the agent display's
// titled X window, and its preview shows that window's own pixels.
TEST_F(WorkbenchE2E, TheExpressPanelPreviewsARealWindowOfTheAgentsDisplay) {
  const auto green = paint_->Window(300, 220, 240, 160, {40, 160, 90});
  paint_->SetTitle(green, "Зелёное окно");
  auto host = open();
  WorkbenchPage* page = signIn(*host);
  ASSERT_NE(page, nullptr);
  WorkbenchState& st = page->state();
  const QString id = QString::fromStdString(dev_.id);
  QPushButton* window = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        auto* tile = page->findChild<QWidget*>("tile-" + id);
        window = tile ? tile->findChild<QPushButton*>("window") : nullptr;
        return window && window->isEnabled();
      },
      30000));
  // Selecting warms the session; "Окно" shows it in the panel.
  page->selectDevice(id);
  ASSERT_TRUE(waitFor([&] { return st.express().viewer().has_value(); }, 60000))
      << s(st.express().error().value_or(""));
  page->findChild<QWidget*>("tile-" + id)->findChild<QPushButton*>("window")->click();
  ExpressView* view = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        view = page->findChild<ExpressView*>();
        return view && view->isVisible() && !view->windows().isEmpty();
      },
      30000));
  QString target;
  for (const TaskWindowRef& w : view->windows()) {
    if (w.title == "Зелёное окно") target = w.id;
  }
  ASSERT_FALSE(target.isEmpty());
  view->pick(target);
  ASSERT_TRUE(waitFor([&] { return view->pictureShown(); }, 30000)) << s(view->message());
  QTest::qWait(300);
  screenshot(*host, "express-panel");
  EXPECT_GT(pixels([](QColor p) { return p.green() > p.red() + 60 && p.green() > p.blue() + 40; }),
            5000);  // the remote window's green
  EXPECT_FALSE(sessionGone(st.express().session()->toStdString()));
  // A narrower window puts the panel above the device list.
  host->window().resize(1000, 720);
  auto* panel = page->findChild<QWidget*>("expressPanel");
  auto* list = page->findChild<QWidget*>("deviceList");
  ASSERT_TRUE(waitFor([&] { return panel->geometry().bottom() < list->geometry().top(); }, 5000));
  EXPECT_EQ(panel->height(), 340);
  QTest::qWait(300);
  screenshot(*host, "express-panel-above");
  // "Открыть" opens the window as a tab over the same session.
  view->findChild<QPushButton*>("expressOpen")->click();
  ASSERT_TRUE(waitFor([&] { return st.tabs.size() == 1; }, 10000));
  EXPECT_EQ(s(st.tabs[0]->windowId), s(target));
  EXPECT_EQ(st.tabs[0]->sessionId, st.express().session().value_or(""));
  EXPECT_EQ(s(st.tabs[0]->title), "Зелёное окно");
}

TEST_F(WorkbenchE2E, SignsInOpensAScreenTabAndAnRdpSessionAndClosesBoth) {
  auto host = open();
  WorkbenchPage* page = signIn(*host);
  ASSERT_NE(page, nullptr);
  WorkbenchState& st = page->state();
  const QString id = QString::fromStdString(dev_.id);
  QWidget* tile = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        tile = page->findChild<QWidget*>("tile-" + id);
        auto* status = tile ? tile->findChild<QLabel*>("status") : nullptr;
        return status && status->text() == "В сети";
      },
      30000));
  EXPECT_EQ(s(tile->findChild<QLabel*>("title")->text()), "PC-1");
  EXPECT_EQ(s(tile->findChild<QLabel*>("noteText")->text()), "склад");
  EXPECT_EQ(s(page->findChild<QLabel*>("group-0")->text()), "Ромашка");
  screenshot(*host, "workbench-tiles");
  EXPECT_GT(pixelsNear(QColor(0xF3, 0xF5, 0xFA)), 20000);  // the tile

  // "Экран": the host's two Windows sessions to choose from, the active console first.
  tile->findChild<QPushButton*>("screen")->click();
  OverlayDialog* choice = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        choice = host->find<OverlayDialog>("HostSessionDialog");
        return choice && choice->isVisible();
      },
      30000));
  EXPECT_EQ(s(choice->titleLabel()->text()), "Сеанс на склад");
  auto* first = choice->findChild<QPushButton*>("session-0");
  EXPECT_EQ(s(first->findChild<QLabel*>("label")->text()), "op");
  EXPECT_EQ(s(first->findChild<QLabel*>("detail")->text()),
            "Активна · консоль · id 1 · помощник готов");
  screenshot(*host, "workbench-host-session");
  first->click();
  ASSERT_TRUE(waitFor([&] { return st.tabs.size() == 1; }, 60000))
      << s(st.error.value_or("")) << fixtures::ConsoleAgentLog(root_);
  const std::string sid = st.tabs[0]->sessionId.toStdString();
  ScreenPage* screen = st.screenPage(*st.tabs[0]);
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitFor([&] { return !screen->picture().image().isNull(); }, 30000))
      << s(screen->statusText());
  QTest::qWait(300);
  screenshot(*host, "workbench-screen-tab");
  EXPECT_GT(reddish(), 20000);  // the remote screen's red background
  EXPECT_EQ(cs_->GetSession(sid)->host_session_id, 1u);
  EXPECT_FALSE(sessionGone(sid));

  // Ctrl+Alt+Del: this PC has no service that could send it (and Linux no secure attention
  // sequence), and the page says so once the host has answered.
  screen->sendCad();
  EXPECT_TRUE(waitFor(
      [&] { return screen->barText() == "Не удалось отправить Ctrl+Alt+Del на удалённый ПК"; },
      20000))
      << s(screen->barText());

  // The screen page's files button opens the files tab over the same session (the page the app
  // puts into the workbench at start): it lists the remote Desktop through the session's viewer.
  // Closing it leaves the screen tab's session open.
  page->openFiles(*st.tabs[0]);
  ASSERT_TRUE(waitFor([&] { return st.tabs.size() == 2; }, 10000));
  FilesPage* files = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        files = page->findChild<FilesPage*>();
        return files && !files->state().remotePath.isEmpty();
      },
      30000));
  EXPECT_EQ(st.tabs[1]->sessionId.toStdString(), sid);
  EXPECT_TRUE(files->state().remotePath.endsWith("\\Desktop")) << s(files->state().remotePath);
  screenshot(*host, "workbench-files-tab");
  page->findChild<QFrame*>("tab-2")->findChild<QToolButton*>("close")->click();
  ASSERT_TRUE(waitFor([&] { return st.tabs.size() == 1; }, 10000));
  QTest::qWait(500);
  EXPECT_FALSE(sessionGone(sid));

  // "RDP" from the computers tab with another user: the engine starts the RDP client, which
  // reaches the host's RDP port through the tunnel.
  page->findChild<QFrame*>("tab-0")->findChild<QToolButton*>("tab")->click();
  tile = page->findChild<QWidget*>("tile-" + id);
  EXPECT_EQ(s(tile->findChild<QLabel*>("status")->text()), "Сеанс открыт");
  tile->findChild<QPushButton*>("rdp")->click();
  QAbstractButton* other = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        auto* d = host->find<OverlayDialog>("rdpAccounts");
        other = d ? d->findChild<QAbstractButton*>("otherUser") : nullptr;
        return other != nullptr;
      },
      30000));
  other->click();
  ASSERT_TRUE(waitFor([&] { return st.rdp().marks().contains(id); }, 60000))
      << s(st.error.value_or(""));
  const std::string rdp = st.rdp().marks().value(id).toStdString();
  ASSERT_TRUE(waitFor([&] { return echo_->Connections() >= 1; }, 30000));
  tile = page->findChild<QWidget*>("tile-" + id);
  EXPECT_EQ(s(tile->findChild<QPushButton*>("rdp")->text()), "RDP ✓");
  screenshot(*host, "workbench-rdp");
  // The watch keeps the mark while the client runs.
  QTest::qWait(1500);
  EXPECT_TRUE(st.rdp().marks().contains(id));

  // Closing the tab and pressing "RDP ✓" end both sessions in the engine and on the server.
  page->findChild<QFrame*>("tab-1")->findChild<QToolButton*>("close")->click();
  ASSERT_TRUE(waitFor([&] { return st.tabs.empty(); }, 10000));
  EXPECT_TRUE(waitFor([&] { return sessionGone(sid); }, 20000));
  tile = page->findChild<QWidget*>("tile-" + id);
  tile->findChild<QPushButton*>("rdp")->click();
  ASSERT_TRUE(waitFor([&] { return st.rdp().marks().isEmpty(); }, 20000));
  EXPECT_TRUE(waitFor([&] { return sessionGone(rdp); }, 20000));
  bool listed = true;
  getJson(nullptr, "/v1/rdp-open", [&](const EngineReply& r) {
    listed = r.failed || !r.object.value("sessions").toArray().isEmpty();
  });
  EXPECT_TRUE(waitFor([&] { return !listed; }, 10000));
}

// A screen tab on a console agent whose display is black but for what the case puts there (a
// still screen: the host sends its picture once). The tab shows that first picture, with either
// codec, rather than waiting for a frame.
struct BlackScreenCase {
  const char* name;
  bool window;  // a small grey window on the black display
};

class BlackScreenTabE2E : public RealEngineTest,
                          public ::testing::WithParamInterface<BlackScreenCase> {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    if (HasFatalFailure()) return;
    startAgentDisplay();
    if (HasFatalFailure()) return;
    paint_->FillRoot({0, 0, 0});
    if (GetParam().window) paint_->Window(560, 20, 60, 60, {200, 200, 200});
    paint_->Warp(639, 479);
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    dev_ = *dev;
    ASSERT_TRUE(agent_.Start(QEL_AGENT2_EXE, *cs_, dev_, x_->display()));
  }

  // Opens the device's screen tab; its page, or null.
  ScreenPage* openScreen(TestHost& host) {
    WorkbenchPage* page = testutil::signInWorkbench(host, cs_->HTTPURL());
    if (!page) return nullptr;
    WorkbenchState& st = page->state();
    const QString id = QString::fromStdString(dev_.id);
    QPushButton* button = nullptr;
    const bool online = waitFor(
        [&] {
          auto* tile = page->findChild<QWidget*>("tile-" + id);
          auto* status = tile ? tile->findChild<QLabel*>("status") : nullptr;
          button = tile ? tile->findChild<QPushButton*>("screen") : nullptr;
          return status && status->text() == "В сети" && button;
        },
        30000);
    if (!online) return nullptr;
    button->click();
    if (!waitFor([&] { return st.tabs.size() == 1; }, 60000)) return nullptr;
    return st.screenPage(*st.tabs[0]);
  }

  controlserver::Device dev_;
  testutil::ConsoleAgentRun agent_{root_};
};

TEST_P(BlackScreenTabE2E, TheTabShowsTheFirstPicture) {
  auto host = open();
  ScreenPage* screen = openScreen(*host);
  ASSERT_NE(screen, nullptr);
  const bool shown = waitFor(
      [&] { return !screen->picture().image().isNull() && screen->statusText().isEmpty(); }, 20000);
  QTest::qWait(300);
  screenshot(*host, QString("still-screen-") + GetParam().name);
  ASSERT_TRUE(shown) << s(screen->statusText());
  // The picture is the remote display's: black, with the grey window where the case put one.
  const QImage& img = screen->picture().image();
  EXPECT_EQ(img.size(), QSize(640, 480));
  EXPECT_LT(qGray(img.pixel(320, 240)), 24);
  if (GetParam().window) {
    EXPECT_GT(qGray(img.pixel(590, 50)), 170);
  }
}

INSTANTIATE_TEST_SUITE_P(Display, BlackScreenTabE2E,
                         ::testing::Values(BlackScreenCase{"empty", false},
                                           BlackScreenCase{"small-window", true}),
                         [](const auto& info) {
                           return std::string(info.param.name) == "empty"
                                      ? std::string("Empty")
                                      : std::string("SmallWindow");
                         });

TEST_F(RealEngineTest, OffersTheNewerUiAndEndsAfterStagingIt) {
  ExitRecorder exits;
  cs_->Engine().PublishClientRelease(controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(),
      {{kUiProgramFile, "new ui"}, {kEngineProgramFile, "new engine"}}, "2026.12.01-q2"));
  auto host = open();
  auto* update = host->find<QPushButton>("update");
  useServer(*host);
  ASSERT_TRUE(waitFor([&] { return update->isVisible(); }, 30000));
  EXPECT_EQ(s(update->text()), "Есть новая версия. Обновить?");
  screenshot(*host, "login-update-offer");
  EXPECT_GT(pixelsNear(QColor(0x25, 0x63, 0xEB)), 500);

  update->click();
  EXPECT_EQ(s(update->text()), "Обновление…");
  ASSERT_TRUE(waitFor([&] { return !exits.codes().isEmpty(); }, 60000));
  EXPECT_EQ(exits.codes(), QList<int>{0});
  fs::path stage = root_.path() / "ProgramData" / "QEL" / "ui-update";
  EXPECT_EQ(ReadFileLimited(stage / "ready", 100).value_or(""), "2026.12.01-q2");
}

// The support window with an address from another computer shows only its error.
TEST(SupportScreenE2E, ARemoteAddressShowsTheErrorView) {
  TestHost host({"--screen-viewer=http://192.168.10.5:51234/"});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  EXPECT_EQ(s(host.find<QLabel>("text")->text()),
            "Сеанс экрана открывается только с этого компьютера.");
  saveScreenshot(host, "support-error");
}

// The support window against the real local viewer: the frames a host stream sends appear in the
// window, and the screen page tells the viewer what to show.
TEST(SupportScreenE2E, ShowsTheLocalViewersFrames) {
  auto [ctx, cancel] = WithCancel(Context());
  auto started = screen::StartLocalViewer(ctx, {});
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<screen::LocalViewer> viewer = started->first;
  auto [hostEnd, viewEnd] = Pipe();
  std::thread stream([&, v = viewEnd] { (void)viewer->ServeStream(ctx, v); });

  // A remote screen of 320 × 200: red on the left, blue on the right.
  QImage remote(320, 200, QImage::Format_RGB32);
  remote.fill(QColor(220, 30, 30));
  for (int y = 0; y < 200; y++) {
    for (int x = 160; x < 320; x++) remote.setPixel(x, y, qRgb(30, 30, 220));
  }
  QByteArray jpg;
  QBuffer buf(&jpg);
  buf.open(QIODevice::WriteOnly);
  remote.save(&buf, "JPEG", 90);
  Bytes frame{0x01, 0x40, 0x00, 0xc8};
  frame.insert(frame.end(), jpg.begin(), jpg.end());
  ASSERT_FALSE(screen::WriteMsg(*hostEnd, screen::MsgHello, Bytes{0x01, 0x40, 0x00, 0xc8}));

  TestHost host({"--screen-viewer=" + QString::fromStdString(viewer->URL())});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  auto* page = host.find<ScreenPage>("ScreenPage");
  ASSERT_NE(page, nullptr);
  // The host keeps sending the picture, as a live screen does, until the page shows it.
  ASSERT_TRUE(waitFor(
      [&] {
        (void)screen::WriteMsg(*hostEnd, screen::MsgFrame, frame);
        return !page->picture().image().isNull();
      },
      10000));
  EXPECT_EQ(page->statusText(), "");
  QImage shot = saveScreenshot(host, "support-screen");
  const QPoint origin = page->mapTo(&host.window(), QPoint(0, 0));
  const QPoint mid(origin.x() + page->width() / 2, origin.y() + page->height() / 2);
  const QColor left = shot.pixelColor(mid.x() - page->width() / 8, mid.y());
  const QColor right = shot.pixelColor(mid.x() + page->width() / 8, mid.y());
  EXPECT_GT(left.red(), 180);
  EXPECT_LT(left.blue(), 80);
  EXPECT_GT(right.blue(), 180);
  EXPECT_LT(right.red(), 80);

  // A click on the picture goes to the host as mouse messages (press, then release).
  QTest::mouseClick(page->pictureArea(), Qt::LeftButton, {}, page->pictureArea()->rect().center());

  // The host got the page's window target, capabilities and the click through the viewer.
  bool target = false, caps = false;
  int mouse = 0;
  // The page's socket writes from this thread's event loop, so events run between the reads.
  for (int i = 0; i < 100 && !(target && caps && mouse >= 2); i++) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    (void)hostEnd->SetReadDeadline(RealClock().Now() + 200ms);
    auto m = screen::ReadMsg(*hostEnd);
    if (!m) continue;
    target |= m->type == 27 && m->payload == Bytes{'0'};
    caps |= m->type == 19;
    mouse += m->type == screen::MsgMouse;
  }
  EXPECT_TRUE(target);
  EXPECT_TRUE(caps);
  EXPECT_GE(mouse, 2);

  cancel();
  (void)hostEnd->Close();
  stream.join();
}

// Clipboard and files both ways on the whole road: a real console agent on an X display of its
// own, the real engine and the local control server; the page's clipboard sharing talks to the
// host through the engine's local viewer.
class ClipboardRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = platform::x11::Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().Message();
    agentX_ = std::move(*x);
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    deviceId_ = dev->id;
    auto agent = fixtures::StartConsoleAgent(QEL_AGENT2_EXE, root_, cs_->HTTPURL(), dev->token,
                                             agentX_->display());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(cs_->WaitAgentConnected(deviceId_, 15s)) << fixtures::ConsoleAgentLog(root_);
    engine_ = std::make_unique<EngineProcess>(QEL_CLIENT_ENGINE_EXE);
    ASSERT_TRUE(engine_->WaitUp());
    at_ = std::make_unique<EngineAt>(engine_->base());
    agentClipboard_ = platform::x11::NewClipboard(agentX_->display());
    // The runner's window: the operator's copied files are what was last placed.
    channel_.SetMethodHandler([this](const uichannel::MethodCall& c) {
      if (c.method == "clipboardFiles") return uichannel::MethodReply::Success(placed_);
      if (c.method == "setClipboardFiles") {
        placed_ = *c.args.Get<uichannel::ValueList>();
        return uichannel::MethodReply::Success();
      }
      return uichannel::MethodReply::NotImplemented();
    });
    setWindowChannel(&channel_);
  }
  void TearDown() override {
    setWindowChannel(nullptr);
    if (agentClipboard_) platform::x11::ShutdownClipboard(*agentClipboard_);
    if (::testing::Test::HasFailure()) {
      std::cerr << "agent.log:\n" << fixtures::ConsoleAgentLog(root_) << "\n";
    }
  }
  // Signs in and opens a screen session of the device; its viewer's websocket address.
  QString openSession() {
    std::optional<EngineReply> login, open;
    postJson(nullptr, "/v1/login",
             {{"server", QString::fromStdString(cs_->HTTPURL())},
              {"email", "op@example.org"},
              {"password", "secret1"}},
             [&](const EngineReply& r) { login = r; });
    EXPECT_TRUE(waitFor([&] { return login.has_value(); }, 30000));
    EXPECT_TRUE(login && !login->failed) << (login ? s(login->error) : "");
    postJson(nullptr, "/v1/screen",
             {{"device_id", QString::fromStdString(deviceId_)}, {"name", "PC-1"}},
             [&](const EngineReply& r) { open = r; });
    EXPECT_TRUE(waitFor([&] { return open.has_value(); }, 30000));
    if (!open || open->failed) {
      ADD_FAILURE() << (open ? s(open->error) : "no answer");
      return {};
    }
    return open->object.value("viewer_ws").toString();
  }
  QString agentText() {
    auto t = screen::GetClipboardUTF8(*agentClipboard_);
    return t ? QString::fromStdString(*t) : QString();
  }

  fixtures::TempRoot root_;
  std::unique_ptr<platform::x11::Xvfb> agentX_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::string deviceId_;
  std::unique_ptr<platform::Process> agent_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EngineAt> at_;
  std::shared_ptr<platform::Clipboard> agentClipboard_;
  uichannel::WindowChannel channel_;
  uichannel::ValueList placed_;
};

// The bytes of the file of that name somewhere under dir (empty when there is none).
QByteArray findFile(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename() == name) {
      QFile f(QString::fromStdString(it->path().string()));
      if (f.open(QIODevice::ReadOnly)) return f.readAll();
    }
  }
  return {};
}

QByteArray testBytes(int n, int seed) {
  QByteArray b(n, Qt::Uninitialized);
  for (int i = 0; i < n; i++) b[i] = char((i * 31 + seed) & 0xff);
  return b;
}

TEST_F(ClipboardRoadTest, FilesAndTextBothWays) {
  QTemporaryDir local;
  ASSERT_TRUE(local.isValid());
  const QByteArray oldTmp = qgetenv("TMPDIR");
  qputenv("TMPDIR", local.path().toUtf8());
  const QString url = openSession();
  ASSERT_FALSE(url.isEmpty());
  ScreenPageParams params;
  params.title = "PC-1";
  params.viewerUrl = url;
  ScreenPage page(std::move(params));
  page.resize(640, 400);
  page.show();
  ClipboardShare& clip = page.clipboard();
  // The host's policy arrives with the stream.
  ASSERT_TRUE(waitFor([&] { return !page.statusText().contains("Подключение"); }, 30000));

  // A dropped file goes to the remote desktop, byte for byte, over more than one chunk.
  const QByteArray up = testBytes(700000, 3);
  {
    QFile f(local.path() + "/отчёт.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(up);
  }
  clip.acceptDropped({local.path() + "/отчёт.bin"});
  ASSERT_TRUE(waitFor([&] { return clip.transferText().endsWith("на рабочем столе"); }, 60000))
      << s(clip.transferText());
  const std::string saved =
      s(clip.transferText().chopped(int(QString(" на рабочем столе").size())));
  EXPECT_EQ(findFile(root_.path(), saved), up) << saved;

  // A file copied on the remote computer comes into the user's own temporary folder and onto
  // the operator's clipboard.
  const QByteArray down = testBytes(400000, 9);
  const fs::path remoteFile = root_.path() / "remote-copy.dat";
  ASSERT_FALSE(WriteFileAtomic(remoteFile, std::string_view(down.constData(), down.size())));
  ASSERT_FALSE(screen::SetClipboardFiles(*agentClipboard_, {remoteFile.string()}));
  auto userTemp = platform::KnownFolderPath(platform::KnownFolder::kTemp);
  ASSERT_TRUE(userTemp) << userTemp.error().Message();
  const QString fetched =
      QString::fromStdString((*userTemp / "QEL-Clipboard" / "remote-copy.dat").string());
  ASSERT_TRUE(waitFor([&] { return !placed_.empty(); }, 60000)) << s(clip.transferText());
  ASSERT_EQ(placed_.size(), 1u);
  EXPECT_EQ(*placed_[0].Get<std::string>(), s(fetched));
  QFile got(fetched);
  ASSERT_TRUE(got.open(QIODevice::ReadOnly));
  EXPECT_EQ(got.readAll(), down);

  // Text copied on the remote computer reaches the operator's clipboard.
  ASSERT_FALSE(screen::SetClipboardUTF8(*agentClipboard_, "с удалённого ПК"));
  EXPECT_TRUE(
      waitFor([] { return QGuiApplication::clipboard()->text() == "с удалённого ПК"; }, 30000))
      << s(QGuiApplication::clipboard()->text());
  // The operator's text goes over when Ctrl+V is pressed on the picture (keys from the X
  // server of the operator's display).
  QGuiApplication::clipboard()->setText("с пульта оператора");
  placed_.clear();
  page.activateWindow();
  page.setFocus();
  ASSERT_TRUE(waitFor([&] { return page.hasFocus(); }, 5000));
  auto keys = platform::x11::NewInput("");
  for (auto [vk, up] : {std::pair{162, false}, {86, false}, {86, true}, {162, true}}) {
    platform::InputRecord r;
    r.type = platform::kInputKeyboard;
    r.vk = std::uint16_t(vk);
    r.flags = up ? platform::kKeyUp : 0;
    EXPECT_EQ(keys->SendInput({&r, 1}).got, 1u);
  }
  EXPECT_TRUE(waitFor([&] { return agentText() == "с пульта оператора"; }, 30000))
      << s(agentText());

  page.shutdown(true);
  if (oldTmp.isEmpty()) {
    qunsetenv("TMPDIR");
  } else {
    qputenv("TMPDIR", oldTmp);
  }
}

// The transfer strip with a remote offer waiting (sharing off), as the toolbar shows it.
TEST(ClipboardStripE2E, OfferWaitingScreenshot) {
  ClipboardShare::Hooks h;
  h.pollEvery = std::chrono::milliseconds(0);
  ClipboardShare clip(std::move(h));
  clip.toggleClipboard();
  clip.handleText(
      QJsonDocument::fromJson(
          R"({"type":"file_offer","gen":3,"files":[{"name":"Квартальный отчёт за третий квартал 2026 года.xlsx","size":120}]})")
          .object());
  QWidget bar;
  bar.setObjectName("stripBar");
  bar.resize(520, 40);
  bar.setStyleSheet("#stripBar { background: #202226; } QLabel, QPushButton { color: #e8e8e8; }");
  auto* row = new QHBoxLayout(&bar);
  row->addWidget(clip.fileStrip(&bar));
  row->addStretch(1);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  QTest::qWait(100);
  QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
  QDir().mkpath(dir);
  QImage shot = bar.grab().toImage();
  EXPECT_TRUE(shot.save(dir + "/clipboard-strip.png"));
  auto* label = bar.findChild<QLabel*>("transferText");
  ASSERT_NE(label, nullptr);
  EXPECT_LE(label->width(), 240);
  EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << s(label->text());
  EXPECT_NE(bar.findChild<QPushButton*>("offerSave"), nullptr);
}

// The library as the runner loads it: data/app.so resolves its entry and builds its pages.
TEST(AppLibrary, LoadsAndStartsAsTheRunnerCallsIt) {
  QLibrary lib(QString(QEL_TEST_BINARY_DIR) + "/dist/ui/data/app.so");
  ASSERT_TRUE(lib.load()) << s(lib.errorString());
  auto entry = reinterpret_cast<uichannel::AppEntry>(lib.resolve(uichannel::kAppEntrySymbol));
  ASSERT_NE(entry, nullptr);
  QWidget window;
  window.resize(800, 500);
  auto* content = new QWidget(&window);
  uichannel::AppHost host;
  host.content = content;
  const char* argv[] = {"--screen-viewer", "ftp://127.0.0.1/"};
  ASSERT_EQ(entry(&host, 2, argv), 0);
  auto* error = content->findChild<QLabel*>("text");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(s(error->text()), "Адрес сеанса не распознан.");
  EXPECT_NE(content->findChild<QWidget*>("SupportScreenError"), nullptr);
}

// The companion tab on the real engine, signed in: this PC's seat allows the tab, the setup
// check offers the install, the engine starts the published (signed) installer through the
// elevation prompt, and the watch's re-check reaches "ready" and the home page.
class CompanionE2E : public RealEngineTest {
 protected:
  void SetUp() override {
    // The engine runs as the standard user that the elevated start is asked for.
    qputenv("QEL_ELEVATED_START", "none");
    RealEngineTest::SetUp();
  }
  void TearDown() override { qunsetenv("QEL_ELEVATED_START"); }
  EngineReply call(const QByteArray& verb, const QString& path, const QJsonObject& body = {}) {
    std::optional<EngineReply> got;
    auto done = [&](const EngineReply& r) { got = r; };
    if (verb == "GET") {
      getJson(nullptr, path, done);
    } else {
      postJson(nullptr, path, body, done);
    }
    EXPECT_TRUE(waitFor([&] { return got.has_value(); }, 30000));
    return got.value_or(EngineReply::Fail("no answer"));
  }
};

TEST_F(CompanionE2E, TheTabOffersTheInstallStartsItElevatedAndReachesReady) {
  ASSERT_TRUE(cs_->CreateDevice({"dev-1", "agent-token", "THIS-PC"}));
  cs_->Companion().SetSeat("dev-1", "enabled", "Ромашка");
  fs::path agent = root_.path() / "Program Files" / "QELGateway";
  fs::create_directories(agent);
  ASSERT_FALSE(WriteFileAtomic(agent / "qel-agent.exe", std::string_view("agent")));
  fs::path state = root_.path() / "ProgramData" / "QELGateway";
  fs::create_directories(state);
  ASSERT_FALSE(WriteFileAtomic(
      state / "agent.json",
      std::string(R"({"server":")") + cs_->HTTPURL() + R"(","token":"agent-token"})"));
  fs::path companion = root_.path() / "Program Files" / "QEL.Dovrin";
  std::string installer = "#!/bin/sh\nd='" + companion.string() +
                          "'\nmkdir -p \"$d\" && printf engine > \"$d/dovrin-engine.exe\" && "
                          "printf '3.0\\n' > \"$d/dovrin-release.txt\"\n";
  cs_->Companion().Publish(controlserver::MakeCompanionRelease(
      controlserver::TestBuildCompanionKey(), installer, "3.0"));

  EngineReply login = call("POST", "/v1/login",
                           {{"server", QString::fromStdString(cs_->HTTPURL())},
                            {"email", "op@example.org"},
                            {"password", "secret1"},
                            {"org", "ORG7"}});
  ASSERT_FALSE(login.failed) << s(login.error);
  EngineReply seat = call("GET", "/v1/dovrin/seat");
  ASSERT_FALSE(seat.failed) << s(seat.error);
  EXPECT_TRUE(dovrinSeatAllowsTab(seat.object));

  // The watch ticks every 100 ms here instead of every 4 s.
  PeriodicTimer fast = [](std::chrono::milliseconds period, std::function<void()> tick) {
    EXPECT_EQ(period, std::chrono::milliseconds(4000));
    return qtPeriodicTimer()(100ms, std::move(tick));
  };
  DovrinTab tab(fast, nullptr);
  tab.resize(900, 560);
  tab.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
  auto* launch = tab.findChild<QPushButton*>("launch");
  ASSERT_TRUE(waitFor([&] { return launch->isVisible(); }, 30000));
  EXPECT_EQ(s(tab.action()), "install");
  EXPECT_EQ(s(tab.findChild<QLabel*>("heading")->text()), "Установить QEL.Dovrin");
  screenshot(tab, "dovrin-tab-offer");
  EXPECT_GT(pixelsNear(QColor(0x25, 0x63, 0xEB)), 500);  // the filled button

  launch->click();
  ASSERT_TRUE(waitFor([&] { return tab.findChild<QWidget*>("DovrinHomePage") != nullptr; }, 60000));
  EXPECT_EQ(s(tab.action()), "ready");
  EXPECT_FALSE(tab.watching());
  EXPECT_FALSE(tab.findChild<QWidget*>("sheet")->isVisible());
  screenshot(tab, "dovrin-tab-home");
  fs::path checked = root_.path() / "ProgramData" / "QEL" / "dovrin-setup" / "QEL.Dovrin-Setup.exe";
  EXPECT_EQ(
      ReadFileLimited(root_.path() / "Windows" / "Elevation" / "starts.log", 1 << 16).value_or(""),
      checked.string() + "\t\n");
  EXPECT_TRUE(fs::exists(companion / "dovrin-engine.exe"));
  EXPECT_TRUE(cs_->Faults().empty()) << cs_->Faults()[0];
}

// The application picker on the simulated Start menu of this PC.
TEST(CompanionPickerE2E, ListsTheStartMenusApplications) {
  fixtures::TempRoot root;
  for (auto [where, name, program] :
       {std::tuple{platform::KnownFolder::kCommonStartMenu, "Блокнот", R"(C:\Windows\notepad.exe)"},
        std::tuple{platform::KnownFolder::kCommonStartMenu, "Калькулятор",
                   R"(C:\Windows\System32\calc.exe)"},
        std::tuple{platform::KnownFolder::kStartMenu, "Браузер",
                   R"(C:\Program Files\Browser\browser.exe)"},
        std::tuple{platform::KnownFolder::kStartMenu, "Командная строка", "cmd.exe"}}) {
    fs::path dir = *platform::KnownFolderPath(where) / "Programs";
    fs::create_directories(dir);
    ASSERT_FALSE(platform::WriteShortcut(dir / (std::string(name) + ".lnk"), {.program = program}));
  }
  dovrin_shell::AppPickerDialog picker;
  picker.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
  ASSERT_TRUE(waitFor([&] { return !picker.loading(); }, 30000));
  ASSERT_EQ(picker.apps().size(), 3);
  EXPECT_EQ(s(picker.apps()[0].name), "Блокнот");
  saveScreenshot(picker, "dovrin-picker");
  picker.findChild<QLineEdit*>("search")->setText("calc");
  EXPECT_EQ(picker.shown().size(), 1);
  saveScreenshot(picker, "dovrin-picker-search");
}

// The whole road of a support viewer: the real runner in its screen-viewer mode, the real engine,
// the local control server and a console agent on a second X display. The remote display's
// colours appear in the viewer window, and a click on the picture moves the remote pointer to
// the matching place.
TEST(SupportViewerE2E, ShowsTheRemoteDisplayAndAClickMovesItsPointer) {
  auto remote = platform::x11::Xvfb::Start(640, 480);
  ASSERT_TRUE(remote) << remote.error().Message();
  auto paint = platform::x11::Painter::Connect((*remote)->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  const platform::x11::Rgb green{40, 200, 60}, magenta{200, 40, 180};
  (*paint)->FillRoot(green);
  (*paint)->Window(320, 0, 320, 480, magenta);
  (*paint)->Warp(600, 400);

  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  ASSERT_TRUE(dev);
  auto agent = fixtures::StartConsoleAgent(QEL_AGENT2_EXE, root, (*cs)->HTTPURL(), dev->token,
                                           (*remote)->display());
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s));

  EngineProcess engine(QEL_CLIENT_ENGINE_EXE);
  ASSERT_TRUE(engine.WaitUp());
  EngineAt at(engine.base());
  auto call = [&](const QString& path, const QJsonObject& body) {
    std::optional<EngineReply> reply;
    QObject context;
    postJson(&context, path, body, [&](const EngineReply& r) { reply = r; });
    EXPECT_TRUE(waitFor([&] { return reply.has_value(); }, 30000)) << s(path);
    return reply.value_or(EngineReply::Fail("no answer"));
  };
  EngineReply login = call("/v1/login", {{"server", QString::fromStdString((*cs)->HTTPURL())},
                                         {"email", "op@example.org"},
                                         {"password", "secret1"}});
  ASSERT_FALSE(login.failed) << s(login.error);
  EngineReply opened =
      call("/v1/screen", {{"device_id", QString::fromStdString(dev->id)}, {"name", "PC-1"}});
  ASSERT_FALSE(opened.failed) << s(opened.error);
  const QUrl viewerWs(opened.object.value("viewer_ws").toString());
  ASSERT_EQ(s(viewerWs.host()), "127.0.0.1");

  // The runner as the host's support view starts it, on this test's display, finding the engine.
  const QString enginePort =
      QUrl(engine.base()).port() > 0 ? QString::number(QUrl(engine.base()).port()) : QString();
  platform::ProcessOptions uo;
  uo.program = QEL_UI_EXE;
  uo.args = {"--screen-viewer=http://127.0.0.1:" + std::to_string(viewerWs.port()) + "/"};
  uo.env = {{"QEL_UI_ENGINE_PORT", enginePort.toStdString()}, {"QT_QPA_PLATFORM", "xcb"}};
  uo.end_with_owner = true;
  uo.std_out = platform::Stdio::Null();
  auto ui = platform::StartProcess(uo);
  ASSERT_TRUE(ui) << ui.error().Message();

  // The screen of this display, until the remote colours fill part of it.
  auto near = [](QColor c, platform::x11::Rgb w) {
    return std::abs(c.red() - w.r) < 40 && std::abs(c.green() - w.g) < 40 &&
           std::abs(c.blue() - w.b) < 40;
  };
  QImage shot;
  QRect picture;
  const bool shown = waitFor(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
            QImage::Format_RGB32);
        int greens = 0, magentas = 0;
        QRect box;
        for (int y = 0; y < shot.height(); y += 2) {
          for (int x = 0; x < shot.width(); x += 2) {
            const QColor c = shot.pixelColor(x, y);
            const bool g = near(c, green), m = near(c, magenta);
            greens += g;
            magentas += m;
            if (g || m) box |= QRect(x, y, 2, 2);
          }
        }
        picture = box;
        return greens > 2000 && magentas > 2000;
      },
      60000);
  const QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
  QDir().mkpath(dir);
  shot.save(dir + "/support-viewer-remote.png");
  ASSERT_TRUE(shown) << "the remote picture never appeared";
  // Green on the left, magenta on the right, as on the remote display.
  EXPECT_TRUE(
      near(shot.pixelColor(picture.left() + picture.width() / 4, picture.center().y()), green));
  EXPECT_TRUE(near(shot.pixelColor(picture.left() + picture.width() * 3 / 4, picture.center().y()),
                   magenta));

  // A click a quarter across and halfway down the picture lands at (160, 240) over there.
  auto local = platform::x11::Painter::Connect(qEnvironmentVariable("DISPLAY").toStdString());
  ASSERT_TRUE(local);
  const QPoint target(picture.left() + picture.width() / 4, picture.top() + picture.height() / 2);
  (*local)->Warp(target.x(), target.y());
  auto input = platform::x11::NewInput("");
  platform::InputRecord press;
  press.flags = platform::kMouseLeftDown;
  platform::InputRecord release;
  release.flags = platform::kMouseLeftUp;
  EXPECT_EQ(input->SendInput({&press, 1}).got, 1u);
  EXPECT_EQ(input->SendInput({&release, 1}).got, 1u);
  std::pair<int, int> seen;
  const bool moved = waitFor(
      [&] {
        seen = (*paint)->Pointer();
        return std::abs(seen.first - 160) <= 6 && std::abs(seen.second - 240) <= 6;
      },
      30000);
  EXPECT_TRUE(moved) << "remote pointer at " << seen.first << "," << seen.second << ", picture "
                     << picture.x() << "," << picture.y() << " " << picture.width() << "x"
                     << picture.height();

  (void)(*ui)->Kill();
  (void)(*ui)->WaitFor(10s);
  ::kill((*agent)->Pid(), SIGTERM);
  (void)(*agent)->WaitFor(10s);
  if (::testing::Test::HasFailure()) std::cerr << fixtures::ConsoleAgentLog(root) << "\n";
}

}  // namespace
}  // namespace qel::app

// Every test runs its window on an Xvfb of its own, so the screenshots are the X server's.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  auto xvfb = qel::platform::x11::Xvfb::Start(1280, 720, 24);
  if (!xvfb) {
    fprintf(stderr, "no Xvfb: %s\n", xvfb.error().Message().c_str());
    return 1;
  }
  qputenv("DISPLAY", QByteArray::fromStdString((*xvfb)->display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
