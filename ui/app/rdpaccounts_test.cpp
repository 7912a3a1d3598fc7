#include "app/rdpaccounts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/app_testutil.h"
#include "app/engineclient.h"
#include "app/overlaydialog.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::s;
using testutil::waitFor;

QByteArray accountsReply(const QList<RdpAccount>& list, bool locked = false) {
  QJsonArray a;
  for (const RdpAccount& x : list) a.append(QJsonObject{{"id", x.id}, {"username", x.username}});
  return QJsonDocument(QJsonObject{{"locked", locked}, {"accounts", a}}).toJson();
}

TEST(RdpAccountList, KeepsElementsWithIdAndUsernameInOrder) {
  struct Case {
    QByteArray reply;
    QList<RdpAccount> want;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"accounts":"x"})", {}},
      {R"({"accounts":{"id":"1","username":"u"}})", {}},
      {R"({"accounts":[{"id":" c2 ","username":" admin ","last_used":5},7,"x",
          {"id":"c3","username":"  "},{"username":"nobody"},{"id":4,"username":"ДОМЕН\\петр"}]})",
       {{"c2", "admin"}, {"4", "ДОМЕН\\петр"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.toStdString());
    EXPECT_EQ(rdpAccountList(QJsonDocument::fromJson(c.reply).object()), c.want);
  }
}

// The sign-in sequence and its dialogs over a window, against the fake engine.
class RdpAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = new QWidget(&window_);
    window_.resize(900, 640);
    page_->resize(900, 640);
    window_.show();
  }
  void TearDown() override { QTest::qWait(1); }

  void start(const QString& id = "dev-1", const QString& name = "Бухгалтерия") {
    chooseRdpAccount(page_, id, name, [this](const RdpSignIn& r) { results_.append(r); });
  }
  OverlayDialog* dialog(const char* name, bool want = true) {
    OverlayDialog* d = nullptr;
    bool ok = waitFor([&] {
      d = nullptr;
      for (auto* x : window_.findChildren<OverlayDialog*>(name))
        if (x->isVisible()) d = x;
      return (d != nullptr) == want;
    });
    EXPECT_TRUE(ok) << name << (want ? " not shown" : " still shown");
    return d;
  }
  // The accounts dialog once it has loaded.
  OverlayDialog* accounts() {
    OverlayDialog* d = dialog("rdpAccounts");
    if (d) {
      EXPECT_TRUE(waitFor([&] { return !d->property("busy").toBool(); }));
    }
    return d;
  }
  template <class T>
  T* in(QWidget* d, const char* name) {
    T* x = d ? d->findChild<T*>(name) : nullptr;
    EXPECT_NE(x, nullptr) << name;
    return x;
  }
  QStringList usernames(QWidget* d) {
    QStringList out;
    for (auto* l : d->findChildren<QLabel*>("username")) out.append(l->toolTip());
    return out;
  }
  QString error(QWidget* d) {
    auto* e = d->findChild<QLabel*>("error");
    return e ? e->text() : QString();
  }
  void clickOutside(QWidget* d) { QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(3, 3)); }
  // "Добавить" in the accounts dialog, then the new login saved in the edit dialog.
  void addLogin(QWidget* d, const QString& user, const QString& password) {
    in<QPushButton>(d, "add")->click();
    OverlayDialog* e = dialog("rdpAccountEdit");
    ASSERT_NE(e, nullptr);
    in<QLineEdit>(e, "username")->setText(user);
    in<QLineEdit>(e, "password")->setText(password);
    in<QPushButton>(e, "save")->click();
  }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  QWidget window_;
  QWidget* page_;
  QList<RdpSignIn> results_;
};

TEST_F(RdpAccountsTest, PicksASavedLoginOrAnotherUserWithTheConsoleFlag) {
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({{"c1", "admin"}, {"c2", "ДОМ\\пётр"}})});
  start("dev 1&x=2");
  OverlayDialog* d = accounts();
  ASSERT_NE(d, nullptr);
  // The device id reaches the engine as one query value.
  EXPECT_EQ(s(engine_.requests("GET /v1/rdp-accounts")[0].path),
            "/v1/rdp-accounts?device_id=dev%201%26x%3D2");
  EXPECT_EQ(s(d->titleLabel()->text()), "Бухгалтерия");
  EXPECT_EQ(usernames(d), (QStringList{"admin", "ДОМ\\пётр"}));
  in<QCheckBox>(d, "console")->click();
  d->findChildren<QAbstractButton*>("account")[1]->click();
  ASSERT_EQ(results_.size(), 1);
  EXPECT_FALSE(results_[0].failed);
  EXPECT_EQ(results_[0].choice, (RdpOpenChoice{"c2", true}));

  start("dev-2", "");
  d = accounts();
  EXPECT_EQ(s(d->titleLabel()->text()), "Входы RDP");
  in<QAbstractButton>(d, "otherUser")->click();
  ASSERT_EQ(results_.size(), 2);
  EXPECT_EQ(results_[1].choice, (RdpOpenChoice{"", false}));

  // Cancel, and a click outside, end with nothing.
  start();
  in<QPushButton>(accounts(), "cancel")->click();
  start();
  clickOutside(accounts());
  ASSERT_EQ(results_.size(), 4);
  EXPECT_FALSE(results_[2].choice || results_[2].failed);
  EXPECT_FALSE(results_[3].choice || results_[3].failed);
}

TEST_F(RdpAccountsTest, AFailedListEndsTheSequenceWithTheError) {
  engine_.on("GET /v1/rdp-accounts", {400, R"({"error":"нужен компьютер"})"});
  start();
  ASSERT_TRUE(waitFor([&] { return results_.size() == 1; }));
  EXPECT_TRUE(results_[0].failed);
  EXPECT_EQ(s(results_[0].error), "нужен компьютер");
  dialog("rdpAccounts", false);
}

TEST_F(RdpAccountsTest, LockedVaultAsksForTheRecoveryCode) {
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({}, true)});
  // Cancel: nothing opens, and a click outside does not close the question.
  start();
  OverlayDialog* r = dialog("rdpRecovery");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(s(r->titleLabel()->text()), "Код восстановления");
  auto* code = in<QLineEdit>(r, "code");
  EXPECT_TRUE(code->hasFocus());
  EXPECT_EQ(s(code->placeholderText()), "Код, который вы записали при первом сохранении");
  clickOutside(r);
  QTest::keyClick(code, Qt::Key_Escape);
  EXPECT_TRUE(r->isVisible());
  in<QPushButton>(r, "cancel")->click();
  ASSERT_EQ(results_.size(), 1);
  EXPECT_FALSE(results_[0].choice || results_[0].failed);
  EXPECT_TRUE(engine_.requests("POST /v1/rdp-vault/recover").isEmpty());

  // Without a saved password: the empty accounts dialog, where another user still works.
  start();
  in<QPushButton>(dialog("rdpRecovery"), "noPassword")->click();
  OverlayDialog* d = accounts();
  EXPECT_EQ(s(in<QLabel>(d, "empty")->text()), "Сохранённых входов пока нет.");
  in<QAbstractButton>(d, "otherUser")->click();
  ASSERT_EQ(results_.size(), 2);
  EXPECT_EQ(results_[1].choice, (RdpOpenChoice{"", false}));
  // "Открыть" with an empty field posts nothing either.
  start();
  in<QPushButton>(dialog("rdpRecovery"), "open")->click();
  in<QPushButton>(accounts(), "cancel")->click();
  EXPECT_TRUE(engine_.requests("POST /v1/rdp-vault/recover").isEmpty());

  // A typed code is posted trimmed; its refusal ends the opening with the engine's text.
  engine_.on("POST /v1/rdp-vault/recover", {400, R"({"error":"код восстановления не подошёл"})"});
  start();
  r = dialog("rdpRecovery");
  in<QLineEdit>(r, "code")->setText("  abcd efgh-jkmn  ");
  in<QPushButton>(r, "open")->click();
  ASSERT_TRUE(waitFor([&] { return results_.size() == 4; }));
  EXPECT_TRUE(results_[3].failed);
  EXPECT_EQ(s(results_[3].error), "код восстановления не подошёл");
  EXPECT_EQ(engine_.requests("POST /v1/rdp-vault/recover")[0].json(),
            (QJsonObject{{"recovery_code", "abcd efgh-jkmn"}}));
  dialog("rdpAccounts", false);

  // Accepted: the accounts dialog follows with the vault's logins.
  engine_.on("POST /v1/rdp-vault/recover", {200, R"({"status":"ok"})"});
  start();
  r = dialog("rdpRecovery");
  QTest::keyClicks(in<QLineEdit>(r, "code"), "ABCD");
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({{"c1", "admin"}})});
  QTest::keyClick(in<QLineEdit>(r, "code"), Qt::Key_Return);
  d = accounts();
  EXPECT_EQ(usernames(d), QStringList{"admin"});
}

TEST_F(RdpAccountsTest, FirstLoginShowsTheRecoveryCodeUntilItIsConfirmed) {
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({})});
  engine_.on("POST /v1/rdp-accounts",
             {200, R"({"id":"c1","recovery_code":"ABCD-EFGH-JKLM-NPQR-STUV"})"});
  start();
  OverlayDialog* d = accounts();
  in<QPushButton>(d, "add")->click();
  OverlayDialog* e = dialog("rdpAccountEdit");
  EXPECT_EQ(s(e->titleLabel()->text()), "Новый вход");
  auto* user = in<QLineEdit>(e, "username");
  auto* pass = in<QLineEdit>(e, "password");
  EXPECT_EQ(s(user->placeholderText()), "Имя или ДОМЕН\\имя");
  EXPECT_TRUE(pass->placeholderText().isEmpty());
  EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
  // A new login without a password is not saved, and says nothing.
  user->setText("  ДОМ\\admin ");
  in<QPushButton>(e, "save")->click();
  EXPECT_TRUE(e->isVisible());
  pass->setText(" p w ");
  QTest::keyClick(pass, Qt::Key_Return);
  dialog("rdpAccountEdit", false);

  OverlayDialog* c = dialog("rdpRecoveryCode");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(
      engine_.requests("POST /v1/rdp-accounts")[0].json(),
      (QJsonObject{{"device_id", "dev-1"}, {"username", "ДОМ\\admin"}, {"password", " p w "}}));
  // The list is reloaded only after the code was confirmed.
  EXPECT_EQ(engine_.requests("GET /v1/rdp-accounts").size(), 2);
  EXPECT_EQ(s(c->titleLabel()->text()), "Запишите код восстановления");
  EXPECT_EQ(s(in<QLabel>(c, "code")->text()), "ABCD-EFGH-JKLM-NPQR-STUV");
  in<QPushButton>(c, "copy")->click();
  EXPECT_EQ(s(QApplication::clipboard()->text()), "ABCD-EFGH-JKLM-NPQR-STUV");
  auto* ready = in<QPushButton>(c, "done");
  EXPECT_FALSE(ready->isEnabled());
  clickOutside(c);
  QTest::keyClick(c, Qt::Key_Escape);
  ready->click();
  EXPECT_TRUE(c->isVisible());
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({{"c1", "ДОМ\\admin"}})});
  in<QCheckBox>(c, "written")->click();
  EXPECT_TRUE(ready->isEnabled());
  ready->click();
  dialog("rdpRecoveryCode", false);
  ASSERT_TRUE(waitFor([&] { return usernames(d) == QStringList{"ДОМ\\admin"}; }));

  // The second login: no code in the reply, no code dialog.
  engine_.on("POST /v1/rdp-accounts", {200, R"({"id":"c2"})"});
  addLogin(d, "second", "x");
  ASSERT_TRUE(waitFor([&] { return engine_.requests("GET /v1/rdp-accounts").size() == 4; }));
  EXPECT_EQ(window_.findChild<OverlayDialog*>("rdpRecoveryCode"), nullptr);
}

TEST_F(RdpAccountsTest, ACodeInAFailedReplyIsShownAndTheErrorFollows) {
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({{"c1", "old"}})});
  start();
  OverlayDialog* d = accounts();
  engine_.on("POST /v1/rdp-accounts",
             {502, R"({"error":"boom","recovery_code":"ABCD-EFGH-JKLM-NPQR-STUV"})"});
  addLogin(d, "u", "p");
  OverlayDialog* c = dialog("rdpRecoveryCode");
  ASSERT_NE(c, nullptr);
  // Even the page going away meanwhile does not take the code off the screen.
  in<QCheckBox>(c, "written")->click();
  in<QPushButton>(c, "done")->click();
  ASSERT_TRUE(waitFor([&] { return s(error(d)) == "boom"; }));
  EXPECT_EQ(usernames(d), QStringList{"old"});
}

TEST_F(RdpAccountsTest, TheCodeStaysWhenThePageGoesAway) {
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({})});
  engine_.on("POST /v1/rdp-accounts",
             {200, R"({"id":"c1","recovery_code":"CODE"})", "application/json", false, 100});
  start();
  OverlayDialog* d = accounts();
  addLogin(d, "u", "p");
  delete page_;
  page_ = nullptr;
  OverlayDialog* c = dialog("rdpRecoveryCode");
  ASSERT_NE(c, nullptr);
  in<QCheckBox>(c, "written")->click();
  in<QPushButton>(c, "done")->click();
  dialog("rdpRecoveryCode", false);
  QTest::qWait(20);
  EXPECT_TRUE(results_.isEmpty());
  // The sequence's list and the dialog's load; nothing after the page went.
  EXPECT_EQ(engine_.requests("GET /v1/rdp-accounts").size(), 2);
}

TEST_F(RdpAccountsTest, EditAndDeleteChangeTheListAndErrorsKeepIt) {
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({{"c/1", "admin"}})});
  engine_.on("PATCH /v1/rdp-accounts/c%2F1", {200, R"({"status":"ok"})"});
  engine_.on("DELETE /v1/rdp-accounts/c%2F1", {200, R"({"status":"ok"})"});
  start();
  OverlayDialog* d = accounts();
  auto* card = d->findChild<QWidget*>("account");
  EXPECT_EQ(s(in<QToolButton>(card, "edit")->toolTip()), "Изменить");
  EXPECT_EQ(s(in<QToolButton>(card, "delete")->toolTip()), "Удалить");
  in<QToolButton>(card, "edit")->click();
  OverlayDialog* e = dialog("rdpAccountEdit");
  EXPECT_EQ(s(e->titleLabel()->text()), "Изменить вход");
  EXPECT_EQ(s(in<QLineEdit>(e, "username")->text()), "admin");
  EXPECT_EQ(s(in<QLineEdit>(e, "password")->placeholderText()), "Пусто — не менять пароль");
  // An empty password keeps the stored one: saved all the same.
  in<QLineEdit>(e, "username")->setText(" root ");
  in<QPushButton>(e, "save")->click();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("GET /v1/rdp-accounts").size() == 3; }));
  ASSERT_EQ(engine_.requests("PATCH /v1/rdp-accounts/c%2F1").size(), 1);
  EXPECT_EQ(engine_.requests("PATCH /v1/rdp-accounts/c%2F1")[0].json(),
            (QJsonObject{{"username", "root"}, {"password", ""}}));

  // Delete asks first; "Отмена" and a click outside do nothing.
  d = accounts();
  in<QToolButton>(d->findChild<QWidget*>("account"), "delete")->click();
  OverlayDialog* q = dialog("confirm");
  EXPECT_EQ(s(q->titleLabel()->text()), "Удалить вход");
  EXPECT_EQ(s(in<QLabel>(q, "confirmText")->text()), "Удалить admin?");
  in<QPushButton>(q, "no")->click();
  in<QToolButton>(d->findChild<QWidget*>("account"), "delete")->click();
  clickOutside(dialog("confirm"));
  dialog("confirm", false);
  EXPECT_TRUE(engine_.requests("DELETE /v1/rdp-accounts/c%2F1").isEmpty());
  in<QToolButton>(d->findChild<QWidget*>("account"), "delete")->click();
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({})});
  in<QPushButton>(dialog("confirm"), "yes")->click();
  ASSERT_TRUE(waitFor([&] { return d->findChild<QLabel*>("empty") != nullptr; }));
  EXPECT_EQ(engine_.requests("DELETE /v1/rdp-accounts/c%2F1").size(), 1);

  // A refused add shows the engine's text in red over the list it had.
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({{"c/1", "admin"}})});
  in<QPushButton>(d, "cancel")->click();
  start();
  d = accounts();
  engine_.on("GET /v1/rdp-accounts", {502, R"({"error":"нет связи"})"});
  engine_.on("POST /v1/rdp-accounts", {409, R"({"error":"слишком много сохранённых входов"})"});
  addLogin(d, "u21", "p");
  ASSERT_TRUE(waitFor([&] { return !error(d).isEmpty(); }));
  EXPECT_EQ(s(error(d)), "слишком много сохранённых входов");
  EXPECT_EQ(usernames(d), QStringList{"admin"});
  EXPECT_TRUE(in<QPushButton>(d, "add")->isEnabled());

  // A network failure of the engine's call to the server reads as the cleaned text, on a
  // refused change and on the reload alike.
  engine_.on("PATCH /v1/rdp-accounts/c%2F1",
             {502, R"({"error":"dial tcp 127.0.0.1:9: connect: connection refused"})"});
  in<QToolButton>(d->findChild<QWidget*>("account"), "edit")->click();
  OverlayDialog* edit = dialog("rdpAccountEdit");
  ASSERT_NE(edit, nullptr);
  in<QPushButton>(edit, "save")->click();
  ASSERT_TRUE(waitFor([&] { return s(error(d)) == kServerUnreachable; })) << s(error(d));
  engine_.on("DELETE /v1/rdp-accounts/c%2F1", {200, "{}"});
  engine_.on("GET /v1/rdp-accounts",
             {502, R"({"error":"Get \"http://x\": dial tcp: no such host"})"});
  in<QToolButton>(d->findChild<QWidget*>("account"), "delete")->click();
  in<QPushButton>(dialog("confirm"), "yes")->click();
  ASSERT_TRUE(
      waitFor([&] { return engine_.requests("DELETE /v1/rdp-accounts/c%2F1").size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return s(error(d)) == kServerUnreachable; })) << s(error(d));
}

TEST_F(RdpAccountsTest, BusyDisablesTheControls) {
  engine_.on("GET /v1/rdp-accounts", {200, accountsReply({{"c1", "admin"}})});
  engine_.on("POST /v1/rdp-accounts", {200, "{}", "application/json", true});
  start();
  OverlayDialog* d = accounts();
  addLogin(d, "u", "p");
  ASSERT_TRUE(waitFor([&] { return d->findChild<QProgressBar*>("progress") != nullptr; }));
  EXPECT_EQ(d->findChild<QAbstractButton*>("otherUser"), nullptr);
  EXPECT_EQ(d->findChild<QAbstractButton*>("account"), nullptr);
  for (const char* name : {"console", "cancel", "add"})
    EXPECT_FALSE(in<QAbstractButton>(d, name)->isEnabled()) << name;
}

}  // namespace
}  // namespace qel::app
