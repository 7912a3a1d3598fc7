#include "app/guestpage.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "app/app_testutil.h"
#include "app/navigator.h"
#include "app/overlaydialog.h"
#include "app/screenpage.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::s;
using testutil::TestHost;
using testutil::waitFor;

// The guest page opened from the sign-in page of the app against a fake engine; the host reports
// no Windows sessions unless a test says otherwise.
class GuestPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.on("GET /v1/saved", {200, R"({"server":"https://s.example"})"});
    engine_.on("POST /v1/client/update", {200, R"({"state":"current"})"});
    engine_.on("POST /v1/invite/stop", {200, R"({"ok":true})"});
    engine_.on("GET /v1/host-sessions", {200, R"({"host_sessions":[]})"});
    host_ = std::make_unique<TestHost>(QStringList{});
    ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/client/update").size() == 1; }));
    host_->find<QPushButton>("guest")->click();
    page_ = host_->find<GuestPage>("GuestPage");
    ASSERT_NE(page_, nullptr);
  }
  template <class T = QWidget>
  T* w(const char* name) {
    T* x = page_ ? page_->findChild<T*>(name) : nullptr;
    EXPECT_NE(x, nullptr) << name;
    return x;
  }
  bool shown(const char* name) { return w(name) && w(name)->isVisible(); }
  void connectWith(const QString& code, const QString& password) {
    w<QLineEdit>("code")->setText(code);
    w<QLineEdit>("password")->setText(password);
    QTest::keyClick(w<QLineEdit>("password"), Qt::Key_Return);
  }
  QString error() { return w<QLabel>("error")->isVisible() ? w<QLabel>("error")->text() : ""; }
  void closePage() {
    Navigator::of(page_)->close(page_);
    ASSERT_TRUE(waitFor([&] { return page_.isNull(); }));
  }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  std::unique_ptr<TestHost> host_;
  QPointer<GuestPage> page_;
};

TEST_F(GuestPageTest, ConnectsAndShowsTheScreenUntilTheSessionPageCloses) {
  EXPECT_EQ(s(page_->property("server").toString()), "https://s.example");
  EXPECT_EQ(w<QLineEdit>("password")->echoMode(), QLineEdit::Password);
  engine_.on("POST /v1/guest", {200, R"({"device_id":" d1 ","name":"  "})"});
  engine_.on("POST /v1/screen", {200, R"({"session_id":"s1","viewer_ws":"ws://127.0.0.1:9/ws"})"});
  engine_.on("DELETE /v1/screen/s1", {200, "{}"});
  // Groups and hyphens go to the engine as typed (trimmed); the engine keeps the digits.
  connectWith(" 123 456 789 ", "12-34-56 ");
  EXPECT_TRUE(page_->connecting());
  EXPECT_EQ(s(w<QPushButton>("connect")->text()), "Подключение…");
  EXPECT_FALSE(w<QPushButton>("connect")->isEnabled());
  GuestSessionPage* session = nullptr;
  ASSERT_TRUE(
      waitFor([&] { return (session = host_->find<GuestSessionPage>("GuestSessionPage")); }));
  ASSERT_EQ(engine_.requests("POST /v1/guest").size(), 1);
  EXPECT_EQ(
      engine_.requests("POST /v1/guest")[0].json(),
      (QJsonObject{
          {"server", "https://s.example"}, {"code", "123 456 789"}, {"password", "12-34-56"}}));
  ASSERT_EQ(engine_.requests("GET /v1/host-sessions").size(), 1);
  EXPECT_EQ(s(engine_.requests("GET /v1/host-sessions")[0].path), "/v1/host-sessions?device_id=d1");
  // No choice needed: no host session id.
  EXPECT_EQ(engine_.requests("POST /v1/screen")[0].json(),
            (QJsonObject{{"device_id", "d1"}, {"name", "Компьютер"}}));
  EXPECT_EQ(s(session->sessionId()), "s1");
  EXPECT_NE(session->screen(), nullptr);
  EXPECT_TRUE(session->isVisible());
  EXPECT_TRUE(page_->connecting());  // waits for the session page

  // Without a workbench strip the page carries its toolbar itself, in its side bar; turned
  // horizontal it runs along the page's top. Its end button leads back to the guest page.
  auto endButton = [&](const char* bar) -> QAbstractButton* {
    auto* area = session->findChild<QScrollArea*>(bar);
    if (!area || !area->isVisible() || !area->widget()) return nullptr;
    for (auto* b : area->widget()->findChildren<QAbstractButton*>()) {
      if (b->toolTip() == "Завершить сеанс") return b;
    }
    return nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return endButton("sideBar") != nullptr; }));
  EXPECT_TRUE(session->screen()->verticalBar());
  session->screen()->toggleVerticalBar();
  ASSERT_TRUE(waitFor([&] { return endButton("topBar") != nullptr; }));
  EXPECT_FALSE(session->findChild<QScrollArea*>("sideBar")->isVisible());
  EXPECT_GE(session->screen()->pictureArea()->y(),
            session->findChild<QScrollArea*>("topBar")->geometry().bottom());
  endButton("topBar")->click();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("DELETE /v1/screen/s1").size() == 1; }));
  EXPECT_FALSE(page_->connecting());
  EXPECT_TRUE(w<QPushButton>("connect")->isEnabled());
  EXPECT_EQ(s(w<QLineEdit>("code")->text()), " 123 456 789 ");
  EXPECT_EQ(s(error()), "");
}

TEST_F(GuestPageTest, TheChosenSessionGoesToTheScreenRequest) {
  engine_.on("GET /v1/host-sessions",
             {200, R"({"host_sessions":[{"id":7,"state":"active","helper_ready":true}]})"});
  engine_.on("POST /v1/guest", {200, R"({"device_id":"d1","name":"Бухгалтерия"})"});
  engine_.on("POST /v1/screen", {200, R"({"session_id":"s2","viewer_ws":"ws://127.0.0.1:9/ws"})"});
  connectWith("123456789", "123456");
  ASSERT_TRUE(waitFor([&] { return host_->find<QWidget>("GuestSessionPage") != nullptr; }));
  EXPECT_EQ(engine_.requests("POST /v1/screen")[0].json(),
            (QJsonObject{{"device_id", "d1"}, {"name", "Бухгалтерия"}, {"host_session_id", 7}}));
}

TEST_F(GuestPageTest, ACancelledChoiceEndsQuietly) {
  // The only session is disconnected: the question comes, and "Отмена" ends the connect.
  engine_.on("GET /v1/host-sessions",
             {200, R"({"host_sessions":[{"id":3,"state":"disconnected","user":"anna"}]})"});
  engine_.on("POST /v1/guest", {200, R"({"device_id":"d1"})"});
  connectWith("123456789", "123456");
  QWidget* ask = nullptr;
  ASSERT_TRUE(waitFor([&] {
    for (auto* d : host_->window().findChildren<OverlayDialog*>()) {
      if (d->isVisible()) ask = d;
    }
    return ask != nullptr;
  }));
  EXPECT_TRUE(page_->connecting());
  ask->findChild<QPushButton*>("no")->click();
  ASSERT_TRUE(waitFor([&] { return !page_->connecting(); }));
  EXPECT_EQ(s(error()), "");
  EXPECT_TRUE(w<QPushButton>("connect")->isEnabled());
  EXPECT_TRUE(engine_.requests("POST /v1/screen").isEmpty());
}

TEST_F(GuestPageTest, ConnectErrors) {
  struct Case {
    Answer guest, screen;
    std::optional<QString> sessions_error;
    std::string error;
  };
  const Case cases[] = {
      {{400, R"({"error":"нужен сервер"})"}, {}, {}, "нужен сервер"},
      {{502, R"({"error":"dial tcp: connection refused"})"},
       {},
       {},
       "Нет связи с сервером. Проверьте адрес и сеть."},
      {{200, R"({"device_id":"  ","name":"PC"})"}, {}, {}, "Сервер не вернул компьютер"},
      {{200, R"({"device_id":"d1"})"}, {}, QString("сначала войдите"), "сначала войдите"},
      {{200, R"({"device_id":"d1"})"}, {502, R"({"error":"host offline"})"}, {}, "host offline"},
      {{200, R"({"device_id":"d1"})"},
       {200, R"({"session_id":"s9"})"},
       {},
       "Сервер не открыл сеанс"},
  };
  for (const Case& c : cases) {
    engine_.on("POST /v1/guest", c.guest);
    engine_.on("POST /v1/screen", c.screen);
    engine_.on("GET /v1/host-sessions",
               c.sessions_error
                   ? Answer{502, QString(R"({"error":"%1"})").arg(*c.sessions_error).toUtf8()}
                   : Answer{200, "{}"});
    connectWith("123456789", "123456");
    ASSERT_TRUE(waitFor([&] { return !page_->connecting(); }));
    EXPECT_EQ(s(error()), c.error);
    EXPECT_TRUE(w<QPushButton>("connect")->isEnabled());
  }
  // The session that came without a viewer address is closed at once.
  EXPECT_TRUE(waitFor([&] { return engine_.requests("DELETE /v1/screen/s9").size() == 1; }));
  EXPECT_EQ(host_->find<QWidget>("GuestSessionPage"), nullptr);
}

TEST_F(GuestPageTest, ASessionThatOpensAfterThePageClosedIsEndedAtOnce) {
  engine_.on("POST /v1/guest", {200, R"({"device_id":"d1"})"});
  engine_.on("POST /v1/screen", {200, R"({"session_id":"late","viewer_ws":"ws://127.0.0.1:9/ws"})",
                                 "application/json", false, 200});
  connectWith("123456789", "123456");
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/screen").size() == 1; }));
  closePage();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("DELETE /v1/screen/late").size() == 1; }));
  EXPECT_EQ(host_->find<QWidget>("GuestSessionPage"), nullptr);
}

TEST_F(GuestPageTest, SharesThisPCCopiesGroupedAndCloses) {
  EXPECT_TRUE(shown("shareIntro"));
  EXPECT_FALSE(shown("sharedIntro"));
  engine_.on("POST /v1/guest/host", {200,
                                     R"({"code":"123456789","password":"123456",)"
                                     R"("device_id":"os1","host_via":"oneshot"})",
                                     "application/json", false, 100});
  w<QPushButton>("share")->click();
  EXPECT_EQ(s(w<QPushButton>("share")->text()), "Готовлю код…");
  EXPECT_FALSE(w<QPushButton>("share")->isEnabled());
  ASSERT_TRUE(waitFor([&] { return page_->sharing(); }));
  EXPECT_EQ(engine_.requests("POST /v1/guest/host")[0].json(),
            (QJsonObject{{"server", "https://s.example"}}));
  EXPECT_FALSE(shown("shareIntro"));
  EXPECT_TRUE(shown("sharedIntro"));
  EXPECT_EQ(s(w<QLabel>("sharedCode")->text()), "123 456 789");
  EXPECT_EQ(s(w<QLabel>("sharedPassword")->text()), "12-34-56");
  auto* copy = w<QToolButton>("copy");
  EXPECT_EQ(s(copy->toolTip()), "Копировать");
  copy->click();
  EXPECT_EQ(s(QApplication::clipboard()->text()), "123 456 789\n12-34-56");
  EXPECT_EQ(s(copy->toolTip()), "Скопировано");
  EXPECT_TRUE(copy->property("copied").toBool());

  w<QPushButton>("hide")->click();
  EXPECT_FALSE(w<QPushButton>("hide")->isEnabled());
  ASSERT_TRUE(waitFor([&] { return !page_->sharing() && !page_->shareBusy(); }));
  EXPECT_EQ(engine_.requests("POST /v1/invite/stop").size(), 1);
  EXPECT_EQ(engine_.requests("POST /v1/invite/stop")[0].json(), QJsonObject{});
  EXPECT_TRUE(shown("shareIntro"));
  // Sharing again starts with the copy flag cleared.
  w<QPushButton>("share")->click();
  ASSERT_TRUE(waitFor([&] { return page_->sharing(); }));
  EXPECT_EQ(s(copy->toolTip()), "Копировать");
  // Closing the page while sharing ends the one-shot host.
  closePage();
  EXPECT_TRUE(waitFor([&] { return engine_.requests("POST /v1/invite/stop").size() == 2; }));
}

TEST_F(GuestPageTest, AnOpenInvitationIsShownAndOtherFailuresAreErrors) {
  engine_.on("POST /v1/guest/host",
             {409, R"({"error":"Приглашение уже открыто на этом компьютере."})"});
  engine_.on("GET /v1/invite", {200, R"({"code":"987654321","password":"654321"})"});
  w<QPushButton>("share")->click();
  ASSERT_TRUE(waitFor([&] { return page_->sharing(); }));
  EXPECT_EQ(s(w<QLabel>("sharedCode")->text()), "987 654 321");
  EXPECT_EQ(s(w<QLabel>("sharedPassword")->text()), "65-43-21");
  EXPECT_FALSE(shown("shareError"));

  w<QPushButton>("hide")->click();
  ASSERT_TRUE(waitFor([&] { return !page_->sharing(); }));
  engine_.on("POST /v1/guest/host", {400, R"({"error":"нужен сервер"})"});
  w<QPushButton>("share")->click();
  ASSERT_TRUE(waitFor([&] { return !page_->shareBusy(); }));
  EXPECT_TRUE(shown("shareError"));
  EXPECT_EQ(s(w<QLabel>("shareError")->text()), "нужен сервер");
  EXPECT_FALSE(page_->sharing());
  EXPECT_TRUE(w<QPushButton>("share")->isEnabled());
}

TEST_F(GuestPageTest, AnInvitationThatArrivesAfterThePageClosedIsStopped) {
  engine_.on("POST /v1/guest/host",
             {200, R"({"code":"123456789","password":"123456"})", "application/json", false, 200});
  w<QPushButton>("share")->click();
  closePage();
  EXPECT_TRUE(engine_.requests("POST /v1/invite/stop").isEmpty());
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/invite/stop").size() == 1; }));
}

}  // namespace
}  // namespace qel::app
