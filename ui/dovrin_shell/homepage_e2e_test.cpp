// The companion tab on the real engine, signed in at the local control server, with the companion
// installed as a signed program that runs the fake companion engine: the home page finds the
// engine silent, starts it elevated, shows the enrolment card, enrols this PC at the control
// server, binds the companion and shows its status; screenshots of both views.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_testutil.h"
#include "app/dovrin_tab.h"
#include "app/engineclient.h"
#include "base/fileutil.h"
#include "base/net.h"
#include "controlserver/companion.h"
#include "controlserver/server.h"
#include "dovrin_shell/homepage.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "platform/codesign.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/process.h"

namespace qel::dovrin_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testutil::s;
using app::testutil::waitFor;

class CompanionHomeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});

    // The companion installed: a program that runs the fake companion engine until the platform
    // root is gone, signed by the publisher the build trusts.
    fs::path exe = fs::path(*platform::Getenv("ProgramFiles")) / "QEL.Dovrin" / "dovrin-engine.exe";
    fs::create_directories(exe.parent_path());
    std::string script = "#!/bin/sh\nexec '" + std::string(QEL_FAKE_DOVRIN_EXE) + "' -appdata '" +
                         *platform::Getenv("APPDATA") + "' -org 'Ромашка' -watch '" +
                         root_.path().string() + "'\n";
    ASSERT_FALSE(WriteFileAtomic(exe, script, 0755));
    ASSERT_FALSE(
        WriteFileAtomic(fs::path(exe.string() + std::string(platform::DetachedSignatureSuffix())),
                        controlserver::TestBuildCompanionKey().Sign(script)));
    exe_ = exe;

    // The operator's engine, signed in.
    addr_ = "127.0.0.1:" + freePort();
    platform::ProcessOptions o;
    o.program = QEL_CLIENT_ENGINE_EXE;
    o.args = {"-listen", addr_};
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    engine_ = std::move(*p);
    ASSERT_TRUE(waitFor([&] { return bool(DialTCP(Context(), addr_, 200ms)); }, 20000));
    at_ = std::make_unique<app::testutil::EngineAt>(QString::fromStdString("http://" + addr_));
    std::optional<app::EngineReply> login;
    app::postJson(nullptr, "/v1/login",
                  {{"server", QString::fromStdString(cs_->HTTPURL())},
                   {"email", "op@example.org"},
                   {"password", "secret1"},
                   {"org", "ORG7"},
                   {"remember", false}},
                  [&](const app::EngineReply& r) { login = r; });
    ASSERT_TRUE(waitFor([&] { return login.has_value(); }, 30000));
    ASSERT_FALSE(login->failed) << s(login->error);
  }
  void TearDown() override {
    window_.reset();
    at_.reset();
    if (engine_ && !engine_->Exited()) {
      (void)engine_->Kill();
      (void)engine_->WaitFor(10s);
    }
  }
  static std::string freePort() {
    std::string port = fixtures::FreePort();
    EXPECT_FALSE(port.empty());
    return port;
  }
  void screenshot(const QString& name) {
    QTest::qWait(150);  // the last paint reaches the server
    QImage shot = window_->screen()->grabWindow(window_->winId()).toImage();
    QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + "/" + name + ".png"));
  }
  DovrinHomePage* home() { return window_->findChild<DovrinHomePage*>("DovrinHomePage"); }
  bool showing(const char* view) {
    DovrinHomePage* h = home();
    return h && h->isVisible() &&
           h->findChild<QStackedWidget*>()->currentWidget()->objectName() == view &&
           !h->state().busy() && !h->state().enrolling() && !h->state().autoBinding();
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  fs::path exe_;
  std::string addr_;
  std::unique_ptr<platform::Process> engine_;
  std::unique_ptr<app::testutil::EngineAt> at_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(CompanionHomeE2E, TheTabStartsTheCompanionEnrolsThisPcAndShowsItsStatus) {
  window_ = std::make_unique<QWidget>();
  window_->resize(1000, 720);
  auto* v = new QVBoxLayout(window_.get());
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(new app::DovrinTab(window_.get()));
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));

  // Ready (installed, nothing newer published): the home page; the companion engine is silent,
  // so it is started elevated, and it asks for a binding.
  ASSERT_TRUE(waitFor([&] { return showing("enrollCard"); }, 30000));
  std::string starts =
      ReadFileLimited(platform::PlatformRoot() / "Windows" / "Elevation" / "starts.log", 1 << 16)
          .value_or("");
  EXPECT_NE(starts.find(exe_.string()), std::string::npos) << starts;
  DovrinHomePage* page = home();
  page->findChild<QToolButton*>("gear")->click();
  QDialog* d = nullptr;
  ASSERT_TRUE(
      waitFor([&] { return (d = page->findChild<QDialog*>("gatewaySettings")) != nullptr; }));
  d->findChild<QLineEdit*>("input")->setText(QString::fromStdString(cs_->HTTPURL()));
  d->findChild<QPushButton*>("confirm")->click();
  page->findChild<QLineEdit*>("email")->setText("op@example.org");
  page->findChild<QLineEdit*>("password")->setText("secret1");
  page->findChild<QLineEdit*>("org")->setText("ORG7");
  page->findChild<QLineEdit*>("hostname")->setText("OPERATOR-PC");
  screenshot("dovrin_home_enroll");

  page->findChild<QPushButton*>("enroll")->click();
  ASSERT_TRUE(waitFor([&] { return showing("statusLayout"); }, 30000))
      << s(page->state().snacks().join(" | "));
  // Enrolled at the control server: the companion holds the new device's token.
  bool enrolled = false;
  for (const auto& dev : cs_->Devices()) {
    if (dev.name == "OPERATOR-PC") enrolled = true;
  }
  EXPECT_TRUE(enrolled);
  EXPECT_EQ(s(page->findChild<QLabel*>("stateValue")->text()), "Подключение работает");
  EXPECT_EQ(s(page->findChild<QLabel*>("orgValue")->text()), "Ромашка");
  EXPECT_EQ(s(page->findChild<QLabel*>("channelBadge")->text()), "VLESS");
  EXPECT_TRUE(page->state().snacks().contains("Компьютер привязан. Перезапускаю движок..."));
  // A site with its route switch on.
  page->findChild<QToolButton*>("addSite")->click();
  ASSERT_TRUE(waitFor([&] { return (d = page->findChild<QDialog*>("siteDialog")) != nullptr; }));
  d->findChild<QLineEdit*>("input")->setText("Example.RU");
  d->findChild<QPushButton*>("confirm")->click();
  QWidget* site = nullptr;
  ASSERT_TRUE(
      waitFor([&] { return (site = page->findChild<QWidget*>("site:example.ru")) != nullptr; }));
  site->findChild<QCheckBox*>("mole")->click();
  ASSERT_TRUE(waitFor([&] {
    auto* s = page->findChild<QWidget*>("site:example.ru");
    return s && s->findChild<QCheckBox*>("mole")->isChecked() && showing("statusLayout");
  }));
  screenshot("dovrin_home_status");
}

}  // namespace
}  // namespace qel::dovrin_shell
