#include "app/invitepage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/app_testutil.h"
#include "app/engineclient.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::s;
using testutil::waitFor;

constexpr char kInvitation[] =
    R"({"code":"123456789","password":"123456","name":"ONESHOT","device_id":"os1",)"
    R"("host_device_id":"agent1","host_via":"agent","note":"Приглашение без кода откроет ваш )"
    R"(экран через установленный агент."})";

DeviceRecord device(const char* id, const char* name, const char* status, const char* org,
                    const char* label = "") {
  return {.id = id, .name = name, .label = label, .status = status, .orgName = org};
}

// The invite page in a window against a fake engine; the 2 s poll runs every 20 ms.
class InvitePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invitePollInterval() = 20ms;
    engine_.on("POST /v1/invite/stop", {200, R"({"ok":true})"});
    engine_.on("POST /v1/invite/cancel", {200, R"({"status":"cancelled"})"});
    devices_ = {device("agent1", "MY-PC", "online", "Ромашка"),
                device("os1", "MY-PC", "online", "Ромашка"),
                device("d2", " Бухгалтерия ", "online", "Ромашка", "Анна, 2 этаж"),
                device("d3", "", "offline", "Ромашка"), device("d4", "Склад", "online", "Лютик")};
  }
  void TearDown() override { invitePollInterval() = 2s; }
  void open(Answer start, int width = 1000) {
    engine_.on("POST /v1/invite/start", start);
    window_.resize(width, 640);
    page_ = new InvitePage(
        devices_, [this](const QString& id) { edited_ << id; }, &window_);
    page_->resize(width, 640);
    window_.show();
    ASSERT_TRUE(waitFor([&] { return !page_->busy(); }));
  }
  template <class T = QWidget>
  T* w(const char* name) {
    T* x = window_.findChild<T*>(name);
    EXPECT_NE(x, nullptr) << name;
    return x;
  }
  bool shown(const char* name) {
    auto* x = window_.findChild<QWidget*>(name);
    return x && x->isVisible();
  }
  InviteWaitDialog* waitDialog() {
    return window_.findChild<InviteWaitDialog*>("InviteWaitDialog");
  }
  void press(QWidget* tile) { QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(5, 5)); }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  QWidget window_;
  QPointer<InvitePage> page_;
  std::vector<DeviceRecord> devices_;
  QStringList edited_;
};

TEST_F(InvitePageTest, ShowsTheCodeAndTheOtherComputersOfTheOrganisation) {
  open({200, kInvitation});
  EXPECT_EQ(engine_.requests("POST /v1/invite/start")[0].json(), QJsonObject{});
  EXPECT_EQ(s(w<QLabel>("code")->text()), "123 456 789");
  EXPECT_EQ(s(w<QLabel>("password")->text()), "12-34-56");
  EXPECT_EQ(s(w<QLabel>("note")->text()),
            "Приглашение без кода откроет ваш экран через установленный агент.");
  EXPECT_TRUE(w<QLabel>("hint")->text().contains("кнопкой «По коду»"));
  // This PC's own entries are left out.
  EXPECT_EQ(window_.findChild<QWidget*>("tile-agent1"), nullptr);
  EXPECT_EQ(window_.findChild<QWidget*>("tile-os1"), nullptr);
  QWidget* d2 = w("tile-d2");
  EXPECT_EQ(s(d2->findChild<QLabel*>("name")->text()), "Бухгалтерия");
  EXPECT_EQ(s(d2->findChild<QLabel*>("noteText")->text()), "Анна, 2 этаж");
  EXPECT_EQ(s(d2->findChild<QLabel*>("status")->text()), "● В сети");
  QWidget* d3 = w("tile-d3");
  EXPECT_EQ(s(d3->findChild<QLabel*>("name")->text()), "d3");
  EXPECT_EQ(s(d3->findChild<QLabel*>("noteText")->text()), "Добавить описание");
  EXPECT_EQ(s(d3->findChild<QLabel*>("status")->text()), "● Не в сети");
  // Groups as the workbench orders them.
  EXPECT_EQ(s(w<QLabel>("group-0")->text()), "Лютик");
  EXPECT_EQ(s(w<QLabel>("group-1")->text()), "Ромашка");
  // The pencil opens the workbench's description editor for the device.
  d3->findChild<QPushButton*>("note")->click();
  EXPECT_EQ(edited_, QStringList{"d3"});
  EXPECT_TRUE(engine_.requests("POST /v1/invite/call").isEmpty());
}

TEST_F(InvitePageTest, TheLayoutStacksBelow860Pixels) {
  open({200, kInvitation}, 900);
  EXPECT_TRUE(page_->sideBySide());
  page_->resize(700, 640);
  EXPECT_FALSE(page_->sideBySide());
  EXPECT_GT(w("devices")->y(), w("zoneScroll")->y());
}

TEST_F(InvitePageTest, AnOpenInvitationIsAdoptedAndAnEmptyNoteHasItsHint) {
  devices_ = {device("agent1", "MY-PC", "online", "")};
  engine_.on("GET /v1/invite", {200, R"({"code":"987654321","password":"654321",)"
                                     R"("host_device_id":"agent1","device_id":"os1"})"});
  open({409, R"({"error":"Приглашение уже открыто на этом компьютере."})"});
  EXPECT_FALSE(page_->error().has_value());
  EXPECT_EQ(s(w<QLabel>("code")->text()), "987 654 321");
  EXPECT_EQ(s(w<QLabel>("note")->text()),
            "Нажмите компьютер организации. На нём появится запрос подключиться к вам.");
  EXPECT_EQ(s(w<QLabel>("noDevices")->text()), "Других компьютеров организации нет.");
}

TEST_F(InvitePageTest, StartErrorsOfferRetryAndCopiedStaysCopied) {
  open({400, R"({"error":"Рядом с программой нет qel-oneshot.exe. Приглашение недоступно."})"});
  EXPECT_TRUE(shown("error"));
  EXPECT_EQ(s(w<QLabel>("error")->text()),
            "Рядом с программой нет qel-oneshot.exe. Приглашение недоступно.");
  EXPECT_FALSE(shown("code"));
  engine_.on("POST /v1/invite/start", {200, kInvitation, "application/json", false, 100});
  w<QPushButton>("retry")->click();
  // The error stays until the answer replaces it; no progress indicator.
  EXPECT_FALSE(shown("busy"));
  EXPECT_TRUE(shown("error"));
  ASSERT_TRUE(waitFor([&] { return shown("code"); }));
  EXPECT_FALSE(shown("error"));

  w<QPushButton>("copy")->click();
  EXPECT_EQ(s(QApplication::clipboard()->text()), "123 456 789\n12-34-56");
  EXPECT_EQ(s(w<QPushButton>("copy")->text()), "Скопировано");
  engine_.on("POST /v1/invite/start", {502, R"({"error":"Сервер не выдал код приглашения."})"});
  page_->start();
  ASSERT_TRUE(waitFor([&] { return shown("retry"); }));
  engine_.on("POST /v1/invite/start", {200, kInvitation});
  w<QPushButton>("retry")->click();
  ASSERT_TRUE(waitFor([&] { return shown("code"); }));
  EXPECT_EQ(s(w<QPushButton>("copy")->text()), "Скопировано");
}

TEST_F(InvitePageTest, AnOfflineComputerGetsANoticeAndNoRequest) {
  open({200, kInvitation});
  press(w("tile-d3"));
  EXPECT_TRUE(shown("notice"));
  EXPECT_EQ(s(w<QLabel>("notice")->text()), "«d3» сейчас не в сети.");
  EXPECT_EQ(waitDialog(), nullptr);
  EXPECT_TRUE(engine_.requests("POST /v1/invite/call").isEmpty());
}

TEST_F(InvitePageTest, TheWaitAsksUntilTheAnswerComes) {
  open({200, kInvitation});
  engine_.on("POST /v1/invite/call", {200, R"({"status":"waiting","session_id":" s1 "})"});
  engine_.on("GET /v1/invite/call/s1", {200, R"({"status":"waiting"})"});
  press(w("tile-d2"));
  InviteWaitDialog* d = waitDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(s(d->titleLabel()->text()), "Приглашение: Бухгалтерия");
  EXPECT_EQ(s(d->message()), "Ждём ответ на том компьютере.");
  EXPECT_TRUE(d->findChild<QPushButton*>("cancel")->isVisible());
  EXPECT_EQ(s(d->findChild<QPushButton*>("hide")->text()), "Скрыть");
  ASSERT_TRUE(waitFor([&] { return engine_.requests("GET /v1/invite/call/s1").size() >= 2; }));
  EXPECT_EQ(engine_.requests("POST /v1/invite/call")[0].json(), (QJsonObject{{"device_id", "d2"}}));
  engine_.on("GET /v1/invite/call/s1", {200, R"({"status":"pending"})"});
  const int asked = engine_.requests("GET /v1/invite/call/s1").size();
  ASSERT_TRUE(
      waitFor([&] { return engine_.requests("GET /v1/invite/call/s1").size() >= asked + 2; }));
  EXPECT_TRUE(d->waiting());
  engine_.on("GET /v1/invite/call/s1", {200, R"({"status":"accepted","comment":" иду "})"});
  ASSERT_TRUE(waitFor([&] { return !d->waiting(); }));
  EXPECT_TRUE(d->accepted());
  EXPECT_EQ(s(d->message()), "Приглашение принято. Сеанс экрана откроется на том компьютере.");
  EXPECT_EQ(s(d->comment().value_or("")), "иду");
  EXPECT_FALSE(d->findChild<QPushButton*>("cancel")->isVisible());
  EXPECT_EQ(s(d->findChild<QPushButton*>("hide")->text()), "Закрыть");
  // No more questions once answered.
  const int done = engine_.requests("GET /v1/invite/call/s1").size();
  QTest::qWait(80);
  EXPECT_EQ(engine_.requests("GET /v1/invite/call/s1").size(), done);
  // A click beside the dialog does not close it; "Закрыть" does, without withdrawing.
  QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(d->isVisible());
  QPointer<InviteWaitDialog> gone(d);
  d->findChild<QPushButton*>("hide")->click();
  ASSERT_TRUE(waitFor([&] { return gone.isNull(); }));
  EXPECT_TRUE(engine_.requests("POST /v1/invite/cancel").isEmpty());
}

TEST_F(InvitePageTest, AnswersAndFailuresOfTheWait) {
  struct Case {
    Answer call, status;
    std::string message;
  };
  const Case cases[] = {
      {{200, R"({"session_id":"s1"})"},
       {200, R"({"status":"declined"})"},
       "Приглашение не принято."},
      {{200, R"({"session_id":"s1"})"}, {200, R"({"status":"timeout"})"}, "Нет ответа."},
      {{200, R"({"session_id":"s1"})"}, {200, R"({"comment":"x"})"}, "Приглашение не принято."},
      {{200, R"({"session_id":"s1"})"}, {401, R"({"error":"сначала войдите"})"}, "сначала войдите"},
      {{200, R"({"status":"waiting"})"}, {}, "Сервер не открыл приглашение."},
      {{409, R"({"error":"Сначала откройте приглашение."})"}, {}, "Сначала откройте приглашение."},
      {{502, R"({"error":"Не удалось отправить приглашение."})"},
       {},
       "Не удалось отправить приглашение."},
  };
  open({200, kInvitation});
  for (const Case& c : cases) {
    engine_.on("POST /v1/invite/call", c.call);
    engine_.on("GET /v1/invite/call/s1", c.status);
    press(w("tile-d4"));
    InviteWaitDialog* d = waitDialog();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(waitFor([&] { return !d->waiting(); }));
    EXPECT_EQ(s(d->message()), c.message);
    EXPECT_FALSE(d->accepted());
    QPointer<InviteWaitDialog> gone(d);
    d->findChild<QPushButton*>("hide")->click();
    ASSERT_TRUE(waitFor([&] { return gone.isNull(); }));
  }
}

TEST_F(InvitePageTest, CancelBeforeTheEngineAnsweredWithdrawsOnceTheIdArrives) {
  open({200, kInvitation});
  engine_.on("POST /v1/invite/call",
             {200, R"({"status":"waiting","session_id":"late"})", "application/json", false, 150});
  press(w("tile-d2"));
  QPointer<InviteWaitDialog> d = waitDialog();
  ASSERT_TRUE(d);
  d->findChild<QPushButton*>("cancel")->click();
  ASSERT_TRUE(waitFor([&] { return d.isNull(); }));
  EXPECT_TRUE(engine_.requests("POST /v1/invite/cancel").isEmpty());
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/invite/cancel").size() == 1; }));
  EXPECT_EQ(engine_.requests("POST /v1/invite/cancel")[0].json(),
            (QJsonObject{{"session_id", "late"}}));
  QTest::qWait(60);
  EXPECT_TRUE(engine_.requests("GET /v1/invite/call/late").isEmpty());
}

TEST_F(InvitePageTest, CancelWhileWaitingWithdrawsAndHideDoesNot) {
  open({200, kInvitation});
  engine_.on("POST /v1/invite/call", {200, R"({"session_id":"s1"})"});
  engine_.on("GET /v1/invite/call/s1", {200, R"({"status":"waiting"})"});
  press(w("tile-d2"));
  QPointer<InviteWaitDialog> d = waitDialog();
  ASSERT_TRUE(waitFor([&] { return !engine_.requests("GET /v1/invite/call/s1").isEmpty(); }));
  d->findChild<QPushButton*>("cancel")->click();
  ASSERT_TRUE(waitFor([&] { return d.isNull(); }));
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/invite/cancel").size() == 1; }));
  const int asked = engine_.requests("GET /v1/invite/call/s1").size();
  QTest::qWait(80);
  EXPECT_LE(engine_.requests("GET /v1/invite/call/s1").size(), asked + 1);

  press(w("tile-d2"));
  d = waitDialog();
  ASSERT_TRUE(
      waitFor([&] { return engine_.requests("GET /v1/invite/call/s1").size() > asked + 1; }));
  d->findChild<QPushButton*>("hide")->click();
  ASSERT_TRUE(waitFor([&] { return d.isNull(); }));
  const int hidden = engine_.requests("GET /v1/invite/call/s1").size();
  QTest::qWait(80);
  EXPECT_LE(engine_.requests("GET /v1/invite/call/s1").size(), hidden + 1);
  EXPECT_EQ(engine_.requests("POST /v1/invite/cancel").size(), 1);
}

TEST_F(InvitePageTest, ClosingThePageEndsTheInvitation) {
  open({200, kInvitation});
  EXPECT_TRUE(engine_.requests("POST /v1/invite/stop").isEmpty());
  delete page_;
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/invite/stop").size() == 1; }));
  EXPECT_EQ(engine_.requests("POST /v1/invite/stop")[0].json(), QJsonObject{});
}

}  // namespace
}  // namespace qel::app
