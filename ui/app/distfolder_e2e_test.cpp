// The program folder as the build makes it (dist/ui): its engine runs from there with nothing
// placed beside it, finds the one-shot host and its own release version there, and the UI on the
// Xvfb display drives it against the local control server.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/engineclient.h"
#include "app/guestpage.h"
#include "app/invitepage.h"
#include "app/navigator.h"
#include "app/oneshot.h"
#include "app/screenpage.h"
#include "app/workbench.h"
#include "base/fileutil.h"
#include "clientupdate/release.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/consoleagent.h"
#include "fixtures/echo.h"
#include "fixtures/environment.h"
#include "platform/programfiles.h"
#include "platform/x11/xvfb_testutil.h"
#include "product/build.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::s;
using testutil::saveScreenshot;
using testutil::TestHost;
using testutil::waitFor;

fs::path distDir() {
  return QEL_DIST_UI_DIR;
}

// The release after this build's own: the same date, the next counter.
std::string nextRelease() {
  auto r = clientupdate::parseRelease(product::ReleaseVersion());
  EXPECT_TRUE(r);
  return r ? r->date + "-q" + std::to_string(r->counter + 1) : "";
}

class DistFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_ = testutil::operatorServer();
    ASSERT_TRUE(cs_);
    engine_ = std::make_unique<EngineProcess>(distDir() /
                                              platform::ProgramFile(platform::kEngineProgram));
    ASSERT_TRUE(engine_->WaitUp());
    at_ = std::make_unique<EngineAt>(engine_->base());
  }
  std::unique_ptr<TestHost> open() { return testutil::openSignIn(); }
  void useServer(TestHost& host) { testutil::useServer(host, cs_->HTTPURL()); }
  // Whether the server answered path with status (waiting up to 20 s while the UI runs); the
  // request log when not.
  testing::AssertionResult answered(const std::string& path, int status) {
    auto seen = [&] {
      for (const auto& r : cs_->Requests()) {
        if (r.path == path && r.status == status) return true;
      }
      return false;
    };
    if (waitFor(seen, 20000)) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    for (const auto& r : cs_->Requests())
      failure << r.method << " " << r.path << " " << r.status << "\n";
    return failure;
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EngineAt> at_;
};

TEST(DistFolder, HoldsEveryProgramUnderTheNameItIsLookedFor) {
  for (std::string_view name :
       {platform::kRunnerProgram, platform::kEngineProgram, platform::kOneshotProgram}) {
    fs::path p = distDir() / platform::ProgramFile(name);
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(p, ec)) << p;
    EXPECT_NE(fs::status(p, ec).permissions() & fs::perms::owner_exec, fs::perms::none) << p;
  }
  EXPECT_TRUE(fs::is_regular_file(distDir() / "data" / "app.so"));
  EXPECT_EQ(ReadFileLimited(distDir() / "release-version.txt", 100).value_or(""),
            std::string(product::ReleaseVersion()) + "\n");
  // An installed client: its install list names exactly the folder's files.
  std::set<std::string> listed, present;
  std::istringstream list(ReadFileLimited(distDir() / ".qel-installed", 4096).value_or(""));
  for (std::string line; std::getline(list, line);) listed.insert(line);
  for (const auto& e : fs::recursive_directory_iterator(distDir())) {
    if (e.is_regular_file()) present.insert(fs::relative(e.path(), distDir()).generic_string());
  }
  EXPECT_EQ(listed, present);
}

// "Разрешить подключение" starts the one-shot host beside the engine; the code it shows lets a
// guest in ("Подключиться" on the same page), and closing the access ends it on the server.
TEST_F(DistFolderTest, TheGuestShareOpensACodeThatTheServerTakes) {
  auto host = open();
  useServer(*host);
  host->find<QPushButton>("guest")->click();
  auto* page = host->find<GuestPage>("GuestPage");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(waitFor([&] { return page->isVisible(); }));
  page->findChild<QPushButton*>("share")->click();
  ASSERT_TRUE(waitFor([&] { return !page->shareBusy(); }, 60000));
  ASSERT_TRUE(page->sharing()) << s(page->findChild<QLabel*>("shareError")->text());
  const QString code = oneshotDigits(page->findChild<QLabel*>("sharedCode")->text());
  const QString password = oneshotDigits(page->findChild<QLabel*>("sharedPassword")->text());
  auto access = cs_->OneshotByCode(code.toStdString());
  ASSERT_TRUE(access) << s(code);
  EXPECT_EQ(access->password, password.toStdString());

  page->findChild<QLineEdit*>("code")->setText(groupedCode(code));
  page->findChild<QLineEdit*>("password")->setText(password);
  saveScreenshot(*host, "dist-guest-sharing");
  page->findChild<QPushButton*>("connect")->click();
  EXPECT_TRUE(answered("/api/guest/code", 200));
  ASSERT_TRUE(waitFor([&] { return host->find<QWidget>("GuestSessionPage") != nullptr; }, 30000))
      << s(page->findChild<QLabel*>("error")->text());
  auto* session = host->find<QWidget>("GuestSessionPage");
  EXPECT_TRUE(waitFor([&] { return session->isVisible(); }, 10000));
  // The session shows the one-shot host's screen: this very display, so a picture of itself.
  auto* screen = session->findChild<ScreenPage*>();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(waitFor([&] { return screen->statusText() != "Ждём кадр"; }, 30000))
      << s(screen->statusText());
  QTest::qWait(500);
  saveScreenshot(*host, "dist-guest-session");
  Navigator::of(session)->close(session);

  ASSERT_TRUE(waitFor([&] { return page->isVisible(); }, 10000));
  page->findChild<QPushButton*>("hide")->click();
  ASSERT_TRUE(waitFor([&] { return cs_->OneshotByCode(access->code)->closed; }, 30000));
}

// "Пригласить" opens the invitation through the one-shot host beside the engine; the operator's
// "По коду" (the engine's claim of the code) opens that PC.
TEST_F(DistFolderTest, TheInviteCodeIsClaimedByCode) {
  TestHost host({});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  ASSERT_TRUE(testutil::signInOperator(*cs_));
  QPointer<InvitePage> page = new InvitePage({}, {});
  Navigator::of(host.find<QWidget>("LoginPage"))->push(page);
  ASSERT_TRUE(waitFor([&] { return !page->busy(); }, 60000));
  ASSERT_FALSE(page->error().has_value()) << s(*page->error());
  saveScreenshot(host, "dist-invite-page");

  std::optional<EngineReply> claimed;
  postJson(nullptr, "/v1/oneshot",
           QJsonObject{{"code", page->code()}, {"password", page->password()}},
           [&](const EngineReply& r) { claimed = r; });
  ASSERT_TRUE(waitFor([&] { return claimed.has_value(); }, 30000));
  ASSERT_FALSE(claimed->failed) << s(claimed->error);
  EXPECT_EQ(claimed->object.value("device_id").toString(), page->deviceId());
  EXPECT_TRUE(answered("/api/oneshot/claim", 200));

  // Once the tab is closed, the code is gone and so is the one-shot device from the list.
  const std::string code = page->code().toStdString();
  const std::string device = page->deviceId().toStdString();
  Navigator::of(page)->close(page);
  ASSERT_TRUE(waitFor([&] { return cs_->OneshotByCode(code)->closed; }, 30000));
  std::optional<EngineReply> list;
  getJson(nullptr, "/v1/devices", [&](const EngineReply& r) { list = r; });
  ASSERT_TRUE(waitFor([&] { return list.has_value(); }, 30000));
  ASSERT_FALSE(list->failed) << s(list->error);
  for (const auto& d : list->object.value("devices").toArray()) {
    EXPECT_NE(d.toObject().value("id").toString().toStdString(), device);
  }
}

// The sign-in page offers the UI update when the server publishes a newer signed package than
// the release the folder records.
TEST_F(DistFolderTest, OffersTheUiUpdateForANewerSignedPackage) {
  const std::string next = nextRelease();
  cs_->Engine().PublishClientRelease(controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(),
      {{platform::ProgramFile(platform::kRunnerProgram), "new ui"},
       {platform::ProgramFile(platform::kEngineProgram), "new engine"}},
      next));
  auto host = open();
  auto* update = host->find<QPushButton>("update");
  EXPECT_FALSE(update->isVisible());
  useServer(*host);
  ASSERT_TRUE(waitFor([&] { return update->isVisible(); }, 30000));
  EXPECT_EQ(s(update->text()), "Есть новая версия. Обновить?");
  EXPECT_EQ(s(host->find<QLabel>("version")->text()),
            "Версия " + std::string(product::ReleaseVersion()));
  saveScreenshot(*host, "dist-login-update-offer");
}

// A device running this tree's agent reports this build's release, so the workbench offers its
// express view ("Окно"); its Remote Desktop port answers, so the agent reports RDP ready and
// "RDP" is offered too.
class DistExpressTest : public DistFolderTest {
 protected:
  void SetUp() override {
    DistFolderTest::SetUp();
    if (HasFatalFailure()) return;
    auto x = platform::x11::Xvfb::Start(640, 480, 24);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    auto echo = fixtures::EchoServer::Start();
    ASSERT_TRUE(echo);
    rdp_ = std::move(*echo);
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    dev_ = *dev;
    ASSERT_TRUE(agent_.Start(QEL_AGENT2_EXE, *cs_, dev_, x_->display(),
                             {"-rdp-port", SplitHostPort(rdp_->Address())->second}));
  }

  std::unique_ptr<platform::x11::Xvfb> x_;
  std::unique_ptr<fixtures::EchoServer> rdp_;
  controlserver::Device dev_;
  testutil::ConsoleAgentRun agent_{root_};
};

TEST_F(DistExpressTest, TheProjectsOwnAgentGetsTheExpressView) {
  ASSERT_TRUE(waitFor([&] { return cs_->LastAgentStatus(dev_.id).is_object(); }, 30000));
  nlohmann::json status = cs_->LastAgentStatus(dev_.id);
  EXPECT_EQ(status.value("agent_version", ""), product::ReleaseVersion());
  EXPECT_EQ(status.value("rdp_ready", false), true);

  auto host = open();
  WorkbenchPage* page = testutil::signInWorkbench(*host, cs_->HTTPURL());
  ASSERT_NE(page, nullptr);
  const QString id = QString::fromStdString(dev_.id);
  QWidget* tile = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        tile = page->findChild<QWidget*>("tile-" + id);
        auto* window = tile ? tile->findChild<QPushButton*>("window") : nullptr;
        return window && window->isVisible() && window->isEnabled();
      },
      30000));
  EXPECT_EQ(s(tile->findChild<QPushButton*>("window")->text()), "Окно");
  EXPECT_TRUE(tile->findChild<QPushButton*>("rdp")->isEnabled());
  QTest::qWait(300);
  saveScreenshot(*host, "dist-express-offered");
}

}  // namespace
}  // namespace qel::app
