#include "app/workbench.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "app/app_testutil.h"
#include "app/companionseat.h"
#include "app/engineclient.h"
#include "app/express.h"
#include "app/expressview.h"
#include "app/expresswarmup.h"
#include "app/layoutcheck_testutil.h"
#include "app/loginpage.h"
#include "app/navigator.h"
#include "app/overlaydialog.h"
#include "app/rdpmarks.h"
#include "app/screenpage.h"
#include "app/spinner.h"
#include "app/updateoffer.h"
#include "app/viewer_testutil.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::FakeViewer;
using testutil::s;
using testutil::waitFor;

std::vector<QString> ids(const std::vector<DeviceRecord>& list) {
  std::vector<QString> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

TEST(WorkbenchDevices, WindowTabIndexAndMarksStillOpen) {
  std::vector<std::pair<QString, QString>> tabs{{"a", ""}, {"a", "w1"}, {"b", "w1"}};
  EXPECT_EQ(indexOfWindowTab(tabs, "a", ""), 0);
  EXPECT_EQ(indexOfWindowTab(tabs, "b", "w1"), 2);
  EXPECT_EQ(indexOfWindowTab(tabs, "b", ""), -1);
  QMap<QString, QString> marks{{"a", "s1"}, {"b", "s2"}};
  EXPECT_EQ(rdpMarksStillOpen(marks, {"s2", "s9"}), (QMap<QString, QString>{{"b", "s2"}}));
  EXPECT_TRUE(rdpMarksStillOpen(marks, {}).isEmpty());
}

// The workbench opened above a home page, as the sign-in opens it, against a fake engine.
class WorkbenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.on("POST /v1/client/update", {200, R"({"state":"current"})"});
    engine_.on("GET /v1/dovrin/seat", {200, R"({"installed":false,"enabled":false})"});
    engine_.on("GET /v1/host-sessions", {200, R"({"host_sessions":[]})"});
    engine_.on("POST /v1/screen", {200, QByteArray(R"({"session_id":"s1","viewer_ws":")") +
                                            viewer_.url().toUtf8() + "\"}"});
  }
  void TearDown() override { workbenchHooks() = {}; }
  void devices(const QByteArray& list) {
    engine_.on("GET /v1/devices", {200, R"({"devices":)" + list + "}"});
  }
  void start(const char* org = "Ромашка") {
    nav_ = std::make_unique<Navigator>();
    nav_->resize(1200, 800);
    nav_->push(new QWidget);
    page_ = new WorkbenchPage(org);
    nav_->push(page_);
    nav_->show();
    ASSERT_TRUE(waitFor([&] { return !st().loading; }));
    QTest::qWait(10);
  }
  WorkbenchState& st() { return page_->state(); }
  QWidget* tile(const QString& id) {
    QWidget* t = nullptr;
    waitFor([&] {
      t = page_->findChild<QWidget*>("tile-" + id);
      return t && t->findChild<QLabel*>("title");
    });
    return t;
  }
  QString text(const QString& id, const char* child) {
    QWidget* t = tile(id);
    if (!t) return "(no tile)";
    if (auto* l = t->findChild<QLabel*>(child)) return l->text();
    if (auto* b = t->findChild<QPushButton*>(child)) return b->text();
    return "(none)";
  }
  QPushButton* mode(const QString& id, const char* name) {
    return tile(id)->findChild<QPushButton*>(name);
  }
  QFrame* tabBox(const QString& name) { return page_->findChild<QFrame*>(name); }
  QToolButton* tabButton(const QString& name, const char* part = "tab") {
    QFrame* box = tabBox(name);
    return box ? box->findChild<QToolButton*>(part) : nullptr;
  }
  OverlayDialog* dialog(const char* name) {
    for (auto* d : nav_->findChildren<OverlayDialog*>(name)) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  }
  QList<testutil::SeenRequest> deletes() {
    QList<testutil::SeenRequest> out;
    for (const auto& r : engine_.requests()) {
      if (r.method == "DELETE") out << r;
    }
    return out;
  }
  // Picks the first saved login of the accounts dialog once its list is in.
  void pickAccount(bool console = false) {
    ASSERT_TRUE(waitFor([&] {
      return dialog("rdpAccounts") &&
             !dialog("rdpAccounts")->findChildren<QAbstractButton*>("account").isEmpty();
    }));
    if (console) dialog("rdpAccounts")->findChild<QAbstractButton*>("console")->click();
    dialog("rdpAccounts")->findChildren<QAbstractButton*>("account")[0]->click();
  }
  // Opens a screen tab of the device through its "Экран" button.
  void openScreen(const QString& id) {
    const std::size_t before = st().tabs.size();
    mode(id, "screen")->click();
    ASSERT_TRUE(waitFor([&] { return st().tabs.size() == before + 1; }));
  }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  FakeViewer viewer_;
  std::unique_ptr<Navigator> nav_;
  WorkbenchPage* page_ = nullptr;
};

TEST_F(WorkbenchTest, ShowsTheDevicesAsTilesInGroups) {
  devices(R"([{"id":"b","name":"b","status":"offline","org_name":"Бета","rdp_ready":"true"},
              {"id":"A","name":"A","status":"offline","label":"a","org_name":"альфа"},
              {"id":"c","name":"c","status":"online","label":"склад №1","rdp_ready":"false"},
              {"id":"d","name":"d","status":"online","rdp_ready":"true"}])");
  start();
  EXPECT_EQ(ids(st().devices), (std::vector<QString>{"d", "c", "A", "b"}));
  EXPECT_EQ(s(page_->findChild<QLabel*>("orgName")->text()), "Ромашка");
  auto* groups = page_->findChild<QWidget*>("groups");
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(s(groups->findChild<QLabel*>("group-0")->text()), "альфа");
  EXPECT_EQ(s(groups->findChild<QLabel*>("group-1")->text()), "Бета");
  EXPECT_EQ(s(groups->findChild<QLabel*>("group-2")->text()), "Без организации");

  EXPECT_EQ(s(text("c", "title")), "c");
  EXPECT_EQ(s(text("c", "noteText")), "склад №1");
  EXPECT_EQ(s(text("A", "noteText")), "Добавить описание");  // the label is the name
  EXPECT_EQ(s(text("c", "status")), "В сети");
  EXPECT_EQ(s(text("b", "status")), "Не в сети");
  EXPECT_TRUE(mode("c", "screen")->isEnabled());
  EXPECT_FALSE(mode("b", "screen")->isEnabled());
  EXPECT_FALSE(mode("c", "rdp")->isEnabled());  // online, not RDP-ready
  EXPECT_FALSE(mode("b", "rdp")->isEnabled());  // RDP-ready, offline
  EXPECT_TRUE(mode("d", "rdp")->isEnabled());

  // Selecting a tile marks it.
  QTest::mouseClick(tile("d"), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(st().selectedDevice, std::optional<QString>("d"));
  EXPECT_EQ(s(text("d", "status")), "В сети · выбран");
  // A refreshed list without it drops the selection.
  devices(R"([{"id":"c","name":"c","status":"online"}])");
  page_->load();
  ASSERT_TRUE(waitFor([&] { return st().devices.size() == 1; }));
  EXPECT_EQ(st().selectedDevice, std::nullopt);
}

// One-shot entries carry a mark; this PC's own entry says so and offers no screen of itself.
TEST_F(WorkbenchTest, OneShotDevicesAreMarkedAndThisPCOffersNoScreen) {
  devices(R"([{"id":"m","name":"m","status":"online","oneshot":"false","this_pc":"false"},
              {"id":"o","name":"oneshot-OTHER","status":"online","oneshot":"true"},
              {"id":"me","name":"oneshot-ME","status":"online","oneshot":"true","this_pc":"true"},
              {"id":"agent","name":"ME","status":"online","this_pc":"true"}])");
  start();
  struct {
    const char* id;
    const char* kind;  // nullptr: no mark
    bool screen;
  } cases[] = {
      {"m", nullptr, true},
      {"o", "Разовый доступ", true},
      {"me", "Этот ПК · разовый доступ", false},
      {"agent", "Этот ПК", false},
  };
  for (const auto& c : cases) {
    auto* kind = tile(c.id)->findChild<QLabel*>("kind");
    if (c.kind == nullptr) {
      EXPECT_EQ(kind, nullptr) << c.id;
    } else {
      ASSERT_NE(kind, nullptr) << c.id;
      EXPECT_EQ(s(kind->text()), c.kind) << c.id;
    }
    EXPECT_EQ(mode(c.id, "screen")->isEnabled(), c.screen) << c.id;
    // The mark moves nothing: the buttons and the status line sit where the unmarked tile has
    // them.
    for (const char* b : {"window", "screen", "rdp"}) {
      EXPECT_EQ(mode(c.id, b)->mapTo(tile(c.id), QPoint()),
                mode("m", b)->mapTo(tile("m"), QPoint()))
          << c.id << " " << b;
    }
    EXPECT_EQ(tile(c.id)->findChild<QLabel*>("status")->mapTo(tile(c.id), QPoint()),
              tile("m")->findChild<QLabel*>("status")->mapTo(tile("m"), QPoint()))
        << c.id;
  }
  EXPECT_EQ(s(mode("me", "screen")->toolTip()), "Это этот компьютер");
  // A click on the disabled button opens nothing.
  const std::size_t before = st().tabs.size();
  QTest::mouseClick(mode("me", "screen"), Qt::LeftButton);
  EXPECT_EQ(st().tabs.size(), before);
}

TEST_F(WorkbenchTest, LoadFailuresShowTheCleanedTextAndKeepTheLastList) {
  engine_.on("GET /v1/devices", {502, R"({"error":"Exception: сервер недоступен"})"});
  start();
  auto* centred = page_->findChild<QLabel*>("loadError");
  EXPECT_TRUE(centred->isVisible());
  EXPECT_EQ(s(centred->text()), "сервер недоступен");

  devices(R"([])");
  auto* refresh = page_->findChild<QToolButton*>("refresh");
  ASSERT_TRUE(refresh->isVisible());
  refresh->click();
  EXPECT_FALSE(refresh->isEnabled());  // a load runs
  ASSERT_TRUE(waitFor([&] { return !st().loading; }));
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_FALSE(st().error.has_value());
  ASSERT_TRUE(waitFor([&] { return page_->findChild<QLabel*>("noDevices") != nullptr; }));
  EXPECT_EQ(s(page_->findChild<QLabel*>("noDevices")->text()), "Нет компьютеров");

  devices(R"([{"id":"x","name":"X","status":"online"}])");
  page_->load();
  ASSERT_TRUE(waitFor([&] { return st().devices.size() == 1 && !st().loading; }));
  const std::pair<Answer, const char*> failures[] = {
      {{502, R"({"error":"dial tcp: connection refused"})"}, kServerUnreachable},
      {{200, R"({"devices":{"id":"x"}})"}, "Ответ без списка компьютеров."},
      {{200, R"({"devices":["x"]})"}, "Ответ с непонятным компьютером в списке."},
  };
  for (const auto& [answer, shown] : failures) {
    engine_.on("GET /v1/devices", answer);
    page_->load();
    ASSERT_TRUE(waitFor([&] { return !st().loading; }));
    EXPECT_EQ(ids(st().devices), std::vector<QString>{"x"}) << shown;
    auto* line = page_->findChild<QLabel*>("error");
    EXPECT_TRUE(line->isVisible()) << shown;
    EXPECT_EQ(s(line->text()), shown);
    EXPECT_TRUE(tile("x")->isVisible());
  }
}

TEST_F(WorkbenchTest, TheDescriptionDialogSavesOnlyAChange) {
  devices(R"([{"id":"d/1","name":"ПК","status":"online","label":"старое"}])");
  engine_.on("PATCH /v1/devices/d%2F1/label", {200, R"j({"label":"новое (сервер)"})j"});
  start();
  auto edit = [&](const QString& typed, bool enter) {
    tile("d/1")->findChild<QPushButton*>("note")->click();
    OverlayDialog* d = dialog("DescriptionDialog");
    EXPECT_NE(d, nullptr);
    if (!d) return;
    EXPECT_EQ(s(d->titleLabel()->text()), "Описание");
    auto* field = d->findChild<QLineEdit*>("field");
    EXPECT_EQ(field->maxLength(), 120);
    EXPECT_EQ(s(field->placeholderText()), "Коротко, для себя");
    field->setText(typed);
    if (enter) {
      QTest::keyClick(field, Qt::Key_Return);
    } else {
      d->findChild<QPushButton*>("save")->click();
    }
  };
  edit(" старое ", false);  // unchanged once trimmed: nothing is sent
  QTest::qWait(50);
  EXPECT_TRUE(engine_.requests("PATCH /v1/devices/d%2F1/label").isEmpty());

  edit(" новое ", true);
  ASSERT_TRUE(waitFor([&] { return st().devices[0].label == "новое (сервер)"; }));
  auto seen = engine_.requests("PATCH /v1/devices/d%2F1/label");
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].json(), (QJsonObject{{"label", "новое"}}));
  EXPECT_EQ(s(text("d/1", "noteText")), "новое (сервер)");

  // Clearing sends an empty label; a reply without one keeps what was sent.
  engine_.on("PATCH /v1/devices/d%2F1/label", {200, "{}"});
  edit("  ", false);
  ASSERT_TRUE(waitFor([&] { return st().devices[0].label.isEmpty(); }));
  EXPECT_EQ(engine_.requests("PATCH /v1/devices/d%2F1/label").last().json(),
            (QJsonObject{{"label", ""}}));
  EXPECT_EQ(s(text("d/1", "noteText")), "Добавить описание");

  // A refusal shows in the error line and keeps the label; cancel sends nothing.
  engine_.on("PATCH /v1/devices/d%2F1/label", {502, R"({"error":"нет прав"})"});
  edit("третье", false);
  ASSERT_TRUE(waitFor([&] { return st().error.has_value(); }));
  EXPECT_EQ(s(*st().error), "нет прав");
  EXPECT_TRUE(st().devices[0].label.isEmpty());
  tile("d/1")->findChild<QPushButton*>("note")->click();
  dialog("DescriptionDialog")->findChild<QPushButton*>("cancel")->click();
  QTest::qWait(50);
  EXPECT_EQ(engine_.requests("PATCH /v1/devices/d%2F1/label").size(), 3);
}

TEST_F(WorkbenchTest, ScreenOpensAfterTheHostSessionChoiceAndThenSelectsItsTab) {
  devices(R"([{"id":"a","name":"ПК-А","label":"Бухгалтерия","status":"online"}])");
  // The open's answer waits until the busy look has been seen.
  const Answer opened{
      200, QByteArray(R"({"session_id":"s1","viewer_ws":")") + viewer_.url().toUtf8() + "\"}"};
  engine_.on("POST /v1/screen", {.hold = true});
  start();
  mode("a", "screen")->click();
  EXPECT_EQ(st().busyKey, std::optional<QString>("a:screen"));
  ASSERT_TRUE(waitFor([&] { return mode("a", "screen")->property("look") == "busy"; }));
  EXPECT_FALSE(mode("a", "screen")->isEnabled());
  // Busy reads as progress: a turning indicator where the text was.
  auto* spinner = mode("a", "screen")->findChild<Spinner*>("busy");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/screen").size() == 1; }));
  EXPECT_TRUE(st().tabs.empty());
  engine_.on("POST /v1/screen", opened);
  engine_.release("POST /v1/screen");
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 1; }));
  EXPECT_EQ(st().busyKey, std::nullopt);
  auto posts = engine_.requests("POST /v1/screen");
  ASSERT_EQ(posts.size(), 1);
  // No host sessions: no host_session_id; the name is the device's title.
  EXPECT_EQ(posts[0].json(), (QJsonObject{{"device_id", "a"}, {"name", "Бухгалтерия"}}));
  const OpenSession& tab = *st().tabs[0];
  EXPECT_EQ(s(tab.sessionId), "s1");
  EXPECT_EQ(s(tab.title), "Бухгалтерия");
  EXPECT_EQ(st().selectedTab, 1);
  EXPECT_EQ(s(tabButton("tab-1")->text()), "Бухгалтерия");
  EXPECT_TRUE(tabBox("tab-1")->property("selected").toBool());
  EXPECT_EQ(s(tabButton("tab-1", "close")->toolTip()), "Закрыть");
  ASSERT_NE(st().screenPage(tab), nullptr);
  EXPECT_TRUE(st().screenPage(tab)->isVisible());
  EXPECT_TRUE(waitFor([&] { return viewer_.open() == 1; }));
  // The refresh button is gone while a session tab is in front; the tile says a session is open.
  EXPECT_FALSE(page_->findChild<QToolButton*>("refresh")->isVisible());
  auto* strip = page_->findChild<QScrollArea*>("toolbarStrip");
  EXPECT_TRUE(strip->isVisible());
  // A 40 px band; in a window narrower than the toolbar it scrolls sideways and its scroll bar
  // leaves the buttons whole.
  EXPECT_EQ(strip->height(), 40);
  for (int width : {1700, 900}) {
    nav_->resize(width, 800);
    ASSERT_TRUE(waitFor([&] { return strip->width() < width; }));
    QTest::qWait(20);
    ASSERT_NE(strip->widget(), nullptr);
    EXPECT_EQ(strip->horizontalScrollBar()->maximum() > 0, width == 900) << width;
    EXPECT_GE(strip->viewport()->height(), strip->widget()->sizeHint().height()) << width;
    EXPECT_EQ(s(testutil::clippedLabels(strip).join("; ")), "") << width;
  }
  tabButton("tab-0")->click();
  EXPECT_TRUE(page_->findChild<QToolButton*>("refresh")->isVisible());
  EXPECT_EQ(s(text("a", "status")), "Сеанс открыт");
  // "Экран" again selects the tab without asking the engine.
  mode("a", "screen")->click();
  EXPECT_EQ(st().selectedTab, 1);
  QTest::qWait(50);
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 1);
  EXPECT_EQ(engine_.requests("GET /v1/host-sessions").size(), 1);
}

TEST_F(WorkbenchTest, TheChosenSessionIsSentAndCancelOrFailureOpensNothing) {
  devices(R"([{"id":"a","name":"A","status":"online"}])");
  engine_.on("GET /v1/host-sessions",
             {200, R"({"host_sessions":[{"id":2,"state":"active","helper_ready":true},
                                        {"id":5,"state":"connected"}]})"});
  start();
  mode("a", "screen")->click();
  ASSERT_TRUE(waitFor([&] { return dialog("HostSessionDialog") != nullptr; }));
  dialog("HostSessionDialog")->findChild<QPushButton*>("cancel")->click();
  ASSERT_TRUE(waitFor([&] { return !st().busyKey; }));
  EXPECT_TRUE(st().tabs.empty());
  EXPECT_FALSE(st().error.has_value());

  mode("a", "screen")->click();
  ASSERT_TRUE(waitFor([&] { return dialog("HostSessionDialog") != nullptr; }));
  dialog("HostSessionDialog")->findChild<QPushButton*>("session-0")->click();
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 1; }));
  EXPECT_EQ(engine_.requests("POST /v1/screen")[0].json(),
            (QJsonObject{{"device_id", "a"}, {"name", "A"}, {"host_session_id", 2}}));
  page_->closeTab(*st().tabs[0]);

  engine_.on("POST /v1/screen", {502, R"({"error":"Exception: компьютер не в сети"})"});
  mode("a", "screen")->click();
  ASSERT_TRUE(waitFor([&] { return dialog("HostSessionDialog") != nullptr; }));
  dialog("HostSessionDialog")->findChild<QPushButton*>("session-0")->click();
  ASSERT_TRUE(waitFor([&] { return st().error.has_value(); }));
  EXPECT_EQ(s(*st().error), "компьютер не в сети");
  EXPECT_TRUE(st().tabs.empty());
  EXPECT_EQ(st().busyKey, std::nullopt);

  engine_.on("GET /v1/host-sessions", {401, R"({"error":"сначала войдите"})"});
  mode("a", "screen")->click();
  ASSERT_TRUE(waitFor([&] { return st().error == "сначала войдите"; }));
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 2);
}

TEST_F(WorkbenchTest, SharedWindowAndFilesTabsUseTheOneSession) {
  devices(R"([{"id":"a","name":"A","status":"online"}])");
  start();
  openScreen("a");
  DeviceRecord a = st().devices[0];
  // A window tab over the same session; the same window again selects it; a blank title gives
  // the device title; a PNG icon is kept.
  const QString png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJg"
      "gg==";
  page_->openShared(a, "w1", "  Блокнот ", png);
  page_->openShared(a, "w2", "   ", "not png");
  ASSERT_EQ(st().tabs.size(), 3u);
  EXPECT_EQ(s(st().tabs[1]->title), "Блокнот");
  EXPECT_TRUE(st().tabs[1]->windowIcon.has_value());
  EXPECT_EQ(s(st().tabs[2]->title), "A");
  EXPECT_FALSE(st().tabs[2]->windowIcon.has_value());
  page_->openShared(a, "w1", "Блокнот", {});
  EXPECT_EQ(st().tabs.size(), 3u);
  EXPECT_EQ(st().selectedTab, 2);
  for (const auto& t : st().tabs) EXPECT_EQ(s(t->sessionId), "s1");

  // The files tab shares the screen tab's host; a second one selects the first.
  page_->openFiles(*st().tabs[0]);
  ASSERT_EQ(st().tabs.size(), 4u);
  EXPECT_TRUE(st().tabs[3]->files);
  EXPECT_EQ(s(st().tabs[3]->title), "Файлы");
  EXPECT_EQ(st().tabs[3]->host, st().tabs[0]->host);
  EXPECT_NE(page_->findChild<QWidget*>("files-a"), nullptr);
  EXPECT_FALSE(page_->findChild<QWidget*>("toolbarStrip")->isVisible());
  page_->selectTab(1);
  page_->openFiles(*st().tabs[0]);
  EXPECT_EQ(st().tabs.size(), 4u);
  EXPECT_EQ(st().selectedTab, 4);
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 1);

  // With only its window and files tabs left, "Экран" opens a screen tab over the same
  // session; with only the files tab left, it selects that.
  // (a files tab counts as a tab without a window).
  auto screenTab = st().tabs[0], filesTab = st().tabs[3];
  page_->closeTab(*screenTab);
  page_->closeTab(*filesTab);
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 2; }));
  page_->selectTab(0);
  mode("a", "screen")->click();
  ASSERT_EQ(st().tabs.size(), 3u);
  EXPECT_TRUE(st().tabs[2]->windowId.isEmpty());
  EXPECT_FALSE(st().tabs[2]->files);
  EXPECT_EQ(s(st().tabs[2]->sessionId), "s1");
  page_->openFiles(*st().tabs[2]);
  for (const auto& t : std::vector(st().tabs)) {
    if (!t->files) page_->closeTab(*t);
  }
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 1; }));
  ASSERT_TRUE(st().tabs[0]->files);
  page_->selectTab(0);
  mode("a", "screen")->click();
  EXPECT_EQ(st().tabs.size(), 1u);
  EXPECT_EQ(st().selectedTab, 1);
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 1);
  EXPECT_TRUE(deletes().isEmpty());
}

TEST_F(WorkbenchTest, ClosingTabsMovesTheSelectionAndDeletesTheSessionWithItsLastTab) {
  devices(R"([{"id":"a","name":"A","status":"online"},{"id":"b","name":"B","status":"online"}])");
  start();
  openScreen("a");
  engine_.on("POST /v1/screen", {200, QByteArray(R"({"session_id":"s2","viewer_ws":")") +
                                          viewer_.url().toUtf8() + "\"}"});
  page_->selectTab(0);
  openScreen("b");
  page_->openFiles(*st().tabs[0]);  // tab 3: files of a
  ASSERT_EQ(st().tabs.size(), 3u);

  // Closing a tab left of the selected one keeps the same tab in front.
  page_->selectTab(2);
  auto files = st().tabs[2];
  page_->closeTab(*st().tabs[0]);  // a's screen; its files tab keeps the session
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 2; }));
  EXPECT_EQ(st().selectedTab, 1);
  EXPECT_EQ(s(st().tabs[0]->sessionId), "s2");
  QTest::qWait(50);
  EXPECT_TRUE(deletes().isEmpty());
  EXPECT_NE(page_->findChild<QWidget*>("files-a"), nullptr);

  // Closing the selected last tab selects the one to its left; its session goes with it.
  page_->selectTab(2);
  page_->closeTab(*files);
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 1; }));
  ASSERT_EQ(deletes().size(), 1);
  EXPECT_EQ(s(deletes()[0].path), "/v1/screen/s1");
  EXPECT_EQ(st().selectedTab, 1);

  // The close button pressed twice closes once; the only tab gone shows the computers tab.
  QToolButton* close = tabButton("tab-1", "close");
  close->click();
  close->click();
  ASSERT_TRUE(waitFor([&] { return st().tabs.empty(); }));
  QTest::qWait(50);
  ASSERT_EQ(deletes().size(), 2);
  EXPECT_EQ(s(deletes()[1].path), "/v1/screen/s2");
  EXPECT_EQ(st().selectedTab, 0);
  EXPECT_TRUE(page_->findChild<QToolButton*>("refresh")->isVisible());
}

// The header follows the selected tab's session (its toolbar's live label changes with the
// frame rate); the tabs themselves stay, so a close button pressed meanwhile takes the click.
TEST_F(WorkbenchTest, ATabPressedWhileTheHeaderFollowsItsSessionTakesTheClick) {
  devices(R"([{"id":"a","name":"A","status":"online"}])");
  start();
  openScreen("a");
  ASSERT_EQ(st().selectedTab, 1);
  QPointer<QToolButton> close = tabButton("tab-1", "close");
  ASSERT_TRUE(close);
  QTest::mousePress(close, Qt::LeftButton);
  st().tabs[0]->host->ping();
  QTest::qWait(30);  // tabs taken away are deleted by then
  ASSERT_TRUE(close) << "the header rebuilt the tab under the pointer";
  QTest::mouseRelease(close, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return st().tabs.empty(); }));
  EXPECT_EQ(st().selectedTab, 0);
  // A new choice of tab still shows at once.
  EXPECT_EQ(tabBox("tab-0")->property("selected").toBool(), true);
}

TEST_F(WorkbenchTest, TwoTabsOfOneSessionClosedTogetherDeleteItOnce) {
  devices(R"([{"id":"a","name":"A","status":"online"}])");
  start();
  openScreen("a");
  page_->openShared(st().devices[0], "w1", "Окно", {});
  page_->openFiles(*st().tabs[0]);
  ASSERT_EQ(st().tabs.size(), 3u);
  // The window tab was never shown (no page), the files tab has no screen page: both close
  // through the window channel's answer, at the same moment as the screen tab.
  auto a = st().tabs[0], b = st().tabs[1], c = st().tabs[2];
  page_->closeTab(*c);
  page_->closeTab(*b);
  page_->closeTab(*a);
  page_->closeTab(*c);
  ASSERT_TRUE(waitFor([&] { return st().tabs.empty(); }));
  QTest::qWait(100);
  ASSERT_EQ(deletes().size(), 1);
  EXPECT_EQ(s(deletes()[0].path), "/v1/screen/s1");
  EXPECT_TRUE(st().closingTabs.isEmpty());
}

TEST_F(WorkbenchTest, AReactivatedTabSendsItsCodecChoiceAgain) {
  devices(R"([{"id":"a","name":"A","status":"online"}])");
  start();
  openScreen("a");
  auto caps = [&] {
    int n = 0;
    for (const QByteArray& m : viewer_.binaries()) n += !m.isEmpty() && m[0] == char(19);
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return caps() == 1; }));
  page_->openShared(st().devices[0], "w1", "Окно", {});  // the window tab's page in front
  ASSERT_TRUE(waitFor([&] { return caps() == 2; }));
  page_->selectTab(1);
  ASSERT_TRUE(waitFor([&] { return caps() == 3; }));
  // Staying on the same tab sends nothing more.
  page_->selectTab(1);
  QTest::qWait(50);
  EXPECT_EQ(caps(), 3);
}

TEST_F(WorkbenchTest, AnAnswerThatFindsThePageGoneDeletesTheNewSession) {
  devices(R"([{"id":"a","name":"A","status":"online"}])");
  engine_.on("POST /v1/screen", {200, R"({"session_id":"late","viewer_ws":"ws://127.0.0.1:9/ws"})",
                                 "application/json", false, 300});
  start();
  mode("a", "screen")->click();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/screen").size() == 1; }));
  nav_->close(page_);
  ASSERT_TRUE(waitFor([&] {
    for (const auto& d : deletes()) {
      if (d.path == "/v1/screen/late") return true;
    }
    return false;
  }));
}

TEST_F(WorkbenchTest, TheBackControlReleasesEverySession) {
  devices(R"([{"id":"a","name":"A","status":"online"},{"id":"b","name":"B","status":"online"}])");
  start();
  openScreen("a");
  page_->openShared(st().devices[0], "w1", "Окно", {});
  st().rdp().mark("b", "r1");
  QPointer<WorkbenchPage> page(page_);
  page_->findChild<QToolButton*>("back")->click();
  ASSERT_TRUE(waitFor([&] { return !page; }));
  ASSERT_TRUE(waitFor([&] {
    return deletes().size() == 2 && !engine_.requests("POST /v1/invite/stop").isEmpty();
  }));
  QStringList paths;
  for (const auto& d : deletes()) paths << d.path;
  paths.sort();
  EXPECT_EQ(paths, (QStringList{"/v1/screen/r1", "/v1/screen/s1"}));
  EXPECT_EQ(engine_.requests("POST /v1/invite/stop")[0].json(), QJsonObject{});
  EXPECT_TRUE(waitFor([&] { return viewer_.open() == 0; }));
}

TEST_F(WorkbenchTest, AScreenThatFinishesOpeningLeavesTheOperatorOnTheCompanionTab) {
  workbenchHooks().seatAllowsTab = [](const QJsonObject&) { return true; };
  workbenchHooks().dovrinTab = [](QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("DovrinTab");
    return w;
  };
  engine_.on("GET /v1/dovrin/seat", {200, R"({"installed":true,"enabled":true})"});
  devices(R"([{"id":"a","name":"ПК-А","status":"online"}])");
  engine_.on(
      "POST /v1/screen",
      {200, QByteArray(R"({"session_id":"s1","viewer_ws":")") + viewer_.url().toUtf8() + "\"}",
       "application/json", false, 300});
  start();
  ASSERT_TRUE(waitFor([&] { return st().seat().allowed(); }));
  mode("a", "screen")->click();
  tabButton("tab-dovrin")->click();
  ASSERT_TRUE(st().dovrinSelected);
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 1; }));
  EXPECT_TRUE(st().dovrinSelected);
  EXPECT_EQ(st().selectedTab, 1);
  EXPECT_TRUE(tabBox("tab-dovrin")->property("selected").toBool());
  EXPECT_FALSE(tabBox("tab-1")->property("selected").toBool());
  auto* companion = page_->findChild<QWidget*>("DovrinTab");
  ASSERT_NE(companion, nullptr);
  EXPECT_TRUE(companion->isVisible());
  // Back from the companion: the new screen is the tab in front.
  tabButton("tab-1")->click();
  EXPECT_FALSE(st().dovrinSelected);
  ASSERT_TRUE(waitFor([&] {
    return st().screenPage(*st().tabs[0]) && st().screenPage(*st().tabs[0])->isVisible();
  }));
  EXPECT_TRUE(tabBox("tab-1")->property("selected").toBool());
}

TEST_F(WorkbenchTest, TheSeatPollOffersTheCompanionTabAndToleratesTwoFailures) {
  int claims = 0, releases = 0, made = 0;
  workbenchHooks().seatAllowsTab = [](const QJsonObject& o) { return o.value("enabled").toBool(); };
  workbenchHooks().claimGateway = [&] { ++claims; };
  workbenchHooks().releaseGateway = [&] { ++releases; };
  workbenchHooks().dovrinTab = [&](QWidget* parent) {
    ++made;
    auto* w = new QWidget(parent);
    w->setObjectName("DovrinTab");
    return w;
  };
  engine_.on("GET /v1/dovrin/seat", {200, R"({"installed":true,"enabled":true})"});
  devices("[]");
  start();
  ASSERT_TRUE(waitFor([&] { return st().seat().allowed(); }));
  EXPECT_EQ(claims, 1);
  EXPECT_TRUE(st().seat().claiming());
  ASSERT_NE(tabBox("tab-dovrin"), nullptr);
  EXPECT_EQ(s(tabButton("tab-dovrin")->text()), "Dovrin");
  EXPECT_FALSE(
      tabButton("tab-dovrin")->icon().pixmap(16, 16).isNull());  // the shield, as the others'
  EXPECT_FALSE(tabButton("tab-0")->icon().pixmap(16, 16).isNull());
  QDir().mkpath(QEL_TEST_BINARY_DIR "/ui/screenshots");
  EXPECT_TRUE(page_->findChild<QWidget*>("tabs")->grab().save(QEL_TEST_BINARY_DIR
                                                              "/ui/screenshots/uxw-tabs.png"));

  // Companion, invite, companion again and back: the companion page is made afresh each time
  // and the invite tab comes back.
  page_->openInvite();
  EXPECT_EQ(st().selectedTab, 1);
  tabButton("tab-dovrin")->click();
  EXPECT_TRUE(st().dovrinSelected);
  EXPECT_EQ(st().selectedTab, 1);
  EXPECT_TRUE(page_->findChild<QWidget*>("DovrinTab")->isVisible());
  EXPECT_FALSE(page_->findChild<QWidget*>("invitePage")->isVisible());
  tabButton("tab-invite")->click();
  EXPECT_FALSE(st().dovrinSelected);
  EXPECT_TRUE(page_->findChild<QWidget*>("invitePage")->isVisible());
  tabButton("tab-dovrin")->click();
  EXPECT_EQ(made, 2);
  tabButton("tab-invite", "close")->click();
  EXPECT_FALSE(st().inviteOpen);
  EXPECT_EQ(st().selectedTab, 0);  // under the companion tab, which stays in front
  EXPECT_TRUE(st().dovrinSelected);

  engine_.on("GET /v1/dovrin/seat", {500, R"({"error":"x"})"});
  for (int i = 1; i <= 3; i++) {
    page_->refreshDovrinSeat();
    ASSERT_TRUE(waitFor([&] { return st().seat().failures() == i; }));
    EXPECT_EQ(st().seat().allowed(), i < 3) << i;
  }
  EXPECT_FALSE(st().dovrinSelected);
  EXPECT_FALSE(st().seat().claiming());
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(tabBox("tab-dovrin"), nullptr);
  engine_.on("GET /v1/dovrin/seat", {200, R"({"installed":true,"enabled":true})"});
  page_->refreshDovrinSeat();
  ASSERT_TRUE(waitFor([&] { return st().seat().failures() == 0 && st().seat().allowed(); }));
  EXPECT_EQ(claims, 2);
}

TEST_F(WorkbenchTest, RdpOpensWithTheChosenLoginAndTheMarkTogglesAndFollowsTheEngine) {
  devices(R"([{"id":"a","name":"A","status":"online","rdp_ready":"true"}])");
  engine_.on("GET /v1/rdp-accounts",
             {200, R"({"locked":false,"accounts":[{"id":"c1","username":"admin"}]})"});
  engine_.on("POST /v1/rdp", {200, R"({"mode":"rdp","session_id":"r1"})"});
  engine_.on("GET /v1/rdp-open", {200, R"({"sessions":["r1"]})"});
  start();
  mode("a", "rdp")->click();
  EXPECT_EQ(st().busyKey, std::optional<QString>("a:rdp"));
  ASSERT_TRUE(waitFor([&] { return dialog("rdpAccounts") != nullptr; }));
  pickAccount(true);
  ASSERT_TRUE(waitFor([&] { return st().rdp().marks().contains("a"); }));
  EXPECT_EQ(
      engine_.requests("POST /v1/rdp")[0].json(),
      (QJsonObject{{"device_id", "a"}, {"name", "A"}, {"account_id", "c1"}, {"console", true}}));
  EXPECT_EQ(s(st().rdp().marks().value("a")), "r1");
  EXPECT_EQ(st().busyKey, std::nullopt);
  EXPECT_EQ(s(page_->findChild<QLabel*>("notice")->text()), "Окно RDP открыто");
  EXPECT_EQ(s(mode("a", "rdp")->text()), "RDP ✓");
  EXPECT_TRUE(st().rdp().watching());

  // The watch keeps the mark while the engine lists the session; the second press closes it.
  page_->refreshRdpMarks();
  ASSERT_TRUE(waitFor([&] { return engine_.requests("GET /v1/rdp-open").size() >= 1; }));
  QTest::qWait(50);
  EXPECT_TRUE(st().rdp().marks().contains("a"));
  mode("a", "rdp")->click();
  ASSERT_TRUE(waitFor([&] { return !st().rdp().marks().contains("a"); }));
  EXPECT_EQ(s(deletes().last().path), "/v1/screen/r1");
  EXPECT_EQ(s(page_->findChild<QLabel*>("notice")->text()), "Окно RDP закрыто");
  EXPECT_EQ(s(mode("a", "rdp")->text()), "RDP");
  EXPECT_EQ(engine_.requests("POST /v1/rdp").size(), 1);

  // Opened again (another user), then the client window closes: the engine lists nothing and
  // the tile shows "RDP" again; the watch stops on its next tick.
  engine_.on("POST /v1/rdp", {200, R"({"mode":"rdp","session_id":"r2"})"});
  mode("a", "rdp")->click();
  ASSERT_TRUE(waitFor([&] {
    return dialog("rdpAccounts") && dialog("rdpAccounts")->findChild<QAbstractButton*>("otherUser");
  }));
  dialog("rdpAccounts")->findChild<QAbstractButton*>("otherUser")->click();
  ASSERT_TRUE(waitFor([&] { return st().rdp().marks().contains("a"); }));
  EXPECT_EQ(engine_.requests("POST /v1/rdp")[1].json(),
            (QJsonObject{{"device_id", "a"}, {"name", "A"}}));
  engine_.on("GET /v1/rdp-open", {200, R"({"sessions":[]})"});
  page_->refreshRdpMarks();
  ASSERT_TRUE(waitFor([&] { return st().rdp().marks().isEmpty(); }));
  EXPECT_EQ(s(mode("a", "rdp")->text()), "RDP");
  page_->refreshRdpMarks();
  EXPECT_FALSE(st().rdp().watching());

  // A refused login shows its text; cancel opens nothing and says nothing.
  engine_.on("POST /v1/rdp", {409, R"({"error":"учётка не найдена"})"});
  mode("a", "rdp")->click();
  ASSERT_TRUE(waitFor([&] { return dialog("rdpAccounts") != nullptr; }));
  pickAccount();
  ASSERT_TRUE(waitFor([&] { return st().error == "учётка не найдена"; }));
  EXPECT_TRUE(st().rdp().marks().isEmpty());
  mode("a", "rdp")->click();
  ASSERT_TRUE(waitFor([&] {
    return dialog("rdpAccounts") && dialog("rdpAccounts")->findChild<QAbstractButton*>("otherUser");
  }));
  dialog("rdpAccounts")->findChild<QPushButton*>("cancel")->click();
  ASSERT_TRUE(waitFor([&] { return !st().busyKey; }));
  EXPECT_FALSE(st().error.has_value());
  EXPECT_EQ(engine_.requests("POST /v1/rdp").size(), 3);
}

TEST_F(WorkbenchTest, AMarkedDeviceOfflineKeepsAnEnabledCloseButton) {
  devices(R"([{"id":"a","name":"A","status":"offline","rdp_ready":"false"}])");
  start();
  EXPECT_FALSE(mode("a", "rdp")->isEnabled());
  st().rdp().mark("a", "r9");
  page_->selectDevice("a");  // any change redraws the tiles
  EXPECT_TRUE(mode("a", "rdp")->isEnabled());
  EXPECT_EQ(s(mode("a", "rdp")->text()), "RDP ✓");
  st().rdp().unmark("a");
}

TEST(WorkbenchTiles, ColumnsKeepTilesAtMost360WideAndNeverTooNarrowForTheirTexts) {
  struct {
    int avail, min, cols;
  } cases[] = {
      {200, 250, 1}, {380, 250, 1},  {400, 250, 1},  {520, 250, 2},  {740, 250, 2},
      {760, 250, 2}, {1140, 250, 4}, {1140, 400, 3}, {2000, 250, 6}, {300, 900, 1},
  };
  for (const auto& c : cases) {
    const int cols = tileColumns(c.avail, c.min);
    EXPECT_EQ(cols, c.cols) << c.avail << " " << c.min;
    const int width = (c.avail - (cols - 1) * 12) / cols;
    if (cols > 1) {
      EXPECT_GE(width, std::min(c.min, 360)) << c.avail;  // a tile is never wider than 360
    }
  }
}

// At every width of the list (the express panel beside it narrows it) the description's hint
// and the status of each tile fit on their line.
TEST_F(WorkbenchTest, TileTextsHaveTheirRoomAtEveryWidth) {
  devices(R"([{"id":"a","name":"A","status":"online"},{"id":"b","name":"B","status":"online"},
              {"id":"c","name":"C","status":"offline"},{"id":"d","name":"D","status":"online"}])");
  start();
  for (int w : {1400, 1000, 760, 620, 520, 430, 380}) {
    nav_->resize(w, 800);
    // The relayout and the tiles' build run from the event loop: the tiles are laid out anew
    // once they lie inside the narrowed list.
    QString short_of;
    QWidget* list = page_->findChild<QScrollArea*>("deviceList")->viewport();
    auto fit = [&] {
      short_of.clear();
      for (const char* id : {"a", "b", "c", "d"}) {
        QWidget* t = page_->findChild<QWidget*>(QString("tile-") + id);
        if (t && t->mapTo(list, QPoint(t->width(), 0)).x() > list->width()) {
          short_of = QString("%1 reaches past the list").arg(id);
          return false;
        }
        for (const char* name : {"noteText", "status"}) {
          auto* l = t ? t->findChild<QLabel*>(name) : nullptr;
          if (!l) {
            short_of = QString("%1 has no %2").arg(id, name);
            return false;
          }
          l->ensurePolished();
          if (l->width() < l->fontMetrics().horizontalAdvance(l->text())) {
            short_of = QString("%1 %2 %3 < %4")
                           .arg(id, name)
                           .arg(l->width())
                           .arg(l->fontMetrics().horizontalAdvance(l->text()));
            return false;
          }
        }
      }
      return true;
    };
    EXPECT_TRUE(waitFor(fit, 3000)) << w << ": " << s(short_of);
  }
}

// The express panel opening beside the list narrows it: the tiles take the columns of the
// narrowed list instead of being squeezed into the wide list's columns.
TEST_F(WorkbenchTest, TheExpressPanelBesideTheListLeavesTheTilesTheirColumns) {
  devices(R"([{"id":"a","name":"A","status":"online","express_ready":"true"},
              {"id":"b","name":"B","status":"online"}])");
  start();
  nav_->resize(1900, 800);
  page_->selectDevice("a");
  ASSERT_TRUE(waitFor([&] { return st().express().viewer().has_value(); }));
  mode("a", "window")->click();
  ASSERT_TRUE(waitFor([&] { return page_->findChild<QWidget*>("expressPanel")->isVisible(); }));
  QWidget* list = page_->findChild<QScrollArea*>("deviceList")->viewport();
  auto spread = [&] {
    QWidget* a = page_->findChild<QWidget*>("tile-a");
    const int avail = list->width() - 4;
    const int cols = tileColumns(avail, a ? a->minimumSizeHint().width() : 0);
    return a && a->width() >= std::min(360, (avail - (cols - 1) * 12) / cols) - 2;
  };
  EXPECT_TRUE(waitFor(spread, 3000))
      << page_->findChild<QWidget*>("tile-a")->width() << " of " << list->width();
}

TEST_F(WorkbenchTest, TilesAreBuiltWhenTheyScrollIntoView) {
  QByteArray list = "[";
  for (int i = 0; i < 80; i++) {
    list += QString(R"(%1{"id":"d%2","name":"PC-%3","status":"online"})")
                .arg(i ? "," : "")
                .arg(i)
                .arg(i, 2, 10, QChar('0'))
                .toUtf8();
  }
  devices(list + "]");
  start();
  ASSERT_NE(tile("d0"), nullptr);
  auto built = [&](const QString& id) {
    return page_->findChild<QWidget*>("tile-" + id)->findChild<QLabel*>("title") != nullptr;
  };
  EXPECT_FALSE(built("d79"));
  auto* scroll = page_->findChild<QScrollArea*>("deviceList");
  scroll->ensureWidgetVisible(page_->findChild<QWidget*>("tile-d79"));
  EXPECT_TRUE(waitFor([&] { return built("d79"); }));
}

TEST_F(WorkbenchTest, TheUpdateOfferRunsTheUpdateAndEndsTheProcessWhenStaged) {
  testutil::ExitRecorder exits;
  engine_.on("POST /v1/client/update", {200, R"({"state":"available"})"});
  devices("[]");
  start();
  auto* update = page_->findChild<QPushButton*>("update");
  ASSERT_TRUE(waitFor([&] { return update->isVisible(); }));
  EXPECT_EQ(s(update->text()), s(*clientUpdateLabel("available")));
  engine_.on("POST /v1/client/update",
             {200, R"({"state":"failed"})", "application/json", false, 200});
  update->click();
  EXPECT_EQ(s(update->text()), "Обновление…");
  EXPECT_FALSE(update->isEnabled());
  ASSERT_TRUE(waitFor([&] { return !st().update().running(); }));
  EXPECT_EQ(s(st().update().state()), "failed");
  EXPECT_TRUE(exits.codes().isEmpty());
  EXPECT_EQ(update->isVisible(), clientUpdateLabel("failed").has_value());

  engine_.on("POST /v1/client/update", {200, R"({"state":"available"})"});
  st().update().probe();
  ASSERT_TRUE(waitFor([&] { return st().update().state() == "available"; }));
  page_->selectTab(0);
  engine_.on("POST /v1/client/update", {200, R"({"state":"staged"})"});
  update->click();
  ASSERT_TRUE(waitFor([&] { return !exits.codes().isEmpty(); }));
  EXPECT_EQ(exits.codes(), QList<int>{0});
  auto applies = engine_.requests("POST /v1/client/update");
  EXPECT_EQ(applies.first().json().value("probe"), QJsonValue(true));
  EXPECT_EQ(applies.last().json().value("apply"), QJsonValue(true));
}

TEST_F(WorkbenchTest, ByCodeOpensTheClaimedComputersScreen) {
  std::optional<OneshotCodes> typed = OneshotCodes{"123456789", "654321"};
  workbenchHooks().oneshotDialog =
      [&](QWidget*, std::function<void(std::optional<OneshotCodes>)> done) { done(typed); };
  devices("[]");
  engine_.on("POST /v1/oneshot",
             {200, R"({"device_id":" x1 ","name":"  "})", "application/json", false, 100});
  start();
  auto* button = page_->findChild<QPushButton*>("byCode");
  button->click();
  EXPECT_TRUE(st().oneshotBusy);
  EXPECT_FALSE(button->isEnabled());
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return !st().oneshotBusy; }));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(engine_.requests("POST /v1/oneshot")[0].json(),
            (QJsonObject{{"code", "123456789"}, {"password", "654321"}}));
  EXPECT_EQ(engine_.requests("POST /v1/screen")[0].json(),
            (QJsonObject{{"device_id", "x1"}, {"name", "Разовый доступ"}}));
  EXPECT_EQ(s(st().tabs[0]->title), "Разовый доступ");
  EXPECT_TRUE(st().devices.empty());

  const std::pair<Answer, const char*> failures[] = {
      {{200, R"({"device_id":"","name":"n"})"}, "Сервер не вернул компьютер"},
      {{400, R"({"error":"нужны код из 9 цифр и пароль из 6"})"},
       "нужны код из 9 цифр и пароль из 6"},
  };
  for (const auto& [answer, shown] : failures) {
    engine_.on("POST /v1/oneshot", answer);
    button->click();
    ASSERT_TRUE(waitFor([&] { return !st().oneshotBusy && st().error; })) << shown;
    EXPECT_EQ(s(*st().error), shown);
  }
  // Cancelled: nothing is sent.
  typed.reset();
  button->click();
  QTest::qWait(50);
  EXPECT_EQ(engine_.requests("POST /v1/oneshot").size(), 3);
}

TEST(WorkbenchExpress, ThePanelSitsBesideTheListWhenRoomIsLeftElseAboveIt) {
  struct Case {
    int w;
    bool side;
    int width, height;
  };
  const Case cases[] = {{1400, true, 728, 0},
                        {1000, false, 1000, 340},
                        {2200, true, 960, 0},
                        {1040, true, 640, 0},
                        {1039, false, 1039, 340}};
  for (const Case& c : cases) {
    const ExpressPlacement p = expressPlacement(c.w);
    EXPECT_EQ(p.side, c.side) << c.w;
    EXPECT_EQ(p.width, c.width) << c.w;
    EXPECT_EQ(p.height, c.height) << c.w;
  }
  DeviceRecord d{.id = "a", .expressReady = true};
  EXPECT_TRUE(expressOffered(d, {}));
  EXPECT_FALSE(expressOffered(d, {"a"}));
  d.expressReady = false;
  EXPECT_FALSE(expressOffered(d, {}));
  const std::vector<std::tuple<QString, QString, QString>> tabs{
      {"a", "s0", ""}, {"b", "s1", "ws://b"}, {"a", "s2", "ws://a"}};
  EXPECT_EQ(viewerForDevice(tabs, "a"),
            std::make_optional(std::pair<QString, QString>("s2", "ws://a")));
  EXPECT_FALSE(viewerForDevice(tabs, "c"));
}

TEST_F(WorkbenchTest, SelectingAnExpressDeviceWarmsOneSessionAndLeavingItDropsIt) {
  devices(R"([{"id":"a","name":"A","status":"online","express_ready":"true"},
              {"id":"b","name":"B","status":"online","express_ready":"false"},
              {"id":"c","name":"C","status":"offline","express_ready":"true"}])");
  start();
  EXPECT_FALSE(mode("b", "window")->isEnabled());
  EXPECT_EQ(s(mode("b", "window")->toolTip()), "Экспресс-доступ недоступен");
  EXPECT_EQ(s(mode("c", "window")->toolTip()), "Компьютер не в сети");
  EXPECT_TRUE(mode("a", "window")->isEnabled());
  page_->selectDevice("a");
  ASSERT_TRUE(waitFor([&] { return st().express().viewer().has_value(); }));
  EXPECT_EQ(st().express().session(), std::optional<QString>("s1"));
  EXPECT_EQ(st().express().device(), std::optional<QString>("a"));
  ASSERT_EQ(engine_.requests("POST /v1/screen").size(), 1);
  EXPECT_EQ(engine_.requests("POST /v1/screen")[0].json(),
            (QJsonObject{{"device_id", "a"}, {"name", "A"}}));
  EXPECT_EQ(ViewerHub::find(viewer_.url())->holds(), 1);
  // The hidden view already listens: the connection survives until the panel opens.
  ASSERT_TRUE(waitFor([&] { return viewer_.open() == 1; }));
  EXPECT_FALSE(page_->findChild<QWidget*>("expressPanel")->isVisible());
  page_->selectDevice("a");
  QTest::qWait(50);
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 1) << "selecting again warms nothing";
  // "Окно" opens the panel with the live view; the lit button closes it and deletes the session.
  mode("a", "window")->click();
  EXPECT_TRUE(st().express().shown());
  ASSERT_TRUE(waitFor([&] { return page_->findChild<QWidget*>("expressPanel")->isVisible(); }));
  auto* view = page_->findChild<ExpressView*>();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  ASSERT_TRUE(waitFor([&] { return mode("a", "window")->property("look") == "lit"; }));
  EXPECT_EQ(s(mode("a", "window")->toolTip()), "Закрыть экспресс-доступ");
  // With the panel open, selecting another device changes only the selection.
  page_->selectDevice("c");
  EXPECT_EQ(st().express().device(), std::optional<QString>("a"));
  mode("a", "window")->click();
  EXPECT_FALSE(st().express().shown());
  EXPECT_FALSE(st().express().session());
  ASSERT_TRUE(waitFor([&] { return deletes().size() == 1; }));
  EXPECT_TRUE(deletes()[0].path.endsWith("/s1"));
  // Selecting it again warms again; an offline device then drops the warm-up.
  page_->selectDevice("a");
  ASSERT_TRUE(waitFor([&] { return st().express().viewer().has_value(); }));
  page_->selectDevice("c");
  EXPECT_FALSE(st().express().session());
  ASSERT_TRUE(waitFor([&] { return deletes().size() == 2; }));
}

TEST_F(WorkbenchTest, AWarmUpThatFailsShowsInThePanelAndAWaitingScreenOpenStops) {
  devices(R"([{"id":"a","name":"A","status":"online","express_ready":"true"}])");
  engine_.on("POST /v1/screen",
             {500, R"({"error":"агент не ответил"})", "application/json", false, 150});
  start();
  mode("a", "window")->click();
  EXPECT_TRUE(st().express().opening());
  ASSERT_TRUE(waitFor([&] { return mode("a", "window")->property("look") == "busy"; }));
  // "Экран" while the warm-up is under way waits for it.
  mode("a", "screen")->click();
  EXPECT_EQ(st().express().openAfterWarm(), std::optional<QString>("a"));
  ASSERT_TRUE(waitFor([&] { return st().express().error().has_value(); }));
  EXPECT_FALSE(st().busyKey);
  EXPECT_FALSE(st().express().openAfterWarm());
  EXPECT_TRUE(st().tabs.empty());
  EXPECT_EQ(st().error, st().express().error());
  auto* shown = page_->findChild<QLabel*>("expressError");
  ASSERT_TRUE(waitFor([&] { return shown->isVisible(); }));
  EXPECT_EQ(s(shown->text()), s(*st().express().error()));
  EXPECT_TRUE(shown->text().contains("агент не ответил")) << s(shown->text());
  // Selecting again does not retry.
  page_->selectDevice("a");
  QTest::qWait(200);
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 1);
}

TEST_F(WorkbenchTest, AWarmUpReusesATabsSessionAndAScreenOpensOverTheWarmUp) {
  devices(R"([{"id":"a","name":"A","status":"online","express_ready":"true"},
              {"id":"b","name":"B","status":"online","express_ready":"true"}])");
  start();
  page_->selectDevice("b");
  ASSERT_TRUE(waitFor([&] { return st().express().viewer().has_value(); }));
  // "Экран" over the warm-up opens the tab on the same session without a second request.
  mode("b", "screen")->click();
  ASSERT_TRUE(waitFor([&] { return st().tabs.size() == 1; }));
  EXPECT_EQ(s(st().tabs[0]->sessionId), "s1");
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 1);
  // Dropping the warm-up leaves the session with the tab.
  page_->selectDevice("a");
  ASSERT_TRUE(waitFor([&] { return st().express().device() == std::optional<QString>("a"); }));
  EXPECT_TRUE(deletes().empty());
  ASSERT_TRUE(waitFor([&] { return st().express().viewer().has_value(); }));
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 2);
  // Back to b: the warm-up takes the tab's session.
  page_->selectDevice("b");
  ASSERT_TRUE(waitFor([&] { return st().express().device() == std::optional<QString>("b"); }));
  EXPECT_EQ(st().express().session(), std::optional<QString>("s1"));
  EXPECT_EQ(engine_.requests("POST /v1/screen").size(), 2);
}

TEST_F(WorkbenchTest, OfTwoQuickSelectionsOnlyTheLastWarmsAndTheStaleSessionIsDeleted) {
  devices(R"([{"id":"a","name":"A","status":"online","express_ready":"true"},
              {"id":"b","name":"B","status":"online","express_ready":"true"}])");
  engine_.on(
      "POST /v1/screen",
      {200, QByteArray(R"({"session_id":"s1","viewer_ws":")") + viewer_.url().toUtf8() + "\"}",
       "application/json", false, 150});
  start();
  page_->selectDevice("a");
  page_->selectDevice("b");
  EXPECT_EQ(st().express().device(), std::optional<QString>("b"));
  EXPECT_TRUE(st().express().opening());
  ASSERT_TRUE(waitFor([&] { return engine_.requests("POST /v1/screen").size() == 2; }));
  QStringList asked;
  for (const auto& r : engine_.requests("POST /v1/screen"))
    asked << r.json().value("device_id").toString();
  asked.sort();
  EXPECT_EQ(asked, (QStringList{"a", "b"}));
  ASSERT_TRUE(waitFor([&] { return st().express().viewer().has_value(); }));
  EXPECT_EQ(st().express().device(), std::optional<QString>("b"));
  // a's answer came for an older generation: its session went at once.
  ASSERT_TRUE(waitFor([&] { return deletes().size() == 1; }));
  EXPECT_EQ(ViewerHub::find(viewer_.url())->holds(), 1);
}

}  // namespace
}  // namespace qel::app
