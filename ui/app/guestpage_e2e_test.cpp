// The guest page against the real engine program: sharing this PC starts the real one-shot host
// beside the engine, whose code and password the page shows; closing the access ends it on the
// control server.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>

#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/guestpage.h"
#include "app/oneshot.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::s;
using testutil::saveScreenshot;
using testutil::TestHost;
using testutil::waitFor;

TEST(GuestPageE2E, SharesThisPCThroughTheOneshotHostBesideTheEngine) {
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  // The engine and the one-shot program side by side, as they are installed.
  fs::path bin = root.path() / "Program Files" / "QEL" / "client";
  fs::create_directories(bin);
  for (auto [from, to] : {std::pair{QEL_CLIENT_ENGINE_EXE, "qel-client-engine.exe"},
                          std::pair{QEL_AGENT2_EXE, "qel-oneshot.exe"}}) {
    std::error_code ec;
    fs::create_hard_link(from, bin / to, ec);
    if (ec) fs::copy_file(from, bin / to, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EngineProcess engine(bin / "qel-client-engine.exe");
  ASSERT_TRUE(engine.WaitUp());
  EngineAt at(engine.base());

  TestHost host({});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  ASSERT_TRUE(waitFor(
      [&] { return host.find<QWidget>("LoginPage")->property("update_state").isValid(); }, 30000));
  // The sign-in page's server is the control server's; "Гость" passes it on.
  host.find<QToolButton>("settings")->click();
  auto* settings = host.find<QDialog>("serverSettings");
  ASSERT_NE(settings, nullptr);
  settings->findChild<QLineEdit*>("server")->setText(QString::fromStdString((*cs)->HTTPURL()));
  settings->findChild<QPushButton*>("done")->click();
  host.find<QPushButton>("guest")->click();
  auto* page = host.find<GuestPage>("GuestPage");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(waitFor([&] { return page->isVisible(); }));
  saveScreenshot(host, "guest-page");

  page->findChild<QPushButton*>("share")->click();
  ASSERT_TRUE(waitFor([&] { return !page->shareBusy(); }, 60000));
  auto* error = page->findChild<QLabel*>("shareError");
  ASSERT_TRUE(page->sharing()) << s(error->text());
  const QString code = oneshotDigits(page->findChild<QLabel*>("sharedCode")->text());
  const QString password = oneshotDigits(page->findChild<QLabel*>("sharedPassword")->text());
  auto access = (*cs)->OneshotByCode(code.toStdString());
  ASSERT_TRUE(access) << s(code);
  EXPECT_EQ(access->password, password.toStdString());
  EXPECT_FALSE(access->closed);
  EXPECT_EQ(page->findChild<QLabel*>("sharedCode")->text(), groupedCode(code));
  saveScreenshot(host, "guest-sharing");

  // Closing the access ends the one-shot host, which closes its access on the server.
  page->findChild<QPushButton*>("hide")->click();
  ASSERT_TRUE(waitFor([&] { return !page->shareBusy(); }, 30000));
  EXPECT_FALSE(page->sharing());
  EXPECT_TRUE((*cs)->OneshotByCode(code.toStdString())->closed);
  EXPECT_TRUE(page->findChild<QPushButton*>("share")->isVisible());
}

}  // namespace
}  // namespace qel::app
