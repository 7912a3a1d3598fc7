#include "dovrin_shell/homepage.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <fstream>

#include "app/app_testutil.h"
#include "base/encoding.h"
#include "controlserver/release.h"
#include "fakedovrin/fakedovrin.h"
#include "platform/commands.h"
#include "platform/env.h"
#include "platform/sim/simrunner.h"
#include "platform/temproot_testutil.h"

namespace qel::dovrin_shell {
namespace {

namespace fs = std::filesystem;
using app::testutil::s;
using app::testutil::waitFor;
using fakedovrin::FakeDovrin;
using fakedovrin::ordered_json;
using fakedovrin::Scripted;

DovrinStatus statusOf(const char* json) {
  auto st = DovrinStatus::fromJson(QJsonDocument::fromJson(json).object());
  EXPECT_TRUE(st);
  return st ? *st : DovrinStatus{};
}

TEST(DovrinHomeTexts, PlainStatus) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Запуск"},
      {"  Initializing ", "Запуск"},
      {"Ожидание конфигурации: нет привязки", "Программа ещё не настроена"},
      {"не найден dovrin.json", "Программа ещё не настроена"},
      {"Программа еще не настроена", "Программа ещё не настроена"},
      {"Остановлено пользователем", "Остановлено вами"},
      {"канал недоступен: vps", "Канал недоступен"},
      {"Канал не назначен", "Канал не назначен"},
      {" активно ", "Подключение работает"},
      {"Подключение работает", "Подключение работает"},
      {"  exception: IPC status HTTP 500", "Exception: IPC status HTTP 500"},
      {"ошибка сети", "Ошибка сети"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(s(_plainStatus(QString::fromStdString(in))), out);
}

TEST(DovrinHomeTexts, ChannelTest) {
  const char* up = R"({"state":"enabled","tunnel_mode":"vless","runtime_running":true,
                       "reason":"активно","active_proxied_processes":["a.exe"]})";
  EXPECT_TRUE(_channelReallyUp(statusOf(up), false));
  // Once up it stays up while nothing is proxied at the moment.
  const char* idle = R"({"state":"enabled","tunnel_mode":"vless","runtime_running":true,
                         "reason":"активно"})";
  EXPECT_FALSE(_channelReallyUp(statusOf(idle), false));
  EXPECT_TRUE(_channelReallyUp(statusOf(idle), true));
  for (
      const char* down : {
          R"({"state":"disabled","tunnel_mode":"vless","runtime_running":true,"active_proxied_processes":["a"]})",
          R"({"state":"enabled","tunnel_mode":" ","runtime_running":true,"active_proxied_processes":["a"]})",
          R"({"state":"enabled","tunnel_mode":"vless","runtime_running":false,"active_proxied_processes":["a"]})",
          R"({"state":"enabled","tunnel_mode":"vless","runtime_running":true,"runtime_error":"x","active_proxied_processes":["a"]})",
          R"({"state":"enabled","tunnel_mode":"vless","runtime_running":true,"reason":"Канал НЕДОСТУПЕН","active_proxied_processes":["a"]})",
          R"({"state":"enabled","tunnel_mode":"vless","runtime_running":true,"reason":"Остановлено","active_proxied_processes":["a"]})",
      }) {
    EXPECT_FALSE(_channelReallyUp(statusOf(down), true)) << down;
  }
}

TEST(DovrinHomeTexts, EnrollmentTest) {
  EXPECT_TRUE(_showEnrollmentCard(statusOf(R"({"reason":"Ожидание конфигурации"})"), std::nullopt));
  EXPECT_FALSE(
      _showEnrollmentCard(statusOf(R"({"reason":"активно"})"), QString("ожидание конфигурации")));
  EXPECT_TRUE(_showEnrollmentCard(std::nullopt, QString("Exception: Нет привязки к Gateway")));
  EXPECT_FALSE(_showEnrollmentCard(std::nullopt, std::nullopt));
}

TEST(DovrinHomeTexts, ChannelBadgesAndPowerColours) {
  const QColor blue(0x1D, 0x4E, 0x89), blue_bg(0xE7, 0xF0, 0xFB), grey(0x5D, 0x6B, 0x7A),
      grey_bg(0xF2, 0xF4, 0xF7);
  EXPECT_EQ(_channelBadge("VLESS ", true), (ChannelMeta{"VLESS", blue, blue_bg}));
  EXPECT_EQ(_channelBadge("amneziawg", true),
            (ChannelMeta{"AmneziaWG", QColor(0x6B, 0x3F, 0xA0), QColor(0xF4, 0xEC, 0xFB)}));
  EXPECT_EQ(_channelBadge("", true), (ChannelMeta{"Нет канала", grey, grey_bg}));
  EXPECT_EQ(_channelBadge("Hysteria", true), (ChannelMeta{"Hysteria", blue, blue_bg}));
  EXPECT_EQ(_channelBadge("amneziawg", false), (ChannelMeta{"AmneziaWG", grey, grey_bg}));

  EXPECT_EQ(powerColors(true, statusOf(R"({"runtime_running":true})")),
            (PowerColors{QColor(0x5E, 0x6B, 0x7C), QColor(0xF3, 0xF5, 0xF8)}));
  EXPECT_EQ(powerColors(false, statusOf(R"({"runtime_running":true,"state":"disabled"})")),
            (PowerColors{QColor(0x14, 0x91, 0x3F), QColor(0xE5, 0xF6, 0xEB)}));
  EXPECT_EQ(powerColors(false, statusOf(R"({"reason":"ОСТАНОВЛЕНО","state":"enabled"})")),
            (PowerColors{QColor(0xD2, 0x1F, 0x18), QColor(0xFD, 0xEC, 0xEC)}));
  EXPECT_EQ(powerColors(false, statusOf(R"({"state":"disabled"})")).ring, QColor(0xD2, 0x1F, 0x18));
  EXPECT_EQ(powerColors(false, std::nullopt),
            (PowerColors{QColor(0xE0, 0x8A, 0x00), QColor(0xFF, 0xF4, 0xE0)}));

  // Lightness 0.31 * 0.55 is below the floor of 0.16; a light colour is held at 0.34.
  EXPECT_NEAR(_darker(QColor(0x14, 0x91, 0x3F)).lightnessF(), 0.17, 0.01);
  EXPECT_NEAR(_darker(QColor(0xFF, 0xF4, 0xE0)).lightnessF(), 0.34, 0.01);
  EXPECT_NEAR(_darker(QColor(0x10, 0x10, 0x10)).lightnessF(), 0.16, 0.01);
}

// The page against the fake companion engine, with the picker answered by the test.
class DovrinHomePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeDovrin::Start();
    ASSERT_TRUE(f);
    fake_ = std::move(*f);
    ASSERT_FALSE(fake_->WriteEndpoint(*platform::Getenv("APPDATA")));
    runner_->OnCall("powershell", platform::AnyArgs(),
                    [](const Context&, const platform::Command&) {
                      return platform::CommandAnswer{.exit_code = 1};
                    });
  }
  void TearDown() override {
    fake_->ReleaseHolds();
    page_.reset();
  }

  void open(const QString& gateway = "https://gw.test") {
    HomePageOptions o;
    // Pauses shrink by wait_divisor_, the start deadline (15 s) at most tenfold; request
    // time-outs keep their real length, so a reply on a loaded machine always comes in time.
    o.client.wait = [this](std::chrono::milliseconds d) {
      return d >= std::chrono::seconds(5) ? d / std::min(wait_divisor_, 10) : d / wait_divisor_;
    };
    o.client.gate = std::make_shared<PromptGate>();
    o.client.program_dir = root_.path() / "runner";
    o.client.publisher = HexEncode(key_.Public());
    o.pick = [this](QWidget*, std::function<void(std::optional<QString>)> done) {
      picks_++;
      done(pick_answer_);
    };
    o.gateway = gateway;
    o.refresh_period = refresh_period_;
    page_ = std::make_unique<DovrinHomePage>(nullptr, o);
    page_->resize(900, 700);
    page_->show();
  }
  const DovrinHomePageState& st() { return page_->state(); }
  bool settled() { return !st().busy() && !st().enrolling() && !st().autoBinding(); }
  void settle() {
    ASSERT_TRUE(waitFor([&] { return settled(); }));
  }
  // Waits until the companion was asked for its status after the last request of route, then
  // for the page to settle: it shows the state that request left.
  void settleAfter(const std::string& route) {
    ASSERT_TRUE(waitFor([&] {
      auto all = fake_->Requests();
      auto last = std::find_if(all.rbegin(), all.rend(),
                               [&](const fakedovrin::Seen& q) { return q.route() == route; });
      return last != all.rend() && std::any_of(all.rbegin(), last, [](const fakedovrin::Seen& q) {
               return q.route() == "GET /status";
             });
    }));
    settle();
  }
  template <class T>
  T* find(const QString& name) {
    return page_->findChild<T*>(name);
  }
  QString text(const QString& name) { return find<QLabel>(name)->text(); }
  bool showsCard() {
    return page_->findChild<QStackedWidget*>()->currentWidget()->objectName() == "enrollCard";
  }
  void bound(const ordered_json& extra = ordered_json::object()) {
    ordered_json p = {{"organization", "Орг"},
                      {"state", "enabled"},
                      {"reason", "активно"},
                      {"tunnel_mode", "vless"},
                      {"runtime_running", true},
                      {"allow_user_additions", true},
                      {"assigned_processes", {"telegram.exe", "discord.exe"}},
                      {"effective_processes", {"other.exe"}},
                      {"active_proxied_processes", {"Telegram.exe"}}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    fake_->Patch(p);
  }
  // Waits for the next request of a route after the ones seen so far.
  std::optional<fakedovrin::Seen> next(const std::string& route, size_t before) {
    bool ok = waitFor([&] { return fake_->Requests(route).size() > before; });
    if (!ok) return std::nullopt;
    return fake_->Requests(route)[before];
  }
  QDialog* dialog(const QString& name) {
    QDialog* d = nullptr;
    waitFor([&] { return (d = page_->findChild<QDialog*>(name)) != nullptr; });
    return d;
  }

  platform::testing::TempRoot root_;
  controlserver::ReleaseKey key_;
  std::shared_ptr<platform::SimulatedRunner> runner_ =
      std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped_{runner_};
  std::unique_ptr<FakeDovrin> fake_;
  std::unique_ptr<DovrinHomePage> page_;
  std::optional<QString> pick_answer_;
  int picks_ = 0;
  int wait_divisor_ = 100;
  std::chrono::milliseconds refresh_period_ = std::chrono::hours(1);
};

TEST_F(DovrinHomePageTest, StatusLayoutShowsTheCompanion) {
  bound({{"local_processes", {"zoom.exe"}}, {"resources", {{{"name", "a.ru"}, {"mole", true}}}}});
  open();
  settle();
  EXPECT_FALSE(showsCard());
  EXPECT_EQ(s(text("stateValue")), "Подключение работает");
  EXPECT_EQ(s(text("orgValue")), "Орг");
  EXPECT_EQ(s(text("channelBadge")), "VLESS");
  EXPECT_EQ(find<QLabel>("channelBadge")->property("fg").toString(), "#1d4e89");
  auto labels = page_->findChildren<QLabel*>();
  auto has = [&](const std::string& t) {
    return std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return s(l->text()) == t; });
  };
  EXPECT_TRUE(has("Ресурсы (1)"));
  EXPECT_TRUE(has("Процессы, разрешенные для организации (2)")) << "assigned, not effective";
  EXPECT_TRUE(has("Локальные дополнения (1)"));
  QWidget* telegram = find<QWidget>("process:telegram.exe");
  ASSERT_TRUE(telegram);
  EXPECT_EQ(telegram->findChild<QLabel*>("dot")->property("color").toString(), "#1fa34a");
  EXPECT_EQ(
      find<QWidget>("process:discord.exe")->findChild<QLabel*>("dot")->property("color").toString(),
      "#d0d7e2");
  EXPECT_TRUE(find<QWidget>("site:a.ru")->findChild<QCheckBox*>("mole")->isChecked());
  EXPECT_EQ(s(find<QWidget>("power")->toolTip()), "Остановить");
  EXPECT_EQ(find<QWidget>("power")->property("ring").toString(), "#14913f");
  EXPECT_FALSE(find<QLabel>("additionsOff")->isVisible());
  EXPECT_TRUE(st().channelUp());
  EXPECT_TRUE(st().snacks().isEmpty());
}

TEST_F(DovrinHomePageTest, EnrollmentCardBindsFromTheAgentOnce) {
  fs::path agent = fs::path(*platform::Getenv("ProgramData")) / "QELGateway2" / "agent.json";
  fs::create_directories(agent.parent_path());
  std::ofstream(agent) << R"({"server":"https://srv.test/","token":" agent-token "})";
  open();
  ASSERT_TRUE(waitFor([&] { return !fake_->Binding().is_null(); }));
  EXPECT_EQ(fake_->Binding()["gateway"], "https://srv.test");
  EXPECT_EQ(fake_->Binding()["token"], "agent-token");
  settle();
  ASSERT_TRUE(waitFor([&] { return !showsCard() && settled(); }));
  EXPECT_EQ(s(st().snacks().value(0)), "Найден QEL.Gateway. Применяю вход автоматически...");
  EXPECT_EQ(s(text("stateValue")), "Подключение работает");
  // A second status of an unset-up companion does not bind again.
  fake_->Patch({{"reason", "ожидание конфигурации"}});
  size_t bindings = fake_->Requests("POST /binding").size();
  page_->findChild<QToolButton*>("refresh")->click();
  ASSERT_TRUE(waitFor([&] { return showsCard(); }));
  settle();
  EXPECT_EQ(fake_->Requests("POST /binding").size(), bindings);
}

TEST_F(DovrinHomePageTest, WithoutAnAgentTheCardStaysSilently) {
  open();
  settle();
  ASSERT_TRUE(waitFor([&] { return st().autoBindTried() && settled(); }));
  EXPECT_TRUE(showsCard());
  EXPECT_TRUE(st().snacks().isEmpty());
  EXPECT_FALSE(find<QLabel>("autoBindLine")->isVisible());
  EXPECT_TRUE(fake_->Requests("POST /binding").empty());
}

TEST_F(DovrinHomePageTest, EnrolmentAtTheControlServer) {
  app::testutil::FakeEngine server;
  server.on("POST /api/enroll/agent", {200, R"({"token":"device-token"})"});
  open("https://unused.test");
  settle();
  ASSERT_TRUE(showsCard());
  // The gear sets the gateway text, normalised.
  find<QToolButton>("gear")->click();
  QDialog* d = dialog("gatewaySettings");
  ASSERT_TRUE(d);
  EXPECT_EQ(s(d->findChild<QLineEdit*>("input")->text()), "https://unused.test");
  d->findChild<QLineEdit*>("input")->setText(" " + server.base() + "/ ");
  d->findChild<QPushButton*>("confirm")->click();
  EXPECT_EQ(s(st().gateway()), s(server.base()));
  find<QLineEdit>("email")->setText(" me@org.test ");
  find<QLineEdit>("org")->setText("ORG1");
  find<QLineEdit>("hostname")->setText(" pc-9 ");
  find<QPushButton>("enroll")->click();
  EXPECT_EQ(s(st().snacks().value(0)), "Заполните Gateway, код организации, email и пароль");
  EXPECT_TRUE(server.requests().isEmpty());
  find<QLineEdit>("password")->setText(" secret ");
  find<QPushButton>("enroll")->click();
  EXPECT_EQ(s(find<QPushButton>("enroll")->text()), "Вход...");
  EXPECT_FALSE(find<QPushButton>("enroll")->isEnabled());
  ASSERT_TRUE(waitFor([&] { return !fake_->Binding().is_null(); }));
  EXPECT_EQ(server.requests("POST /api/enroll/agent").value(0).body.toStdString(),
            R"({"org_code":"ORG1","email":"me@org.test","password":" secret ","hostname":"pc-9"})");
  // No server in the answer: bound to the gateway text.
  EXPECT_EQ(fake_->Binding(),
            (ordered_json{
                {"gateway", s(server.base())}, {"token", "device-token"}, {"hostname", "pc-9"}}));
  ASSERT_TRUE(waitFor([&] { return !showsCard() && settled(); }));
  EXPECT_TRUE(find<QLineEdit>("password")->text().isEmpty());
  EXPECT_TRUE(st().snacks().contains("Компьютер привязан. Перезапускаю движок..."));
  EXPECT_EQ(fake_->Requests("POST /restart").size(), 1u);
  // A refusal is reported with the server's words.
  fake_->Patch({{"reason", "ожидание конфигурации"}});
  page_->findChild<QToolButton*>("refresh")->click();
  ASSERT_TRUE(waitFor([&] { return showsCard() && settled(); }));
  server.on("POST /api/enroll/agent", {403, R"({"error":"invalid credentials"})"});
  find<QLineEdit>("password")->setText("x");
  find<QPushButton>("enroll")->click();
  ASSERT_TRUE(waitFor([&] { return settled() && st().snacks().size() >= 3; }));
  EXPECT_EQ(s(st().snacks().last()), "Не удалось привязать ПК: Exception: invalid credentials");
}

TEST_F(DovrinHomePageTest, RefreshFailures) {
  fake_->Script("GET /status", {.status = 500});
  open();
  settle();
  fs::path exe = installedDovrinEnginePaths().at(0);
  std::string failure = "Exception: Not found: " + exe.string();
  EXPECT_EQ(s(st().snacks().value(0)), "Refresh failed: " + failure);
  EXPECT_EQ(s(text("stateValue")), failure);
  EXPECT_EQ(s(text("orgValue")), "—");
  EXPECT_FALSE(showsCard());
  // A silent failure: no snack, the status line changes; the last status stays.
  fake_->ClearScripts();
  bound();
  page_->findChild<QToolButton*>("refresh")->click();
  settle();
  ASSERT_TRUE(st().status());
  fake_->Script("GET /status", {.status = 502});
  const_cast<DovrinHomePageState&>(st()).refresh(true);
  settle();
  EXPECT_EQ(st().snacks().size(), 1);
  EXPECT_EQ(s(text("stateValue")), "Exception: Not found: " + exe.string());
  EXPECT_EQ(s(text("orgValue")), "Орг");
}

TEST_F(DovrinHomePageTest, AnEnrolmentPhraseInAFailureShowsTheCardWithoutBinding) {
  fs::path agent = fs::path(*platform::Getenv("ProgramData")) / "QELGateway2" / "agent.json";
  fs::create_directories(agent.parent_path());
  std::ofstream(agent) << R"({"server":"https://srv.test","token":"t"})";
  // The engine program is the one that cannot be found: its folder name carries the phrase.
  ASSERT_FALSE(platform::Setenv("ProgramFiles", (root_.path() / "ещё не настроена").string()));
  fake_->Script("GET /status", {.status = 500});
  open();
  settle();
  EXPECT_TRUE(showsCard());
  EXPECT_FALSE(st().autoBindTried());
  EXPECT_TRUE(fake_->Requests("POST /binding").empty());
  EXPECT_TRUE(find<QLabel>("enrollError")->isVisible());
}

TEST_F(DovrinHomePageTest, BusyKeepsRefreshesApart) {
  fake_->Script("GET /status", {.hold = true});
  wait_divisor_ = 1;  // the held status is not given up meanwhile
  open();
  EXPECT_TRUE(st().busy());
  EXPECT_FALSE(find<QToolButton>("refresh")->isEnabled());
  ASSERT_TRUE(waitFor([&] { return fake_->Requests("GET /status").size() == 1; }));
  const_cast<DovrinHomePageState&>(st()).refresh(true);
  find<QToolButton>("refresh")->click();
  EXPECT_FALSE(waitFor([&] { return fake_->Requests("GET /status").size() > 1; }, 200));
  fake_->ClearScripts();
  fake_->ReleaseHolds();
  settle();
  // A page closed while its request waits: the late answer changes nothing.
  fake_->Script("GET /status", {.hold = true});
  const_cast<DovrinHomePageState&>(st()).refresh();
  ASSERT_TRUE(waitFor([&] { return fake_->Requests("GET /status").size() == 2; }));
  page_.reset();
  fake_->ReleaseHolds();
  QTest::qWait(50);
}

TEST_F(DovrinHomePageTest, TheTimerRefreshesSilently) {
  fake_->Script("GET /status", {.status = 500});
  refresh_period_ = std::chrono::milliseconds(20);
  open();
  settle();
  ASSERT_EQ(st().snacks().size(), 1);
  ASSERT_TRUE(waitFor([&] { return fake_->Requests("GET /status").size() >= 8; }));
  EXPECT_EQ(st().snacks().size(), 1) << "timer refreshes raise no snack";
}

TEST_F(DovrinHomePageTest, LocalProcesses) {
  bound({{"local_processes", {"Zoom.exe", "telegram.exe"}}});
  open();
  settle();
  pick_answer_ = " TeleGram.EXE ";
  find<QToolButton>("addLocal")->click();
  auto sent = next("POST /processes", 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"processes":["telegram.exe","zoom.exe"]})");
  settleAfter("POST /processes");
  fake_->Patch({{"local_processes", {"Zoom.exe", "telegram.exe"}}});
  page_->findChild<QToolButton*>("refresh")->click();
  settle();
  find<QWidget>("process:Zoom.exe")->findChild<QToolButton*>("delete")->click();
  sent = next("POST /processes", 1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"processes":["telegram.exe"]})");
  settleAfter("POST /processes");
  fake_->Script("POST /processes", {.status = 500});
  find<QToolButton>("addLocal")->click();
  ASSERT_TRUE(waitFor([&] { return st().snacks().size() == 1; }));
  EXPECT_EQ(s(st().snacks()[0]), "Add process failed: Exception: IPC processes HTTP 500");
  // Not allowed: grey "+", inactive delete buttons, the note; the picker never opens.
  fake_->ClearScripts();
  bound({{"allow_user_additions", false}, {"local_processes", {"zoom.exe"}}});
  page_->findChild<QToolButton*>("refresh")->click();
  settle();
  EXPECT_FALSE(find<QToolButton>("addLocal")->isEnabled());
  EXPECT_FALSE(find<QWidget>("process:zoom.exe")->findChild<QToolButton*>("delete")->isEnabled());
  EXPECT_TRUE(find<QLabel>("additionsOff")->isVisible());
  int picks = picks_;
  const_cast<DovrinHomePageState&>(st()).pickApplication();
  EXPECT_EQ(picks_, picks);
  EXPECT_EQ(s(st().snacks().last()), "Local additions are disabled by administrator");
}

TEST_F(DovrinHomePageTest, SitesAndTheirRouteSwitch) {
  bound({{"resources",
          {{{"name", "Site.ru"}, {"mole", true}}, {{"name", "b.ru"}, {"mole", false}}}}});
  open();
  settle();
  find<QToolButton>("addSite")->click();
  QDialog* d = dialog("siteDialog");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->findChild<QLineEdit*>("input")->placeholderText().isEmpty());
  d->findChild<QLineEdit*>("input")->setText("  SITE.RU ");
  d->findChild<QPushButton*>("confirm")->click();
  auto sent = next("POST /resources", 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body,
            R"({"resources":[{"name":"b.ru","mole":false},{"name":"site.ru","mole":false}]})");
  settleAfter("POST /resources");
  find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->click();
  sent = next("POST /mole", 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"name":"b.ru","enabled":true})");
  settleAfter("POST /mole");
  EXPECT_TRUE(find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->isChecked());
  find<QWidget>("site:site.ru")->findChild<QToolButton*>("delete")->click();
  sent = next("POST /resources", 1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"resources":[{"name":"b.ru","mole":true}]})");
  settleAfter("POST /resources");
  fake_->Script("POST /mole", {.status = 500});
  find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->click();
  ASSERT_TRUE(waitFor([&] { return !st().snacks().isEmpty(); }));
  EXPECT_EQ(s(st().snacks()[0]), "Mole: Exception: IPC mole HTTP 500");
  // The refused switch shows the companion's state again.
  EXPECT_TRUE(waitFor([&] {
    return find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->isChecked();
  })) << s(st().snacks().join(" | "))
      << " busy " << st().busy();
}

// A refresh that brings the same lists keeps their rows: a switch pressed meanwhile takes the
// click when it is released.
TEST_F(DovrinHomePageTest, ARefreshKeepsTheRowUnderThePointer) {
  bound({{"resources", {{{"name", "a.ru"}, {"mole", false}}}}});
  open();
  settle();
  QPointer<QCheckBox> sw = find<QWidget>("site:a.ru")->findChild<QCheckBox*>("mole");
  ASSERT_TRUE(sw);
  QTest::mousePress(sw, Qt::LeftButton, {}, QPoint(10, sw->height() / 2));
  const auto before = fake_->Requests("GET /status").size();
  find<QToolButton>("refresh")->click();
  ASSERT_TRUE(next("GET /status", before));
  settle();
  QTest::qWait(50);  // rows taken away are deleted by then
  ASSERT_TRUE(sw) << "the refresh rebuilt the site's row";
  QTest::mouseRelease(sw, Qt::LeftButton, {}, QPoint(10, sw->height() / 2));
  auto sent = next("POST /mole", 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"name":"a.ru","enabled":true})");
}

// A site removed while another site's switch is still on its way keeps that switch in the list
// it sends.
TEST_F(DovrinHomePageTest, ARemovalWhileASwitchIsSentKeepsTheSwitch) {
  bound(
      {{"resources", {{{"name", "a.ru"}, {"mole", false}}, {{"name", "b.ru"}, {"mole", false}}}}});
  open();
  settle();
  fake_->Script("POST /mole", {.hold = true});
  find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->click();
  ASSERT_TRUE(next("POST /mole", 0));
  find<QWidget>("site:a.ru")->findChild<QToolButton*>("delete")->click();
  auto sent = next("POST /resources", 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"resources":[{"name":"b.ru","mole":true}]})");
  fake_->ReleaseHolds();
  settle();
}

// A switch answered while a refresh is under way is read back by one more refresh: the status
// under way may be from before it.
TEST_F(DovrinHomePageTest, AChangeAnsweredDuringARefreshIsReadBackAfterIt) {
  bound({{"resources", {{{"name", "b.ru"}, {"mole", false}}}}});
  wait_divisor_ = 1;  // the held status is not given up meanwhile
  open();
  settle();
  // The status from before the switch comes only after the switch's answer.
  fake_->Script(
      "GET /status",
      {.body = fake_->Status().dump(), .hold = true, .times = 1, .answer_on_release = true});
  const auto gets = fake_->Requests("GET /status").size();
  find<QToolButton>("refresh")->click();
  ASSERT_TRUE(next("GET /status", gets));
  find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->click();
  ASSERT_TRUE(next("POST /mole", 0));
  QTest::qWait(100);  // lets the switch's answer come in while the status is held
  fake_->ReleaseHolds();
  ASSERT_TRUE(waitFor([&] {
    return settled() && find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->isChecked();
  }));
  settle();
  EXPECT_TRUE(find<QWidget>("site:b.ru")->findChild<QCheckBox*>("mole")->isChecked()) << [&] {
    std::string o;
    for (const auto& q : fake_->Requests()) o += q.method + " " + q.path + "\n";
    return o;
  }();
}

TEST_F(DovrinHomePageTest, PowerButtonStopsAndStarts) {
  bound();
  open();
  settle();
  find<QAbstractButton>("power")->click();
  ASSERT_TRUE(next("POST /stop", 0));
  settle();
  EXPECT_EQ(s(st().snacks().value(0)), "Проксирование остановлено");
  EXPECT_EQ(s(text("stateValue")), "Остановлено вами");
  EXPECT_EQ(s(find<QWidget>("power")->toolTip()), "Запустить");
  EXPECT_EQ(find<QWidget>("power")->property("ring").toString(), "#d21f18");
  find<QAbstractButton>("power")->click();
  ASSERT_TRUE(next("POST /restart", 0));
  settle();
  ASSERT_TRUE(
      waitFor([&] { return st().status() && st().status()->runtime_running && settled(); }));
  fake_->Script("POST /stop", {.status = 500});
  find<QAbstractButton>("power")->click();
  ASSERT_TRUE(waitFor([&] { return st().snacks().size() == 2 && settled(); }));
  EXPECT_EQ(s(st().snacks()[1]), "Остановка не удалась: Exception: IPC stop HTTP 500");
}

}  // namespace
}  // namespace qel::dovrin_shell
