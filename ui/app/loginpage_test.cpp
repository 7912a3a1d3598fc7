#include "app/loginpage.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/app_testutil.h"
#include "app/engineclient.h"
#include "app/navigator.h"
#include "app/overlaydialog.h"
#include "uichannel/entry.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::ExitRecorder;
using testutil::FakeEngine;
using testutil::s;
using testutil::TestHost;
using testutil::waitFor;

TEST(PreferredServer, NormalisesTypedAndRememberedAddresses) {
  const QString def = defaultServer();
  const QStringList legacy = legacyServers();
  ASSERT_EQ(legacy.size(), 3);
  const std::pair<QString, QString> cases[] = {
      {"", def},
      {"   ", def},
      {"///", def},
      {legacy[0], def},
      {legacy[1] + "/", def},
      {" " + legacy[2] + "// ", def},
      {legacy[0].toUpper(), legacy[0].toUpper()},
      {" https://other.example/ ", "https://other.example/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(s(preferredServer(in)), s(want)) << s(in);
}

// The sign-in page of the main app against a fake engine.
class LoginPageTest : public ::testing::Test {
 protected:
  void start(Answer saved, Answer update = {200, R"({"state":"current"})"}) {
    engine_.on("GET /v1/saved", saved);
    engine_.on("POST /v1/client/update", update);
    host_ = std::make_unique<TestHost>(QStringList{});
    ASSERT_EQ(host_->result(), 0);
    ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/client/update").size() == 1; }));
    QTest::qWait(20);
  }
  template <class T>
  T* w(const char* name) {
    T* x = host_->find<T>(name);
    EXPECT_NE(x, nullptr) << name;
    return x;
  }
  QLineEdit* input(const char* name) { return w<QLineEdit>(name); }
  QPushButton* button(const char* name) { return w<QPushButton>(name); }
  QJsonObject lastProbe() { return engine_.requests("POST /v1/client/update").last().json(); }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  std::unique_ptr<TestHost> host_;
};

TEST_F(LoginPageTest, RememberedLoginFillsTheInputsButNeverSignsIn) {
  start({200, R"({"server":" https://s.example/ ","email":"op@x","password":" p ","org":"ORG",)"
              R"("remember":true})"});
  EXPECT_EQ(s(input("email")->text()), "op@x");
  EXPECT_EQ(s(input("password")->text()), " p ");
  EXPECT_EQ(input("password")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(s(input("org")->text()), "ORG");
  EXPECT_TRUE(w<QCheckBox>("remember")->isChecked());
  EXPECT_EQ(lastProbe(), (QJsonObject{{"server", "https://s.example/"}, {"probe", true}}));
  EXPECT_TRUE(engine_.requests("POST /v1/login").isEmpty());
  EXPECT_FALSE(button("update")->isVisible());  // "current": no offer
}

TEST_F(LoginPageTest, WithoutRememberOnlyTheServerComesBack) {
  start({200, QByteArray(R"({"server":")") + legacyServers()[1].toUtf8() +
                  R"(/","email":"op@x","password":"p","org":"O","remember":"true"})"});
  EXPECT_TRUE(input("email")->text().isEmpty());
  EXPECT_TRUE(input("password")->text().isEmpty());
  EXPECT_TRUE(input("org")->text().isEmpty());
  EXPECT_FALSE(w<QCheckBox>("remember")->isChecked());
  EXPECT_EQ(s(lastProbe()["server"].toString()), s(defaultServer()));
}

TEST_F(LoginPageTest, AFailedSavedAnswerStillProbesForUpdates) {
  start({500, R"({"error":"x"})"}, {200, R"({"state":"available","version":"2"})"});
  EXPECT_TRUE(input("email")->text().isEmpty());
  EXPECT_EQ(s(lastProbe()["server"].toString()), s(defaultServer()));
  ASSERT_TRUE(waitFor([&] { return button("update")->isVisible(); }));
  EXPECT_EQ(s(button("update")->text()), "Есть новая версия. Обновить?");
}

TEST_F(LoginPageTest, SignInSendsWhatWasTypedAndStaysBusyWhileTheWorkbenchIsOpen) {
  start({200, R"({"server":"https://s.example","remember":false})"});
  engine_.on("POST /v1/login", {200, R"({"org_name":"Ромашка"})", "application/json", false, 300});
  input("email")->setText("  op@x ");
  input("password")->setText("  pass word ");
  input("org")->setText(" ORG7 ");
  QTest::keyClick(input("password"), Qt::Key_Return);
  EXPECT_EQ(s(button("signin")->text()), "Вход…");
  EXPECT_FALSE(button("signin")->isEnabled());
  EXPECT_FALSE(button("guest")->isEnabled());
  EXPECT_FALSE(w<QToolButton>("settings")->isEnabled());
  EXPECT_TRUE(input("email")->isEnabled());
  // Enter again while busy does nothing.
  QTest::keyClick(input("password"), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return host_->find<QWidget>("WorkbenchPage") != nullptr; }));
  auto logins = engine_.requests("POST /v1/login");
  ASSERT_EQ(logins.size(), 1);
  EXPECT_EQ(logins[0].json(), (QJsonObject{{"server", "https://s.example"},
                                           {"email", "op@x"},
                                           {"password", "  pass word "},
                                           {"org", "ORG7"},
                                           {"remember", false}}));
  auto* placeholder = host_->find<QWidget>("WorkbenchPage");
  EXPECT_EQ(host_->find<QLabel>("orgName")->text(), "Ромашка");
  EXPECT_FALSE(button("signin")->isEnabled());
  // Closing what the sign-in opened brings the page back, usable, inputs as they were.
  Navigator::of(placeholder)->close(placeholder);
  EXPECT_TRUE(button("signin")->isEnabled());
  EXPECT_EQ(s(button("signin")->text()), "Войти");
  EXPECT_EQ(s(input("password")->text()), "  pass word ");
  EXPECT_FALSE(host_->find<QLabel>("error")->isVisible());
}

TEST_F(LoginPageTest, ARefusedSignInShowsTheCleanedError) {
  start({200, "{}"});
  engine_.on("POST /v1/login", {401, R"({"error":"Exception: неверный пароль"})"});
  w<QCheckBox>("remember")->setChecked(true);
  input("email")->setText("op@x");
  QCoreApplication::processEvents();
  const int signin_y = button("signin")->mapTo(&host_->window(), QPoint()).y();
  const int email_y = input("email")->mapTo(&host_->window(), QPoint()).y();
  button("signin")->click();
  ASSERT_TRUE(waitFor([&] { return host_->find<QLabel>("error")->isVisible(); }));
  EXPECT_EQ(s(host_->find<QLabel>("error")->text()), "неверный пароль");
  // A one-line error takes the room kept for it: the form below does not move.
  QCoreApplication::processEvents();
  EXPECT_EQ(button("signin")->mapTo(&host_->window(), QPoint()).y(), signin_y);
  EXPECT_TRUE(button("signin")->isEnabled());
  EXPECT_EQ(engine_.requests("POST /v1/login")[0].json()["remember"], true);
  EXPECT_EQ(s(input("email")->text()), "op@x");
  // The next attempt clears the line while it runs.
  engine_.on("POST /v1/login",
             {401, R"({"error":"dial tcp: connection refused"})", "application/json", false, 200});
  button("signin")->click();
  EXPECT_FALSE(host_->find<QLabel>("error")->isVisible());
  ASSERT_TRUE(waitFor([&] { return host_->find<QLabel>("error")->isVisible(); }));
  EXPECT_EQ(s(host_->find<QLabel>("error")->text()),
            std::string(kServerUnreachable) + " Сервер: " + s(defaultServer()) +
                ". Адрес меняется кнопкой ⚙ «Настройки соединения».");
  // An error of several lines moves the buttons under it down, and nothing above it.
  QCoreApplication::processEvents();
  EXPECT_GT(host_->find<QLabel>("error")->height(),
            2 * host_->find<QLabel>("error")->fontMetrics().lineSpacing());
  EXPECT_EQ(input("email")->mapTo(&host_->window(), QPoint()).y(), email_y);
  EXPECT_GT(button("signin")->mapTo(&host_->window(), QPoint()).y(), signin_y);
  // The room above the form, worked out in a tall window, lets the window be made low again.
  host_->window().resize(1280, 1080);
  QCoreApplication::processEvents();
  host_->window().resize(1280, 600);
  QCoreApplication::processEvents();
  EXPECT_LE(host_->window().minimumSizeHint().height(), 600);
}

TEST_F(LoginPageTest, TheServerIsChangedOnlyByAConfirmedSettingsDialog) {
  start({200, R"({"server":"https://s.example/"})"});
  auto dialog = [&] {
    w<QToolButton>("settings")->click();
    auto* d = host_->find<OverlayDialog>("serverSettings");
    EXPECT_NE(d, nullptr);
    return d;
  };
  OverlayDialog* d = dialog();
  EXPECT_EQ(s(d->findChild<QLineEdit*>("server")->text()), "https://s.example/");
  d->findChild<QLineEdit*>("server")->setText("https://elsewhere");
  d->findChild<QPushButton*>("cancel")->click();
  QTest::qWait(20);
  EXPECT_EQ(engine_.requests("POST /v1/client/update").size(), 1);  // no new probe

  d = dialog();
  d->findChild<QLineEdit*>("server")->setText(" https://other.example/ ");
  QTest::keyClick(d->findChild<QLineEdit*>("server"), Qt::Key_Return);  // Enter confirms
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/client/update").size() == 2; }));
  EXPECT_EQ(s(lastProbe()["server"].toString()), "https://other.example/");

  d = dialog();
  d->findChild<QLineEdit*>("server")->clear();
  d->findChild<QPushButton*>("done")->click();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/client/update").size() == 3; }));
  EXPECT_EQ(s(lastProbe()["server"].toString()), s(defaultServer()));
  engine_.on("POST /v1/login", {401, R"({"error":"нет"})"});
  input("email")->setText("a");
  button("signin")->click();
  ASSERT_TRUE(waitFor([&] { return !engine_.requests("POST /v1/login").isEmpty(); }));
  EXPECT_EQ(s(engine_.requests("POST /v1/login")[0].json()["server"].toString()),
            s(defaultServer()));
}

TEST_F(LoginPageTest, AFirstStartSaysWhereTheServerIsSet) {
  start({200, R"({"server":"","remember":false})"});
  auto* hint = w<QLabel>("serverHint");
  EXPECT_TRUE(hint->isVisible());
  EXPECT_TRUE(hint->text().contains("Настройки соединения")) << s(hint->text());
  // The dialog's title is its only heading.
  w<QToolButton>("settings")->click();
  auto* d = host_->find<OverlayDialog>("serverSettings");
  ASSERT_NE(d, nullptr);
  int titles = 0;
  for (QLabel* l : d->findChildren<QLabel*>()) titles += l->text() == "Настройки соединения";
  EXPECT_EQ(titles, 1);
  EXPECT_TRUE(d->findChild<QLineEdit*>("server")->hasFocus());
  // Confirming an empty address keeps the default: the hint stays; a real one removes it.
  d->findChild<QLineEdit*>("server")->setText("  ");
  d->findChild<QPushButton*>("done")->click();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/client/update").size() == 2; }));
  EXPECT_TRUE(hint->isVisible());
  w<QToolButton>("settings")->click();
  d = host_->find<OverlayDialog>("serverSettings");
  d->findChild<QLineEdit*>("server")->setText("https://qel.org.example");
  QTest::keyClick(d->findChild<QLineEdit*>("server"), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/client/update").size() == 3; }));
  EXPECT_FALSE(hint->isVisible());

  // A sign-in that cannot reach the server names it and points at the setting.
  engine_.on("POST /v1/login", {401, R"({"error":"dial tcp 10.0.0.1:443: i/o timeout"})"});
  input("email")->setText("op@x");
  button("signin")->click();
  auto* error = w<QLabel>("error");
  ASSERT_TRUE(waitFor([&] { return error->isVisible(); }));
  EXPECT_TRUE(error->text().startsWith(kServerUnreachable)) << s(error->text());
  EXPECT_TRUE(error->text().contains("https://qel.org.example")) << s(error->text());
  EXPECT_TRUE(error->text().contains("Настройки соединения")) << s(error->text());
}

TEST_F(LoginPageTest, ARememberedServerNeedsNoHint) {
  start({200, R"({"server":"https://s.example"})"});
  EXPECT_FALSE(w<QLabel>("serverHint")->isVisible());
}

TEST(LoginError, NamesTheServerOnlyWhenItCouldNotBeReached) {
  const QString server = "https://s.example";
  const struct {
    const char* error;
    bool names;
  } cases[] = {
      {"dial tcp: connection refused", true},
      {"Post \"https://s.example/api/login\": dial tcp: lookup s.example: no such host", true},
      {"context deadline exceeded", true},
      {"tls: handshake failure", true},
      {"x509: certificate signed by unknown authority", true},
      {"неверный email или пароль", false},
      {"нужны сервер, почта и пароль", false},
      {kEngineDown, false},
  };
  for (const auto& c : cases) {
    const QString text = loginError(QString::fromUtf8(c.error), server);
    EXPECT_EQ(text.contains(server), c.names) << c.error << " → " << s(text);
    EXPECT_TRUE(text.startsWith(cleanError(QString::fromUtf8(c.error)))) << c.error;
  }
}

TEST_F(LoginPageTest, TheUpdateOfferAppliesAndEndsTheUiOnlyWhenStaged) {
  ExitRecorder exits;
  start({200, "{}"}, {200, R"({"state":"staged"})"});
  ASSERT_TRUE(waitFor([&] { return button("update")->isVisible(); }));
  EXPECT_EQ(s(button("update")->text()), "Новая версия скачана. Перезапустить?");

  engine_.on("POST /v1/client/update",
             {200, R"({"state":"current"})", "application/json", false, 200});
  button("update")->click();
  EXPECT_EQ(s(button("update")->text()), "Обновление…");
  EXPECT_FALSE(button("update")->isEnabled());
  EXPECT_TRUE(button("signin")->isEnabled());  // sign-in may run beside an apply
  ASSERT_TRUE(waitFor([&] { return !button("update")->isVisible(); }));
  EXPECT_EQ(lastProbe(), (QJsonObject{{"server", defaultServer()}, {"apply", true}}));
  EXPECT_TRUE(exits.codes().isEmpty());

  // Offer again (a confirmed dialog probes anew), then apply.
  engine_.on("POST /v1/client/update", {200, R"({"state":"available"})"});
  w<QToolButton>("settings")->click();
  host_->find<OverlayDialog>("serverSettings")->findChild<QPushButton*>("done")->click();
  ASSERT_TRUE(waitFor([&] { return button("update")->isVisible(); }));
  EXPECT_EQ(s(button("update")->text()), "Есть новая версия. Обновить?");
  engine_.on("POST /v1/client/update", {200, R"({"state":"staged"})"});
  button("update")->click();
  ASSERT_TRUE(waitFor([&] { return exits.codes().size() == 1; }));
  EXPECT_EQ(exits.codes(), QList<int>{0});
}

TEST_F(LoginPageTest, AnAppliedAnswerEndsTheUiToo) {
  ExitRecorder exits;
  start({200, "{}"}, {200, R"({"state":"available"})"});
  ASSERT_TRUE(waitFor([&] { return button("update")->isVisible(); }));
  engine_.on("POST /v1/client/update", {200, R"({"state":"applied"})"});
  button("update")->click();
  ASSERT_TRUE(waitFor([&] { return exits.codes().size() == 1; }));
  EXPECT_EQ(exits.codes(), QList<int>{0});
}

TEST_F(LoginPageTest, AFailedApplyHidesTheOffer) {
  start({200, "{}"}, {200, R"({"state":"available"})"});
  ASSERT_TRUE(waitFor([&] { return button("update")->isVisible(); }));
  engine_.on("POST /v1/client/update", {502, R"({"error":"x"})"});
  button("update")->click();
  ASSERT_TRUE(waitFor([&] { return !button("update")->isVisible(); }));
}

TEST_F(LoginPageTest, GuestOpensAboveTheSignInPageWithTheServer) {
  start({200, R"({"server":" https://s.example/ "})"});
  button("guest")->click();
  auto* guest = host_->find<QWidget>("GuestPage");
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(s(guest->property("server").toString()), "https://s.example/");
  EXPECT_TRUE(guest->isVisible());
  EXPECT_TRUE(button("signin")->isEnabled());  // the sign-in page does not wait for it
  host_->find<QPushButton>("back")->click();
  EXPECT_TRUE(button("signin")->isVisible());
}

TEST(AppStart, ChoosesTheModeOnceFromTheArguments) {
  FakeEngine engine;
  EngineAt at(engine.base());
  TestHost main_app({"--skip-ui-apply"});
  EXPECT_EQ(main_app.result(), 0);
  ASSERT_NE(main_app.find<QWidget>("QelApp"), nullptr);
  EXPECT_EQ(s(main_app.find<QWidget>("QelApp")->windowTitle()), "QEL.Gateway");
  EXPECT_NE(main_app.find<QWidget>("LoginPage"), nullptr);
  TestHost support({"--screen-viewer=http://127.0.0.1:1/"});
  ASSERT_NE(support.find<QWidget>("SupportScreenApp"), nullptr);
  EXPECT_EQ(s(support.find<QWidget>("SupportScreenApp")->windowTitle()), "QEL Screen");
  EXPECT_EQ(support.find<QWidget>("LoginPage"), nullptr);
  // A host record of another layout is refused.
  QWidget content;
  uichannel::AppHost other;
  other.abi = uichannel::kAppAbi + 1;
  other.content = &content;
  EXPECT_NE(qel_app_start(&other, 0, nullptr), 0);
  EXPECT_EQ(content.findChild<QWidget*>(), nullptr);
}

TEST(LoginPageAlone, AnswersAfterThePageIsGoneChangeNothing) {
  FakeEngine engine;
  EngineAt at(engine.base());
  engine.on("GET /v1/saved", {200, R"({"remember":true})", "application/json", false, 100});
  engine.on("POST /v1/client/update", {200, R"({"state":"available"})"});
  auto* page = new LoginPage();
  ASSERT_TRUE(waitFor([&] { return engine.requests("GET /v1/saved").size() == 1; }));
  delete page;
  QTest::qWait(300);
  EXPECT_TRUE(engine.requests("POST /v1/client/update").isEmpty());  // no probe either
}

}  // namespace
}  // namespace qel::app
