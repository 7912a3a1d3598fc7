// The UI against the real engine program and the local control server, shown on a private Xvfb:
// sign-in, a refused password, the remembered login and the UI update offer, with screenshots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <thread>

#include "app/app_testutil.h"
#include "app/dovrin_tab.h"
#include "app/engineclient.h"
#include "app/screenpage.h"
#include "base/fileutil.h"
#include "base/net.h"
#include "base/pipe.h"
#include "controlserver/companion.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "dovrin_shell/installed_apps.h"
#include "fixtures/environment.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "screen/viewer/localviewer.h"
#include "uichannel/entry.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineAt;
using testutil::ExitRecorder;
using testutil::s;
using testutil::TestHost;
using testutil::waitFor;

std::string freePort() {
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  std::string port = SplitHostPort((*ln)->Address().address)->second;
  (*ln)->Close();
  return port;
}

// The window as the X server shows it, saved as build/<preset>/ui/screenshots/<name>.png.
QImage saveScreenshot(QWidget& window, const QString& name) {
  QTest::qWait(100);  // the last paint reaches the server
  QImage shot = window.screen()->grabWindow(window.winId()).toImage();
  QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
  QDir().mkpath(dir);
  EXPECT_TRUE(shot.save(dir + "/" + name + ".png")) << s(name);
  return shot.convertToFormat(QImage::Format_RGB32);
}
QImage saveScreenshot(TestHost& host, const QString& name) {
  return saveScreenshot(host.window(), name);
}

// The engine program, started as the runner starts it, from the folder it is installed in.
class EngineProcess {
 public:
  explicit EngineProcess(const fs::path& exe) : addr_("127.0.0.1:" + freePort()) {
    platform::ProcessOptions o;
    o.program = exe.string();
    o.args = {"-listen", addr_};
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) p_ = std::move(*p);
  }
  ~EngineProcess() {
    if (p_ && !p_->Exited()) {
      (void)p_->Kill();
      (void)p_->WaitFor(10s);
    }
  }
  QString base() const { return QString::fromStdString("http://" + addr_); }
  // Waits until the API answers (any reply) or the program ends.
  bool WaitUp() {
    for (int i = 0; i < 500; i++) {
      if (DialTCP(Context(), addr_, 200ms)) return true;
      if (!p_ || p_->Exited()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string addr_;
  std::unique_ptr<platform::Process> p_;
};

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
    fs::copy_file(QEL_CLIENT_ENGINE_EXE, dir_ / "qel-client-engine.exe");
    ASSERT_FALSE(WriteFileAtomic(dir_ / "qel_ui.exe", std::string_view("old ui")));
    ASSERT_FALSE(
        WriteFileAtomic(dir_ / "release-version.txt", std::string_view("2026.11.01-q1\n")));
    engine_ = std::make_unique<EngineProcess>(dir_ / "qel-client-engine.exe");
    ASSERT_TRUE(engine_->WaitUp());
    at_ = std::make_unique<EngineAt>(engine_->base());
  }

  // Opens the app and waits until the remembered login is in and the first probe is over (what
  // the test types later must not race the saved answer).
  std::unique_ptr<TestHost> open() {
    auto host = std::make_unique<TestHost>(QStringList{});
    EXPECT_EQ(host->result(), 0);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host->window()));
    QWidget* page = host->find<QWidget>("LoginPage");
    EXPECT_TRUE(waitFor([&] { return page->property("update_state").isValid(); }, 30000));
    return host;
  }
  // Points the page at the control server through the connection-settings dialog.
  void useServer(TestHost& host) {
    host.find<QToolButton>("settings")->click();
    auto* d = host.find<QDialog>("serverSettings");
    ASSERT_NE(d, nullptr);
    d->findChild<QLineEdit*>("server")->setText(QString::fromStdString(cs_->HTTPURL()));
    d->findChild<QPushButton*>("done")->click();
  }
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
  int reddish() const {
    return pixels([](QColor p) { return p.red() > p.green() + 80 && p.red() > p.blue() + 80; });
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  fs::path dir_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EngineAt> at_;
  QImage shot_;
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
  EXPECT_EQ(s(error->text()), "invalid credentials");
  screenshot(*host, "login-refused");
  EXPECT_GT(pixelsNear(QColor(0x25, 0x63, 0xEB)), 500);  // the filled sign-in button
  EXPECT_GT(reddish(), 20);                              // the error line

  host->find<QLineEdit>("password")->setText("secret1");
  QTest::keyClick(host->find<QLineEdit>("password"), Qt::Key_Return);
  ASSERT_TRUE(
      waitFor([&] { return host->find<QWidget>("SignedInPlaceholderPage") != nullptr; }, 30000));
  EXPECT_TRUE(host->find<QLabel>("note")->text().contains("Ромашка"));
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
  EXPECT_EQ(again->find<QWidget>("SignedInPlaceholderPage"), nullptr);
  screenshot(*again, "login-remembered");
}

TEST_F(RealEngineTest, OffersTheNewerUiAndEndsAfterStagingIt) {
  ExitRecorder exits;
  cs_->Engine().PublishClientRelease(controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(),
      {{"qel_ui.exe", "new ui"}, {"qel-client-engine.exe", "new engine"}}, "2026.12.01-q2"));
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
  QTest::mouseClick(page, Qt::LeftButton, {}, page->rect().center());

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
  hostEnd->Close();
  stream.join();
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
