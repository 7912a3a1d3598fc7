#include "app/agentinstall.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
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

// The dialog over a window, against a fake engine whose 360 s agent wait is cut to 300 ms.
class AgentInstallTest : public ::testing::Test {
 protected:
  void open(Answer status) {
    engine_.on("GET /v1/agent/status", status);
    window_.resize(800, 600);
    window_.show();
    dialog_ = openAgentInstallDialog(&window_);
    ASSERT_TRUE(waitFor([&] { return !dialog_->loading(); }));
  }
  QPushButton* button(const char* name) { return dialog_->findChild<QPushButton*>(name); }
  QLabel* label(const char* name) { return dialog_->findChild<QLabel*>(name); }
  bool shown(const char* name) {
    auto* w = dialog_->findChild<QWidget*>(name);
    return w && w->isVisible();
  }
  // The uninstall question, answered.
  void answerRemoval(const char* which) {
    QWidget* confirm = nullptr;
    ASSERT_TRUE(waitFor([&] {
      confirm = window_.findChild<QWidget*>("confirmUninstall");
      return confirm && confirm->isVisible();
    }));
    confirm->findChild<QPushButton*>(which)->click();
  }

  FakeEngine engine_;
  EngineAt at_{engine_.base(), [](std::chrono::milliseconds nominal) {
                 return nominal == kAgentWait ? 300ms : nominal;
               }};
  QWidget window_;
  QPointer<AgentInstallDialog> dialog_;
};

TEST_F(AgentInstallTest, NotInstalledOffersOnlyTheInstall) {
  open({200, R"({"installed":false,"running":false})"});
  EXPECT_EQ(s(dialog_->titleLabel()->text()), "Агент на этот компьютер");
  EXPECT_FALSE(shown("installedLine"));
  EXPECT_FALSE(shown("status"));
  EXPECT_FALSE(shown("progress"));
  EXPECT_FALSE(shown("uninstall"));
  ASSERT_TRUE(shown("install"));
  EXPECT_EQ(s(button("install")->text()), "Установить");
  EXPECT_TRUE(label("intro")->text().contains("кнопка «Пригласить»"));
}

TEST_F(AgentInstallTest, AFailedStatusShowsItsTextAndOffersNothingButClose) {
  open({401, R"({"error":"сначала войдите"})"});
  ASSERT_TRUE(shown("status"));
  EXPECT_EQ(s(label("status")->text()), "сначала войдите");
  EXPECT_FALSE(shown("install"));
  EXPECT_FALSE(shown("uninstall"));
  EXPECT_TRUE(button("close")->isEnabled());
  // A click beside the card does not close it.
  QTest::mouseClick(dialog_, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(dialog_->isVisible());
  button("close")->click();
  EXPECT_TRUE(waitFor([&] { return dialog_.isNull(); }));
}

TEST_F(AgentInstallTest, InstalledOffersRemovalAndReinstall) {
  // Only the literal true counts as installed.
  open({200, R"({"installed":"true"})"});
  EXPECT_FALSE(dialog_->installed());
  dialog_->finish(false);
  ASSERT_TRUE(waitFor([&] { return dialog_.isNull(); }));
  open({200, R"({"installed":true,"running":false})"});
  EXPECT_TRUE(shown("installedLine"));
  EXPECT_EQ(s(label("installedLine")->text()), "Агент на этом компьютере уже установлен.");
  EXPECT_TRUE(shown("uninstall"));
  EXPECT_EQ(s(button("install")->text()), "Установить снова");
}

TEST_F(AgentInstallTest, AnInstallLocksTheDialogUntilItsAnswerAndTakesTheOutcome) {
  open({200, R"({"installed":false})"});
  engine_.on("POST /v1/agent/install",
             {200, R"({"ok":true,"message":"Готово."})", "application/json", false, 150});
  button("install")->click();
  EXPECT_TRUE(dialog_->busy());
  EXPECT_TRUE(shown("progress"));
  EXPECT_EQ(s(label("progressText")->text()),
            "Подтвердите окно прав Windows и дождитесь окончания установки.");
  EXPECT_FALSE(button("close")->isEnabled());
  EXPECT_FALSE(shown("install"));
  EXPECT_FALSE(shown("uninstall"));
  // Neither Escape nor "Закрыть" ends it meanwhile.
  QTest::keyClick(dialog_, Qt::Key_Escape);
  button("close")->click();
  EXPECT_TRUE(dialog_->isVisible());
  ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
  EXPECT_EQ(s(label("result")->text()), "Готово.");
  EXPECT_TRUE(shown("installedLine"));
  EXPECT_TRUE(shown("uninstall"));
  EXPECT_EQ(s(button("install")->text()), "Установить снова");
  // No second status request: the outcome is the new state.
  EXPECT_EQ(engine_.requests("GET /v1/agent/status").size(), 1);
  ASSERT_EQ(engine_.requests("POST /v1/agent/install").size(), 1);
  EXPECT_EQ(engine_.requests("POST /v1/agent/install")[0].json(), QJsonObject{});
}

TEST_F(AgentInstallTest, InstallOutcomes) {
  struct Case {
    Answer answer;
    std::string result;
    bool installed;
  };
  const Case cases[] = {
      {{200, R"({"ok":true})"}, "Агент установлен. Этот компьютер доступен для подключения.", true},
      {{200, R"({"ok":true,"message":"Агент установлен.","warning":"Значок не запущен."})"},
       "Агент установлен.\nЗначок не запущен.",
       true},
      {{502, R"({"error":"не удалось запросить права администратора"})"},
       "не удалось запросить права администратора",
       false},
      {{400, R"({"error":"Нужен код организации. Войдите с кодом организации."})"},
       "Нужен код организации. Войдите с кодом организации.",
       false},
      // The engine never answers within the (shortened) 360 s.
      {{200, "{}", "application/json", true}, "Время ожидания ответа истекло (360 с).", false},
  };
  for (const Case& c : cases) {
    open({200, R"({"installed":false})"});
    engine_.on("POST /v1/agent/install", c.answer);
    button("install")->click();
    ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
    EXPECT_EQ(s(label("result")->text()), c.result);
    EXPECT_EQ(dialog_->installed(), c.installed) << c.result;
    // A failure leaves the same button to press again.
    EXPECT_TRUE(shown("install"));
    dialog_->finish(false);
    ASSERT_TRUE(waitFor([&] { return dialog_.isNull(); }));
  }
}

TEST_F(AgentInstallTest, RemovalAsksFirstAndSwitchesToNotInstalled) {
  open({200, R"({"installed":true})"});
  engine_.on("POST /v1/agent/uninstall",
             {200, R"({"ok":true,"message":"На этом компьютере агента уже нет."})"});
  // "Отмена", or a click beside the question, sends nothing.
  button("uninstall")->click();
  answerRemoval("no");
  button("uninstall")->click();
  QWidget* confirm = nullptr;
  ASSERT_TRUE(waitFor([&] { return (confirm = window_.findChild<QWidget*>("confirmUninstall")); }));
  QTest::mouseClick(confirm, Qt::LeftButton, {}, QPoint(2, 2));
  QTest::qWait(50);
  EXPECT_TRUE(engine_.requests("POST /v1/agent/uninstall").isEmpty());
  EXPECT_FALSE(dialog_->busy());

  button("uninstall")->click();
  answerRemoval("yes");
  EXPECT_TRUE(dialog_->busy());
  EXPECT_EQ(s(label("progressText")->text()),
            "Подтвердите окно прав Windows и дождитесь окончания удаления.");
  ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
  EXPECT_EQ(s(label("result")->text()), "На этом компьютере агента уже нет.");
  EXPECT_FALSE(dialog_->installed());
  EXPECT_FALSE(shown("installedLine"));
  EXPECT_FALSE(shown("uninstall"));
  EXPECT_EQ(s(button("install")->text()), "Установить");
}

TEST_F(AgentInstallTest, RemovalWithoutMessageAndARefusal) {
  open({200, R"({"installed":true})"});
  engine_.on("POST /v1/agent/uninstall", {502, R"({"error":"Не удалось удалить агент: занято"})"});
  button("uninstall")->click();
  answerRemoval("yes");
  ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
  EXPECT_EQ(s(label("result")->text()), "Не удалось удалить агент: занято");
  EXPECT_TRUE(dialog_->installed());
  EXPECT_TRUE(shown("uninstall"));

  engine_.on("POST /v1/agent/uninstall", {200, R"({"ok":true})"});
  button("uninstall")->click();
  answerRemoval("yes");
  ASSERT_TRUE(waitFor([&] { return !dialog_->busy(); }));
  EXPECT_EQ(s(label("result")->text()), "Агент удалён с этого компьютера.");
}

}  // namespace
}  // namespace qel::app
