// A walk through the content of the operator UI as a person meets it: the runner's window with
// the UI library and the engine of the program folder (dist/ui), signed in to the local control
// server, a console agent on an X display of its own with a few X programs. Every step is
// checked on the UI's own widgets and saved as a screenshot of the operator's X server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "app/layoutcheck_testutil.h"
#include "base/log.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "fixtures/consoleagent.h"
#include "fixtures/loopback.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/programfiles.h"
#include "platform/temproot_testutil.h"
#include "platform/x11/xvfb_testutil.h"
#include "platform/x11shell/holder_testutil.h"
#include "platform/x11shell/x11shell.h"
#include "screen/clipboard/clipboard.h"
#include "ui/mainwindow.h"
#include "ui/runner.h"
#include "uichannel/entry.h"

namespace qel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string s(const QString& q) {
  return q.toStdString();
}

// Runs the event loop until ready holds, at most ms.
bool waitFor(const std::function<bool()>& ready, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!ready()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

std::uint16_t freePort() {
  return static_cast<std::uint16_t>(std::stoul(fixtures::FreePort()));
}

fs::path distDir() {
  return fs::path(QEL_TEST_BINARY_DIR) / "dist" / "ui";
}

template <typename T>
T* visibleChild(QWidget* root, const QString& name) {
  for (T* w : root->findChildren<T*>(name)) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

QAbstractButton* buttonWithTip(QWidget* root, const QString& tip) {
  for (auto* b : root->findChildren<QAbstractButton*>()) {
    if (b->isVisible() && b->toolTip() == tip) return b;
  }
  return nullptr;
}

class UIWalkContent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = platform::x11::Xvfb::Start(1024, 700);
    ASSERT_TRUE(x) << x.error().Message();
    agentX_ = std::move(*x);
    // The remote desktop's programs; none of them gives its window an icon.
    int at = 0;
    for (const char* prog : {"xterm", "xclock", "xeyes"}) {
      fs::path exe = fs::path("/usr/bin") / prog;
      if (!fs::exists(exe)) continue;
      platform::ProcessOptions o;
      o.program = exe.string();
      o.args = {"-geometry",
                std::to_string(300 + at * 10) + "x200+" + std::to_string(20 + at * 320) + "+40"};
      o.env = {{"DISPLAY", agentX_->display()}};
      o.end_with_owner = true;
      auto p = platform::StartProcess(o);
      if (p) apps_.push_back(std::move(*p));
      at++;
    }

    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Ромашка", "org-1"});
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    deviceId_ = dev->id;
    cs_->Engine().SetDeviceInfo(deviceId_, {"", "", false, "org-1", "", {}, ""});
    // The remote user's home folder holds an empty folder, a long one and one that goes away;
    // it has no Desktop folder.
    home_ = agentRoot_.path() / "Users" / platform::KnownFolders().CurrentUser().value();
    fs::create_directories(home_ / "Пустая");
    fs::create_directories(home_ / "Исчезнет");
    fs::create_directories(home_ / "Большая");
    for (int i = 0; i < 620; i++) {
      char n[32];
      std::snprintf(n, sizeof n, "f%03d.txt", i);
      std::ofstream(home_ / "Большая" / n) << i;
    }
    auto agent = fixtures::StartConsoleAgent(QEL_AGENT2_EXE, agentRoot_, cs_->HTTPURL(), dev->token,
                                             agentX_->display());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(cs_->WaitAgentConnected(deviceId_, 20s)) << fixtures::ConsoleAgentLog(agentRoot_);

    // The runner's start: the engine of the program folder, the window, the UI library.
    const std::uint16_t port = freePort();
    qputenv("QEL_UI_ENGINE_PORT", QByteArray::number(port));
    EngineOptions eo;
    eo.port = port;
    eo.engine = distDir() / platform::ProgramFile(platform::kEngineProgram);
    engine_ = EnsureEngine(eo, Logger());
    ASSERT_EQ(engine_.state, EngineState::kRunning);
    ASSERT_NE(engine_.started, nullptr);
    window_ = std::make_unique<MainWindow>("QEL", platform::x11::NewClipboard(""));
    lib_ = std::make_unique<QLibrary>(
        QString::fromStdString((distDir() / "data" / "app.so").string()));
    auto entry = reinterpret_cast<uichannel::AppEntry>(lib_->resolve(uichannel::kAppEntrySymbol));
    ASSERT_NE(entry, nullptr) << s(lib_->errorString());
    uichannel::AppHost host;
    host.content = window_->content();
    host.channel = &window_->channel();
    host.textures = &window_->textures();
    const char* argv[] = {nullptr};
    ASSERT_EQ(entry(&host, 0, argv), 0);
    window_->move(0, 0);
    window_->resize(1280, 800);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "agent.log:\n" << fixtures::ConsoleAgentLog(agentRoot_) << "\n";
    window_.reset();
    if (engine_.started) {
      (void)engine_.started->KillGroup();
      (void)engine_.started->WaitFor(10s);
    }
    for (auto& p : apps_) (void)p->KillGroup();
  }

  QWidget* ui() { return window_->content(); }
  // The operator's X server as it shows the window now, at 1280x800 and again at 1920x1080;
  // at both sizes every label shown has the height its text needs.
  void shot(const char* step) {
    const QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
    QDir().mkpath(dir);
    for (const QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
      window_->resize(size);
      QCoreApplication::processEvents();
      QTest::qWait(50);
      QCoreApplication::processEvents();
      EXPECT_EQ(app::testutil::clippedLabels(window_.get()).join("; ").toStdString(), "")
          << step << " at " << size.width();
      QImage img = window_->screen()->grabWindow(0, 0, 0, size.width(), size.height()).toImage();
      const QString suffix = size.width() == 1280 ? QString() : QStringLiteral("-1920");
      EXPECT_TRUE(img.save(dir + "/uxw-walk-content-" + step + suffix + ".png")) << step;
    }
    window_->resize(1280, 800);
    QCoreApplication::processEvents();
    QTest::qWait(100);  // the tiles are laid out again for the width
    QCoreApplication::processEvents();
  }
  void signIn() {
    auto* settings = visibleChild<QToolButton>(ui(), "settings");
    ASSERT_NE(settings, nullptr);
    settings->click();
    QLineEdit* server = nullptr;
    ASSERT_TRUE(
        waitFor([&] { return (server = visibleChild<QLineEdit>(window_.get(), "server")); }));
    server->setText(QString::fromStdString(cs_->HTTPURL()));
    visibleChild<QPushButton>(server->window(), "done")->click();
    visibleChild<QLineEdit>(ui(), "email")->setText("op@example.org");
    visibleChild<QLineEdit>(ui(), "password")->setText("secret1");
    visibleChild<QPushButton>(ui(), "signin")->click();
    ASSERT_TRUE(waitFor([&] { return tile(deviceId_) != nullptr; }, 30000));
  }
  QWidget* tile(const std::string& id) {
    QWidget* t = visibleChild<QWidget>(ui(), QString::fromStdString("tile-" + id));
    return t && t->findChild<QLabel*>("title") ? t : nullptr;
  }
  QWidget* tabBox(int k) { return visibleChild<QWidget>(ui(), QString("tab-%1").arg(k)); }
  void selectTab(int k) {
    QWidget* box = tabBox(k);
    ASSERT_NE(box, nullptr) << k;
    box->findChild<QToolButton*>("tab")->click();
  }

  platform::testing::TempRoot agentRoot_;
  platform::testing::TempRoot opRoot_;  // the operator's PC: the engine's and the UI's files
  std::unique_ptr<platform::x11::Xvfb> agentX_;
  std::vector<platform::ProcessPtr> apps_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::string deviceId_;
  fs::path home_;
  std::unique_ptr<platform::Process> agent_;
  EngineStart engine_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QLibrary> lib_;
};

TEST_F(UIWalkContent, ClipboardFilesExpressViewAndDeviceList) {
  signIn();
  shot("1-computers");

  // Express view: the panel of the device's windows; chips without icons differ.
  // The tiles are rebuilt as the list changes: their buttons are looked up at each use.
  auto mode = [&](const std::string& id, const char* name) {
    QWidget* t = tile(id);
    return t ? t->findChild<QPushButton*>(name) : nullptr;
  };
  // "Окно" comes once the agent's status has reached the list: on a loaded machine that is one
  // status report and one list refresh later.
  ASSERT_TRUE(waitFor(
      [&] { return mode(deviceId_, "window") && mode(deviceId_, "window")->isEnabled(); }, 60000));
  mode(deviceId_, "window")->click();
  QList<QWidget*> faces;
  ASSERT_TRUE(waitFor(
      [&] {
        auto* strip = visibleChild<QWidget>(ui(), "windowChips");
        faces = strip ? strip->findChildren<QWidget*>("chipFace") : QList<QWidget*>{};
        return faces.size() >= int(apps_.size());
      },
      30000))
      << faces.size();
  std::set<QString> letters;
  int lettered = 0;
  for (QWidget* f : faces) {
    const QString l = f->property("letter").toString();
    if (l.isEmpty()) continue;
    lettered++;
    letters.insert(l);
  }
  EXPECT_EQ(int(letters.size()), lettered) << "chips without icons look alike";
  // The tiles beside the panel keep their texts on one line.
  for (const char* name : {"noteText", "status"}) {
    auto* l = tile(deviceId_)->findChild<QLabel*>(name);
    ASSERT_NE(l, nullptr);
    EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << name;
  }
  shot("2-express-chips");
  ASSERT_TRUE(waitFor([&] { return mode(deviceId_, "window") != nullptr; }));
  mode(deviceId_, "window")->click();  // closes the panel

  // The screen tab; the first remote copy after it opened reaches the operator's clipboard
  // within a second, and so does every later one.
  mode(deviceId_, "screen")->click();
  QWidget* screen = nullptr;
  ASSERT_TRUE(waitFor([&] { return (screen = visibleChild<QWidget>(ui(), "ScreenPage")); }, 30000));
  ASSERT_TRUE(waitFor(
      [&] { return buttonWithTip(ui(), "Панель файлов: этот компьютер и удалённый"); }, 30000));
  // A picture is shown (the page's status line, "Ждём кадр" until then, is gone): the stream,
  // and with it its clipboard task, is running. The live label is no sign of it: it shows only
  // while frames come at 1 fps or more, never on a still screen.
  shot("3-screen-opening");
  ASSERT_TRUE(waitFor([&] { return !visibleChild<QLabel>(screen, "status"); }, 30000))
      << s(visibleChild<QLabel>(screen, "status")->text());
  shot("3-screen");
  QClipboard* clip = QGuiApplication::clipboard();
  for (const char* text : {"первая копия на удалённом ПК", "вторая копия", "третья копия"}) {
    QElapsedTimer t;
    t.start();
    ASSERT_FALSE(platform::x11::PlaceAndHold(
        agentX_->display(),
        [&](platform::Clipboard& cb) { return screen::SetClipboardUTF8(cb, text); },
        platform::x11::testing::ClipboardHolder()));
    ASSERT_TRUE(waitFor([&] { return clip->text() == QString::fromUtf8(text); }, 10000))
        << text << ": " << s(clip->text());
    EXPECT_LT(t.elapsed(), 1000) << text;
    std::cerr << "remote copy \"" << text << "\" arrived after " << t.elapsed() << " ms\n";
  }
  shot("4-clipboard");

  // The files page: the remote pane opens the home folder (there is no Desktop).
  buttonWithTip(ui(), "Панель файлов: этот компьютер и удалённый")->click();
  QWidget* files = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        return (files = ui()->findChild<QWidget*>(QString::fromStdString("files-" + deviceId_)));
      },
      20000));
  if (!files->isVisible()) selectTab(2);  // the files tab
  ASSERT_TRUE(waitFor([&] { return files->isVisible(); }, 20000));
  QWidget* remote = files->findChild<QWidget*>("remotePane");
  auto* path = remote->findChild<QLabel*>("path");
  auto* list = remote->findChild<QTreeWidget*>("list");
  auto* empty = remote->findChild<QLabel*>("empty");
  auto* cut = remote->findChild<QLabel*>("cutNote");
  auto* search = remote->findChild<QLineEdit*>("search");
  ASSERT_TRUE(waitFor([&] { return list->topLevelItemCount() >= 3; }, 20000)) << s(path->text());
  EXPECT_FALSE(path->text().endsWith("Desktop")) << s(path->text());
  const QString homePath = path->text();
  shot("5-files-home");
  auto enter = [&](const QString& name) {
    for (int i = 0; i < list->topLevelItemCount(); i++) {
      if (list->topLevelItem(i)->text(0) == name) {
        emit list->itemDoubleClicked(list->topLevelItem(i), 0);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(enter("Пустая"));
  ASSERT_TRUE(waitFor([&] { return path->text().endsWith("Пустая") && empty->isVisible(); }));
  EXPECT_EQ(s(empty->text()), "Папка пуста");
  auto* up = remote->findChild<QPushButton*>("emptyUp");
  EXPECT_TRUE(up->isVisible());
  shot("6-files-empty");
  up->click();
  ASSERT_TRUE(waitFor([&] { return path->text() == homePath && list->isVisible(); }));

  ASSERT_TRUE(enter("Исчезнет"));
  ASSERT_TRUE(waitFor([&] { return path->text().endsWith("Исчезнет"); }));
  fs::remove_all(home_ / "Исчезнет");
  buttonWithTip(remote, "Обновить")->click();
  ASSERT_TRUE(waitFor([&] { return empty->isVisible() && empty->text() == "Папка не найдена"; }))
      << s(empty->text());
  EXPECT_TRUE(up->isVisible());
  shot("7-files-missing");
  up->click();
  ASSERT_TRUE(waitFor([&] { return path->text() == homePath && list->isVisible(); }));

  ASSERT_TRUE(enter("Большая"));
  ASSERT_TRUE(waitFor(
      [&] { return path->text().endsWith("Большая") && list->topLevelItemCount() == 500; }));
  EXPECT_TRUE(cut->isVisible());
  EXPECT_EQ(s(cut->text()), "Показаны первые 500 записей папки, остальные не прочитаны");
  search->setText("f61");
  EXPECT_EQ(s(cut->text()), "Поиск только среди первых 500 записей папки");
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_EQ(s(empty->text()), "Ничего не найдено среди первых 500 записей");
  shot("8-files-cut-search");
  // A file that appears is listed by a refresh without the search being cleared.
  search->setText("f00");
  std::ofstream(home_ / "Большая" / "f000-new.txt") << "new";
  buttonWithTip(remote, "Обновить")->click();
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < list->topLevelItemCount(); i++)
      if (list->topLevelItem(i)->text(0) == "f000-new.txt") return true;
    return false;
  })) << list->topLevelItemCount();
  EXPECT_EQ(s(search->text()), "f00");
  shot("9-files-refresh-keeps-search");

  // The device list with this PC's own one-shot device: the invitation starts the one-shot
  // host of the program folder, which the list then shows as this PC, without "Экран".
  selectTab(0);
  auto* invite = visibleChild<QPushButton>(ui(), "invite");
  ASSERT_NE(invite, nullptr);
  invite->click();
  ASSERT_TRUE(waitFor([&] { return !cs_->OneshotAccesses().empty(); }, 60000));
  const std::string own = cs_->OneshotAccesses().back().device_id;
  selectTab(0);
  auto* refresh = visibleChild<QToolButton>(ui(), "refresh");
  ASSERT_NE(refresh, nullptr);
  QWidget* ownTile = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        refresh->click();
        return waitFor([&] { return (ownTile = tile(own)) != nullptr; }, 1000);
      },
      30000));
  auto* kind = ownTile->findChild<QLabel*>("kind");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(s(kind->text()), "Этот ПК · разовый доступ");
  EXPECT_FALSE(ownTile->findChild<QPushButton*>("screen")->isEnabled());
  EXPECT_EQ(tile(deviceId_)->findChild<QLabel*>("kind"), nullptr);  // a managed device
  EXPECT_TRUE(tile(deviceId_)->findChild<QPushButton*>("screen")->isEnabled());
  shot("10-devices-this-pc");
}

}  // namespace
}  // namespace qel::ui

// The operator's display: an Xvfb of the test's own, so the screenshots are the X server's.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  auto xvfb = qel::platform::x11::Xvfb::Start(1920, 1080, 24);
  if (!xvfb) {
    fprintf(stderr, "no Xvfb: %s\n", xvfb.error().Message().c_str());
    return 1;
  }
  qputenv("DISPLAY", QByteArray::fromStdString((*xvfb)->display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
