#include "app/hostsession.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/app_testutil.h"
#include "app/engineclient.h"
#include "app/layoutcheck_testutil.h"
#include "app/theme.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::s;
using testutil::waitFor;

QJsonObject obj(const char* json) {
  return QJsonDocument::fromJson(json).object();
}

TEST(HostSession, ReadsEachFieldByItsRule) {
  struct Case {
    const char* json;
    qint64 id;
    const char* label;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"id":3,"user":" anna ","state":"active","station":"Console","is_console":true,
          "helper_ready":true})",
       3, "anna", "Активна · консоль · станция Console · id 3 · помощник готов"},
      {R"({"id":"12","state":"Connected"})", 12, "Сеанс 12",
       "Подключена · id 12 · помощник не готов"},
      {R"({"id":7.9,"state":"DISCONNECTED","user":""})", 7, "Сеанс 7",
       "Отключена · id 7 · помощник не готов"},
      {R"({"id":"x","state":"listen","is_console":"true","helper_ready":1})", 0, "Сеанс 0",
       "listen · id 0 · помощник не готов"},
      {R"({"id":null,"user":42,"station":"  "})", 0, "42", "id 0 · помощник не готов"},
      {R"({})", 0, "Сеанс 0", "id 0 · помощник не готов"},
  };
  for (const Case& c : cases) {
    HostSession h = HostSession::from(obj(c.json));
    EXPECT_EQ(h.id, c.id) << c.json;
    EXPECT_EQ(s(h.label()), c.label) << c.json;
    EXPECT_EQ(s(h.detail()), c.detail) << c.json;
  }
}

TEST(HostSession, RanksByStateHelperAndConsole) {
  const std::pair<const char*, int> cases[] = {
      {R"({"state":"active","is_console":true,"helper_ready":true})", -6},
      {R"({"state":"Active","helper_ready":true})", -5},
      {R"({"state":"ACTIVE"})", 0},
      {R"({"state":"connected","is_console":true})", 9},
      {R"({"state":"disconnected","is_console":true,"helper_ready":true})", 34},
      {R"({"state":"down"})", 100},
      {R"({})", 100},
  };
  for (const auto& [json, rank] : cases)
    EXPECT_EQ(hostSessionRank(HostSession::from(obj(json))), rank) << json;
}

TEST(HostSession, ListSortsStablyAndSkipsWhatIsNotAnObject) {
  auto ids = [](const std::vector<HostSession>& l) {
    std::vector<qint64> out;
    for (const HostSession& h : l) out.push_back(h.id);
    return out;
  };
  EXPECT_TRUE(hostSessionList(obj(R"({})")).empty());
  EXPECT_TRUE(hostSessionList(obj(R"({"host_sessions":{"id":1}})")).empty());
  EXPECT_EQ(ids(hostSessionList(obj(R"({"host_sessions":[
      {"id":1,"state":"disconnected","helper_ready":true,"is_console":true},
      5, "x", null,
      {"id":2,"state":"Active"},
      {"id":3,"state":"other"},
      {"id":4,"state":"active"},
      {"id":5,"state":"connected","helper_ready":true}]})"))),
            (std::vector<qint64>{2, 4, 5, 1, 3}));
}

// chooseHostSession on a page of its own against a fake engine.
class ChooseHostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = std::make_unique<QWidget>();
    applyTheme(page_.get());  // as the UI's window has it: its button rule meets the rows
    page_->resize(900, 600);
    page_->show();
  }
  void sessions(const char* list) {
    engine_.on("GET /v1/host-sessions",
               {200, QByteArray(R"({"device_id":"d 1","host_sessions":)") + list + "}"});
  }
  // Starts the choice; the result lands in result_ (done_ counts the calls).
  void choose() {
    chooseHostSession(page_.get(), "d 1/é", "ПК-1", [this](const HostChoice& c) {
      ++done_;
      result_ = c;
    });
  }
  template <class T>
  T* find(const QString& name) const {
    return page_->findChild<T*>(name);
  }
  OverlayDialog* dialog(const char* name) const {
    for (auto* d : page_->findChildren<OverlayDialog*>(name)) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  }
  void pressOutside() {
    QTest::mouseClick(dialog("HostSessionDialog") ? dialog("HostSessionDialog")
                                                  : static_cast<QWidget*>(dialog("confirm")),
                      Qt::LeftButton, {}, QPoint(3, 3));
  }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  std::unique_ptr<QWidget> page_;
  int done_ = 0;
  HostChoice result_;
};

TEST_F(ChooseHostSessionTest, NoSessionsGiveZeroWithoutADialog) {
  sessions("[]");
  choose();
  ASSERT_TRUE(waitFor([&] { return done_ == 1; }));
  EXPECT_FALSE(result_.failed);
  EXPECT_EQ(result_.id, std::optional<qint64>(0));
  EXPECT_EQ(dialog("HostSessionDialog"), nullptr);
  // The device id travels as one query component.
  auto seen = engine_.requests("GET /v1/host-sessions");
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(s(seen[0].path), "/v1/host-sessions?device_id=d%201%2F%C3%A9");
}

TEST_F(ChooseHostSessionTest, OneLiveSessionIsTakenWithoutAsking) {
  sessions(R"([{"id":4,"state":"connected"}])");
  choose();
  ASSERT_TRUE(waitFor([&] { return done_ == 1; }));
  EXPECT_EQ(result_.id, std::optional<qint64>(4));
  EXPECT_EQ(dialog("confirm"), nullptr);
}

TEST_F(ChooseHostSessionTest, OneDisconnectedSessionAsksFirst) {
  for (int answer = 0; answer < 3; answer++) {  // open, cancel, press outside
    done_ = 0;
    sessions(R"([{"id":9,"state":"disconnected","user":"boris","helper_ready":true}])");
    choose();
    ASSERT_TRUE(waitFor([&] { return dialog("confirm") != nullptr; }));
    OverlayDialog* d = dialog("confirm");
    EXPECT_EQ(s(d->titleLabel()->text()), "boris");
    EXPECT_EQ(s(d->findChild<QLabel*>("confirmText")->text()),
              "Единственный сеанс отключён. Картинка может быть застывшей, а действия до "
              "рабочего стола не дойдут.");
    EXPECT_EQ(s(d->findChild<QPushButton*>("yes")->text()), "Открыть");
    if (answer == 0) d->findChild<QPushButton*>("yes")->click();
    if (answer == 1) d->findChild<QPushButton*>("no")->click();
    if (answer == 2) pressOutside();
    ASSERT_TRUE(waitFor([&] { return done_ == 1; }));
    EXPECT_EQ(result_.id, answer == 0 ? std::optional<qint64>(9) : std::nullopt) << answer;
  }
}

TEST_F(ChooseHostSessionTest, SeveralSessionsAreListedBestFirstAndPickedWithTheRightQuestion) {
  sessions(R"([{"id":1,"state":"disconnected","is_console":true,"helper_ready":true,"user":"a"},
               {"id":2,"state":"Active","user":"b"},
               {"id":3,"state":"active","helper_ready":true,"user":"c"}])");
  choose();
  ASSERT_TRUE(waitFor([&] { return dialog("HostSessionDialog") != nullptr; }));
  auto* list = static_cast<HostSessionDialog*>(dialog("HostSessionDialog"));
  EXPECT_EQ(s(list->titleLabel()->text()), "Сеанс на ПК-1");
  auto row = [&](int i) { return list->findChild<QPushButton*>(QString("session-%1").arg(i)); };
  EXPECT_EQ(s(row(0)->findChild<QLabel*>("label")->text()), "c");
  EXPECT_EQ(s(row(1)->findChild<QLabel*>("label")->text()), "b");
  EXPECT_EQ(s(row(1)->findChild<QLabel*>("detail")->text()), "Активна · id 2 · помощник не готов");
  EXPECT_EQ(s(row(2)->findChild<QLabel*>("label")->text()), "a");
  // Each row has room for both its lines.
  ASSERT_TRUE(waitFor([&] { return row(2)->isVisible() && row(2)->height() > 0; }));
  EXPECT_EQ(testutil::clippedLabels(list).join("; ").toStdString(), "");
  EXPECT_GE(row(0)->height(), 58);

  // The disconnected one asks the "отключён" question even with its helper ready; no keeps the
  // list open.
  row(2)->click();
  ASSERT_NE(dialog("confirm"), nullptr);
  EXPECT_EQ(s(dialog("confirm")->findChild<QLabel*>("confirmText")->text()),
            "Сеанс «a» отключён. Картинка может быть застывшей, а действия до рабочего стола не "
            "дойдут.");
  EXPECT_FALSE(dialog("confirm")->titleLabel()->isVisible());
  dialog("confirm")->findChild<QPushButton*>("no")->click();
  QTest::qWait(20);
  EXPECT_EQ(done_, 0);
  ASSERT_NE(dialog("HostSessionDialog"), nullptr);

  // Not ready: the helper question; a press outside it also keeps the list.
  row(1)->click();
  ASSERT_NE(dialog("confirm"), nullptr);
  EXPECT_EQ(s(dialog("confirm")->findChild<QLabel*>("confirmText")->text()),
            "Помощник в сеансе «b» ещё не готов. Экран может не принять действия.");
  EXPECT_EQ(s(dialog("confirm")->findChild<QPushButton*>("yes")->text()), "Продолжить");
  QTest::mouseClick(dialog("confirm"), Qt::LeftButton, {}, QPoint(3, 3));
  QTest::qWait(20);
  EXPECT_EQ(done_, 0);
  ASSERT_NE(dialog("HostSessionDialog"), nullptr);
  row(1)->click();
  dialog("confirm")->findChild<QPushButton*>("yes")->click();
  ASSERT_TRUE(waitFor([&] { return done_ == 1; }));
  EXPECT_EQ(result_.id, std::optional<qint64>(2));
  QTest::qWait(20);
  EXPECT_EQ(dialog("HostSessionDialog"), nullptr);
}

TEST_F(ChooseHostSessionTest, AReadyHelperIsTakenAtOnceAndOutsideCancels) {
  sessions(R"([{"id":5,"state":"active","helper_ready":true},{"id":6,"state":"active"}])");
  choose();
  ASSERT_TRUE(waitFor([&] { return dialog("HostSessionDialog") != nullptr; }));
  dialog("HostSessionDialog")->findChild<QPushButton*>("session-0")->click();
  ASSERT_TRUE(waitFor([&] { return done_ == 1; }));
  EXPECT_EQ(result_.id, std::optional<qint64>(5));

  choose();
  ASSERT_TRUE(waitFor([&] { return dialog("HostSessionDialog") != nullptr; }));
  pressOutside();
  ASSERT_TRUE(waitFor([&] { return done_ == 2; }));
  EXPECT_EQ(result_.id, std::nullopt);
  EXPECT_FALSE(result_.failed);
}

TEST_F(ChooseHostSessionTest, EngineErrorsReachTheCaller) {
  engine_.on("GET /v1/host-sessions", {502, R"({"error":"нет связи с сервером"})"});
  choose();
  ASSERT_TRUE(waitFor([&] { return done_ == 1; }));
  EXPECT_TRUE(result_.failed);
  EXPECT_EQ(s(result_.error), "нет связи с сервером");
  EXPECT_EQ(result_.id, std::nullopt);
}

TEST_F(ChooseHostSessionTest, APageClosedMeanwhileGetsNothingAndNoDialog) {
  engine_.on("GET /v1/host-sessions",
             {200, R"({"host_sessions":[{"id":1},{"id":2}]})", "application/json", false, 200});
  choose();
  page_.reset();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("GET /v1/host-sessions").size() == 1; }));
  QTest::qWait(400);
  EXPECT_EQ(done_, 0);
}

}  // namespace
}  // namespace qel::app
