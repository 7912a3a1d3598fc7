#include "app/dovrin_tab.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTest>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::s;
using testutil::waitFor;

TEST(DovrinSeat, OnlyJsonTrueForBothAllowsTheTab) {
  struct Case {
    const char* seat;
    bool allows;
  };
  const Case cases[] = {
      {R"({"installed":true,"enabled":true,"state":"enabled"})", true},
      {R"({"installed":true,"enabled":"true"})", false},
      {R"({"installed":1,"enabled":true})", false},
      {R"({"installed":true,"enabled":false})", false},
      {R"({"installed":true})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    QJsonObject seat = QJsonDocument::fromJson(c.seat).object();
    EXPECT_EQ(dovrinSeatAllowsTab(seat), c.allows) << c.seat;
  }
  EXPECT_TRUE(dovrinSetupOffersInstall("install"));
  EXPECT_TRUE(dovrinSetupOffersInstall("update"));
  EXPECT_FALSE(dovrinSetupOffersInstall("Install"));
  EXPECT_FALSE(dovrinSetupOffersInstall("ready"));
  EXPECT_FALSE(dovrinSetupOffersInstall(""));
}

// The watch's timer, ticked by the test.
struct ManualTimer {
  std::function<void()> tick;
  std::chrono::milliseconds period{};
  int started = 0;
  QPointer<QObject> live;
  PeriodicTimer make() {
    return [this](std::chrono::milliseconds p, std::function<void()> fn) {
      period = p;
      tick = std::move(fn);
      started++;
      auto o = std::make_unique<QObject>();
      live = o.get();
      return o;
    };
  }
  bool running() const { return !live.isNull(); }
  void fire() {
    ASSERT_TRUE(running());
    tick();
  }
};

class DovrinTabTest : public ::testing::Test {
 protected:
  std::unique_ptr<DovrinTab> open() {
    auto tab = std::make_unique<DovrinTab>(timer_.make(), nullptr);
    tab->resize(900, 600);
    tab->show();
    return tab;
  }
  // The view of the sheet, or "home" once the home page fills the tab.
  static QString view(DovrinTab& tab) {
    if (auto* home = tab.findChild<QWidget*>("DovrinHomePage"); home && home->isVisible())
      return "home";
    return tab.findChild<QStackedWidget*>()->currentWidget()->objectName();
  }
  static QString label(DovrinTab& tab, const char* name) {
    return tab.findChild<QLabel*>(name)->text();
  }
  int gets() const { return engine_.requests("GET /v1/dovrin/setup").size(); }
  int posts() const { return engine_.requests("POST /v1/dovrin/setup").size(); }
  void answer(const char* body, int status = 200) {
    engine_.on("GET /v1/dovrin/setup", {status, body});
  }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  ManualTimer timer_;
};

TEST_F(DovrinTabTest, AFirstCheckRefusedBeforeSignInShowsItsTextAndRetryClearsIt) {
  answer(R"({"error":"сначала войдите"})", 401);
  auto tab = open();
  EXPECT_EQ(s(view(*tab)), "waiting");
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "message"; }));
  EXPECT_EQ(s(label(*tab, "messageText")), "сначала войдите");
  auto* retry = tab->findChild<QPushButton*>("retry");
  EXPECT_EQ(s(retry->text()), "Повторить");
  answer(R"({"installed":false,"action":"install"})");
  retry->click();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "offer"; }));
  EXPECT_EQ(tab->error(), std::nullopt);
  EXPECT_EQ(s(label(*tab, "heading")), "Установить QEL.Dovrin");
  EXPECT_EQ(s(label(*tab, "text")),
            "На этом компьютере программа ещё не установлена. Вкладка заработает после установки.");
  EXPECT_EQ(s(tab->findChild<QPushButton*>("launch")->text()), "Установить");
  EXPECT_FALSE(tab->findChild<QLabel*>("error")->isVisible());
  EXPECT_FALSE(tab->findChild<QLabel*>("confirm")->isVisible());
  EXPECT_EQ(gets(), 2);
}

TEST_F(DovrinTabTest, AnAnswerWithoutActionShowsTheHomePage) {
  answer(R"({"installed":true,"version":"3.0"})");
  auto tab = open();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "home"; }));
  EXPECT_EQ(s(tab->action()), "ready");
  EXPECT_FALSE(tab->findChild<QWidget*>("sheet")->isVisible());
  EXPECT_EQ(timer_.started, 0);
}

TEST_F(DovrinTabTest, AnInstallOfferIsRecheckedEvery4sUntilReady) {
  answer(R"({"action":"install"})");
  auto tab = open();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "offer"; }));
  ASSERT_TRUE(timer_.running());  // before any button is pressed
  EXPECT_EQ(timer_.period, std::chrono::milliseconds(4000));
  timer_.fire();
  ASSERT_TRUE(waitFor([&] { return gets() == 2; }));
  EXPECT_EQ(s(view(*tab)), "offer");
  EXPECT_EQ(timer_.started, 1);  // one watch, not one per answer
  answer(R"({"action":"ready"})");
  timer_.fire();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "home"; }));
  EXPECT_FALSE(timer_.running());
  EXPECT_EQ(gets(), 3);
}

TEST_F(DovrinTabTest, AnUpdateOfferHasItsOwnTexts) {
  answer(R"({"action":"update"})");
  auto tab = open();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "offer"; }));
  EXPECT_EQ(s(label(*tab, "heading")), "Обновить QEL.Dovrin");
  EXPECT_EQ(s(label(*tab, "text")),
            "Установлена более ранняя сборка. Обновление сохраняет уже записанные настройки.");
  EXPECT_EQ(s(tab->findChild<QPushButton*>("launch")->text()), "Обновить");
}

TEST_F(DovrinTabTest, ALaunchSendsOnePostShowsTheConfirmLineAndTheWatchBringsReady) {
  answer(R"({"action":"install"})");
  engine_.on("POST /v1/dovrin/setup", {200, R"({"ok":true})", "application/json", false, 300});
  auto tab = open();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "offer"; }));
  auto* button = tab->findChild<QPushButton*>("launch");
  button->click();
  button->click();  // disabled now, and launch ignores a second press anyway
  QMetaObject::invokeMethod(button, "clicked");
  EXPECT_TRUE(tab->launching());
  EXPECT_EQ(s(button->text()), "Запуск…");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(tab->findChild<QLabel*>("confirm")->isVisible());
  ASSERT_TRUE(waitFor([&] { return !tab->launching(); }));
  EXPECT_EQ(posts(), 1);
  auto post = engine_.requests("POST /v1/dovrin/setup")[0];
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(s(post.headers.value("content-type")), "application/json");
  EXPECT_EQ(gets(), 1);  // no check at once after the launch
  EXPECT_EQ(s(button->text()), "Установить");
  answer(R"({"action":"ready"})");
  timer_.fire();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "home"; }));
}

TEST_F(DovrinTabTest, AFailedLaunchKeepsItsErrorUnderTheOfferThroughSilentChecks) {
  answer(R"({"action":"install"})");
  engine_.on("POST /v1/dovrin/setup", {502, R"({"error":"не удалось скачать установщик"})"});
  auto tab = open();
  ASSERT_TRUE(waitFor([&] { return view(*tab) == "offer"; }));
  tab->findChild<QPushButton*>("launch")->click();
  ASSERT_TRUE(waitFor([&] { return !tab->launching(); }));
  auto* error = tab->findChild<QLabel*>("error");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(s(error->text()), "не удалось скачать установщик");
  EXPECT_TRUE(tab->findChild<QPushButton*>("launch")->isEnabled());
  timer_.fire();
  ASSERT_TRUE(waitFor([&] { return gets() == 2; }));
  QTest::qWait(50);
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(s(error->text()), "не удалось скачать установщик");
  // A silent check that fails changes nothing either.
  answer(R"({"error":"сбой"})", 500);
  timer_.fire();
  ASSERT_TRUE(waitFor([&] { return gets() == 3; }));
  QTest::qWait(50);
  EXPECT_EQ(s(error->text()), "не удалось скачать установщик");
  EXPECT_EQ(s(view(*tab)), "offer");
}

TEST_F(DovrinTabTest, AnAnswerForAClosedTabChangesNothing) {
  engine_.on("GET /v1/dovrin/setup",
             {200, R"({"action":"install"})", "application/json", false, 200});
  auto tab = open();
  tab.reset();
  ASSERT_TRUE(waitFor([&] { return gets() == 1; }));
  QTest::qWait(300);
  EXPECT_EQ(timer_.started, 0);
}

TEST(DovrinTabEngine, AnEngineThatDoesNotListenOrAnswerShowsItsText) {
  // A port nobody listens on.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const QString base = QString("http://127.0.0.1:%1").arg(probe.serverPort());
  probe.close();
  {
    EngineAt at(base);
    DovrinTab tab;
    ASSERT_TRUE(waitFor([&] { return tab.error().has_value(); }));
    EXPECT_EQ(s(*tab.error()),
              "Локальная часть программы не ответила. Закройте окно и откройте его снова.");
  }
  // An engine that never answers: the check's 20 s pass (shortened here).
  FakeEngine engine;
  engine.on("GET /v1/dovrin/setup", {.hold = true});
  EngineAt at(engine.base(),
              [](std::chrono::milliseconds) { return std::chrono::milliseconds(50); });
  DovrinTab tab;
  ASSERT_TRUE(waitFor([&] { return tab.error().has_value(); }));
  EXPECT_EQ(s(*tab.error()), "Время ожидания ответа истекло (20 с).");
}

}  // namespace
}  // namespace qel::app
