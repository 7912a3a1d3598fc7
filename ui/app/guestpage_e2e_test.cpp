// The guest page and the invite page against the real engine program: sharing this PC, or
// inviting help to it, starts the real one-shot host beside the engine, whose code and password
// the page shows; closing the access (or the page) ends it on the control server.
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
#include "app/engineclient.h"
#include "app/guestpage.h"
#include "app/invitepage.h"
#include "app/navigator.h"
#include "app/oneshot.h"
#include "app/screenpage.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"

#include "platform/programfiles.h"

namespace {
// The programs' file names on this platform.
const std::string kEngineProgramFile = qel::platform::ProgramFile(qel::platform::kEngineProgram);
const std::string kOneshotProgramFile = qel::platform::ProgramFile(qel::platform::kOneshotProgram);
}  // namespace

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::s;
using testutil::saveScreenshot;
using testutil::TestHost;
using testutil::waitFor;

// The engine installed with the one-shot program beside it, as the product ships them, and a
// control server with one operator account.
class OneshotEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_ = testutil::operatorServer();
    ASSERT_TRUE(cs_);
    fs::path bin = root_.path() / "Program Files" / "QEL" / "client";
    fs::create_directories(bin);
    for (auto [from, to] : {std::pair{QEL_CLIENT_ENGINE_EXE, kEngineProgramFile},
                            std::pair{QEL_AGENT2_EXE, kOneshotProgramFile}}) {
      std::error_code ec;
      fs::create_hard_link(from, bin / to, ec);
      if (ec) fs::copy_file(from, bin / to, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    engine_ = std::make_unique<EngineProcess>(bin / kEngineProgramFile);
    ASSERT_TRUE(engine_->WaitUp());
    at_ = std::make_unique<EngineAt>(engine_->base());
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EngineAt> at_;
};

TEST_F(OneshotEngineTest, TheGuestPageSharesThisPC) {
  TestHost host({});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  ASSERT_TRUE(waitFor(
      [&] { return host.find<QWidget>("LoginPage")->property("update_state").isValid(); }, 30000));
  // The sign-in page's server is the control server's; "Гость" passes it on.
  testutil::useServer(host, cs_->HTTPURL());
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
  auto access = cs_->OneshotByCode(code.toStdString());
  ASSERT_TRUE(access) << s(code);
  EXPECT_EQ(access->password, password.toStdString());
  EXPECT_FALSE(access->closed);
  EXPECT_EQ(page->findChild<QLabel*>("sharedCode")->text(), groupedCode(code));
  saveScreenshot(host, "guest-sharing");

  // Closing the access ends the one-shot host, which closes its access on the server.
  page->findChild<QPushButton*>("hide")->click();
  ASSERT_TRUE(waitFor([&] { return !page->shareBusy(); }, 30000));
  EXPECT_FALSE(page->sharing());
  EXPECT_TRUE(cs_->OneshotByCode(code.toStdString())->closed);
  EXPECT_TRUE(page->findChild<QPushButton*>("share")->isVisible());
}

// A guest sees this PC's own shared screen; when the access is closed on purpose, the guest's
// page says the session was ended, never that the remote PC did not answer.
TEST_F(OneshotEngineTest, AGuestWhoseAccessIsClosedIsToldTheSessionEnded) {
  TestHost host({});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  ASSERT_TRUE(waitFor(
      [&] { return host.find<QWidget>("LoginPage")->property("update_state").isValid(); }, 30000));
  testutil::useServer(host, cs_->HTTPURL());
  host.find<QPushButton>("guest")->click();
  QPointer<GuestPage> page = host.find<GuestPage>("GuestPage");
  ASSERT_NE(page, nullptr);
  page->findChild<QPushButton*>("share")->click();
  ASSERT_TRUE(waitFor([&] { return !page->shareBusy(); }, 60000));
  ASSERT_TRUE(page->sharing()) << s(page->findChild<QLabel*>("shareError")->text());
  const QString code = oneshotDigits(page->findChild<QLabel*>("sharedCode")->text());
  const QString password = oneshotDigits(page->findChild<QLabel*>("sharedPassword")->text());

  page->findChild<QLineEdit*>("code")->setText(code);
  page->findChild<QLineEdit*>("password")->setText(password);
  QTest::keyClick(page->findChild<QLineEdit*>("password"), Qt::Key_Return);
  GuestSessionPage* session = nullptr;
  ASSERT_TRUE(waitFor(
      [&] { return (session = host.find<GuestSessionPage>("GuestSessionPage")) != nullptr; },
      60000));
  ASSERT_NE(session->screen(), nullptr);
  ASSERT_TRUE(waitFor([&] { return session->screen()->helloWidth() > 0; }, 60000));

  page->findChild<QPushButton*>("hide")->click();  // the helped person closes the access
  const auto& notice = session->screen()->notice();
  ASSERT_TRUE(waitFor([&] { return notice && notice->fatal; }, 60000))
      << (notice ? s(notice->title + " / " + notice->detail) : std::string("no notice"));
  EXPECT_EQ(s(notice->title), "Сеанс завершён");
  EXPECT_EQ(s(notice->detail), "Ваш сеанс был отключен");
  QTest::qWait(500);  // the viewer's socket goes after the end: the reason stays
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(s(notice->detail), "Ваш сеанс был отключен");
  saveScreenshot(host, "guest-access-closed");
}

TEST_F(OneshotEngineTest, TheInvitePageShowsTheInvitationOfThisPC) {
  TestHost host({});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  ASSERT_TRUE(testutil::signInOperator(*cs_));
  // The workbench's list as the invite tab gets it.
  std::vector<DeviceRecord> devices = {
      {.id = "d1",
       .name = "Бухгалтерия",
       .label = "Анна, 2 этаж",
       .status = "online",
       .orgName = "Ромашка"},
      {.id = "d2", .name = "Склад", .status = "offline", .orgName = "Ромашка"},
      {.id = "d3", .name = "Приёмная", .status = "online", .orgName = "Ромашка"}};
  QPointer<InvitePage> page = new InvitePage(devices, {});
  Navigator::of(host.find<QWidget>("LoginPage"))->push(page);
  ASSERT_TRUE(waitFor([&] { return !page->busy(); }, 60000));
  ASSERT_FALSE(page->error().has_value()) << s(*page->error());
  auto access = cs_->OneshotByCode(page->code().toStdString());
  ASSERT_TRUE(access) << s(page->code());
  EXPECT_EQ(access->password, page->password().toStdString());
  EXPECT_EQ(page->hostDeviceId(), page->deviceId());  // no agent here: the one-shot host
  EXPECT_EQ(s(page->findChild<QLabel*>("note")->text()),
            "Агент на этом компьютере не установлен. Приглашение без кода подключает к разовому "
            "сеансу и закончится вместе с этой вкладкой.");
  EXPECT_TRUE(page->sideBySide());
  saveScreenshot(host, "invite-page");

  // Closing the tab's page ends the invitation and its one-shot host.
  Navigator::of(page)->close(page);
  ASSERT_TRUE(waitFor([&] { return cs_->OneshotByCode(access->code)->closed; }, 30000));
}

}  // namespace
}  // namespace qel::app
