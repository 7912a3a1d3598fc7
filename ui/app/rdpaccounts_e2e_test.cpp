// The RDP sign-in dialogs against the real engine program and the local control server, shown on
// the Xvfb: the first saved login with the vault's recovery code, the list, and the choice.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/engineclient.h"
#include "app/overlaydialog.h"
#include "app/rdpaccounts.h"
#include "app/theme.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"

namespace qel::app {
namespace {

using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::s;
using testutil::saveScreenshot;
using testutil::waitFor;

class RdpAccountsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
    ASSERT_TRUE(cs_->CreateDevice({"dev-1", "agent-token", "BUH-PC"}));
    engine_ = std::make_unique<EngineProcess>(QEL_CLIENT_ENGINE_EXE);
    ASSERT_TRUE(engine_->WaitUp());
    at_ = std::make_unique<EngineAt>(engine_->base());
    std::optional<EngineReply> login;
    postJson(nullptr, "/v1/login",
             QJsonObject{{"server", QString::fromStdString(cs_->HTTPURL())},
                         {"email", "op@example.org"},
                         {"password", "secret1"},
                         {"org", "ORG7"}},
             [&](const EngineReply& r) { login = r; });
    ASSERT_TRUE(waitFor([&] { return login.has_value(); }, 30000));
    ASSERT_FALSE(login->failed) << s(login->error);
    window_.resize(960, 640);
    applyTheme(&window_);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  OverlayDialog* shown(const char* name, int ms = 30000) {
    OverlayDialog* d = nullptr;
    waitFor(
        [&] {
          d = window_.findChild<OverlayDialog*>(name);
          return d && d->isVisible() && !d->property("busy").toBool();
        },
        ms);
    return d;
  }
  void addLogin(const QString& user, const QString& password) {
    OverlayDialog* d = shown("rdpAccounts");
    ASSERT_NE(d, nullptr);
    d->findChild<QPushButton*>("add")->click();
    OverlayDialog* e = shown("rdpAccountEdit");
    ASSERT_NE(e, nullptr);
    e->findChild<QLineEdit*>("username")->setText(user);
    e->findChild<QLineEdit*>("password")->setText(password);
    e->findChild<QPushButton*>("save")->click();
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EngineAt> at_;
  QWidget window_;
  QList<RdpSignIn> results_;
};

TEST_F(RdpAccountsE2E, FirstLoginShowsTheCodeThenTheListGivesTheChoice) {
  chooseRdpAccount(&window_, "dev-1", "BUH-PC", [&](const RdpSignIn& r) { results_.append(r); });
  OverlayDialog* d = shown("rdpAccounts");
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->findChild<QLabel*>("empty"), nullptr);
  saveScreenshot(window_, "rdp-accounts-empty");

  addLogin("  BUH\\admin ", "Pa ss");
  OverlayDialog* c = shown("rdpRecoveryCode");
  ASSERT_NE(c, nullptr);
  const QString code = c->findChild<QLabel*>("code")->text();
  EXPECT_TRUE(
      QRegularExpression("^([A-HJ-NP-Z2-9]{4}-){4}[A-HJ-NP-Z2-9]{4}$").match(code).hasMatch())
      << s(code);
  c->findChild<QCheckBox*>("written")->click();
  saveScreenshot(window_, "rdp-recovery-code");
  c->findChild<QPushButton*>("done")->click();
  ASSERT_TRUE(
      waitFor([&] { return d->findChildren<QAbstractButton*>("account").size() == 1; }, 30000));
  EXPECT_EQ(s(d->findChild<QLabel*>("username")->toolTip()), "BUH\\admin");

  // The second login brings no code; the same name again is refused in red.
  addLogin("operator", "x");
  ASSERT_TRUE(
      waitFor([&] { return d->findChildren<QAbstractButton*>("account").size() == 2; }, 30000));
  EXPECT_EQ(window_.findChild<OverlayDialog*>("rdpRecoveryCode"), nullptr);
  addLogin("buh\\ADMIN", "y");
  ASSERT_TRUE(waitFor([&] { return d->findChild<QLabel*>("error") != nullptr; }, 30000));
  EXPECT_EQ(s(d->findChild<QLabel*>("error")->text()), "такой пользователь уже сохранён");
  d = shown("rdpAccounts");
  saveScreenshot(window_, "rdp-accounts");

  const QString id =
      d->findChildren<QAbstractButton*>("account")[0]->property("account_id").toString();
  EXPECT_TRUE(id.startsWith("cred-")) << s(id);
  d->findChild<QCheckBox*>("console")->click();
  d->findChildren<QAbstractButton*>("account")[0]->click();
  ASSERT_EQ(results_.size(), 1);
  EXPECT_EQ(results_[0].choice, (RdpOpenChoice{id, true}));
}

}  // namespace
}  // namespace qel::app
