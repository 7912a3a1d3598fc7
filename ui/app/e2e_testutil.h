// Helpers of the UI's end-to-end tests (header only: the unit tests do not link the platform
// layer): screenshots of the X server's window and the real engine program on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QJsonObject>

#include "app/app_testutil.h"
#include "app/engineclient.h"
#include "app/layoutcheck_testutil.h"
#include "app/overlaydialog.h"
#include "app/workbench.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "fixtures/consoleagent.h"
#include "fixtures/loopback.h"
#include "platform/process.h"

namespace qel::app::testutil {

inline std::string freePort() {
  std::string port = fixtures::FreePort();
  EXPECT_FALSE(port.empty());
  return port;
}

// The widget's window as the X server shows it, saved as build/<preset>/ui/screenshots/<name>.png.
// Every shot also checks that no label on it is given less height than its text needs.
inline QImage saveScreenshot(QWidget& window, const QString& name) {
  QTest::qWait(100);  // the last paint reaches the server
  EXPECT_EQ(clippedLabels(&window).join("; ").toStdString(), "") << s(name);
  QImage shot = window.screen()->grabWindow(window.winId()).toImage();
  QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
  QDir().mkpath(dir);
  EXPECT_TRUE(shot.save(dir + "/" + name + ".png")) << s(name);
  return shot.convertToFormat(QImage::Format_RGB32);
}
inline QImage saveScreenshot(TestHost& host, const QString& name) {
  return saveScreenshot(host.window(), name);
}

// The engine program, started as the runner starts it, from the folder it is installed in.
class EngineProcess {
 public:
  explicit EngineProcess(const std::filesystem::path& exe, platform::EnvList env = {})
      : addr_("127.0.0.1:" + freePort()) {
    using namespace std::chrono_literals;
    platform::ProcessOptions o;
    o.program = exe.string();
    o.args = {"-listen", addr_};
    o.env = std::move(env);
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) p_ = std::move(*p);
  }
  ~EngineProcess() {
    using namespace std::chrono_literals;
    if (p_ && !p_->Exited()) {
      (void)p_->KillGroup();
      (void)p_->WaitFor(10s);
    }
  }
  QString base() const { return QString::fromStdString("http://" + addr_); }
  // Waits until the API answers (any reply) or the program ends.
  bool WaitUp() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 500; i++) {
      if (DialTCP(Context(), addr_, 200ms)) return true;
      if (!p_ || p_->Exited()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string addr_;
  std::unique_ptr<platform::Process> p_;
};

// Opens the app on its sign-in page and waits until the remembered login is in and the first
// update probe is over (what a test types later must not race the saved answer).
inline std::unique_ptr<TestHost> openSignIn() {
  auto host = std::make_unique<TestHost>(QStringList{});
  EXPECT_EQ(host->result(), 0);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&host->window()));
  QWidget* page = host->find<QWidget>("LoginPage");
  EXPECT_TRUE(waitFor([&] { return page->property("update_state").isValid(); }, 30000));
  return host;
}

// Points the sign-in page at server through the connection-settings dialog.
inline void useServer(TestHost& host, const std::string& server) {
  host.find<QToolButton>("settings")->click();
  auto* d = host.find<OverlayDialog>("serverSettings");
  ASSERT_NE(d, nullptr);
  d->findChild<QLineEdit*>("server")->setText(QString::fromStdString(server));
  d->findChild<QPushButton*>("done")->click();
}

// Signs in on the sign-in page with the test operator's login on server; the workbench, or null
// when it did not come.
inline WorkbenchPage* signInWorkbench(TestHost& host, const std::string& server) {
  useServer(host, server);
  host.find<QLineEdit>("email")->setText("op@example.org");
  host.find<QLineEdit>("password")->setText("secret1");
  host.find<QLineEdit>("org")->setText("ORG7");
  host.find<QPushButton>("signin")->click();
  waitFor([&] { return host.find<WorkbenchPage>("WorkbenchPage") != nullptr; }, 30000);
  return host.find<WorkbenchPage>("WorkbenchPage");
}

// The console agent of a device on an X display, as the managed PC runs it. It is stopped when
// the object goes; its log is printed when the test has failed.
class ConsoleAgentRun {
 public:
  explicit ConsoleAgentRun(const platform::testing::TempRoot& root) : root_(root) {}
  ~ConsoleAgentRun() {
    using namespace std::chrono_literals;
    if (p_) {
      ::kill(p_->Pid(), SIGTERM);
      (void)p_->WaitFor(10s);
    }
    if (::testing::Test::HasFailure()) {
      std::cerr << "agent.log:\n" << fixtures::ConsoleAgentLog(root_) << "\n";
    }
  }
  ConsoleAgentRun(const ConsoleAgentRun&) = delete;
  ConsoleAgentRun& operator=(const ConsoleAgentRun&) = delete;

  // Starts the agent program for the device and waits until its control connection is up.
  ::testing::AssertionResult Start(const std::string& program,
                                   const controlserver::ControlServer& cs,
                                   const controlserver::Device& dev, const std::string& display,
                                   std::vector<std::string> extra = {}) {
    using namespace std::chrono_literals;
    auto p = fixtures::StartConsoleAgent(program, root_, cs.HTTPURL(), dev.token, display, extra);
    if (!p) return ::testing::AssertionFailure() << p.error().Message();
    p_ = std::move(*p);
    if (!cs.WaitAgentConnected(dev.id, 15s)) {
      return ::testing::AssertionFailure()
             << "agent not connected: " << fixtures::ConsoleAgentLog(root_);
    }
    return ::testing::AssertionSuccess();
  }

 private:
  const platform::testing::TempRoot& root_;
  std::unique_ptr<platform::Process> p_;
};

// A local control server with the test operator's account (op@example.org, organisation code
// ORG7, "Ромашка").
inline std::unique_ptr<controlserver::ControlServer> operatorServer() {
  auto cs = controlserver::ControlServer::Start();
  EXPECT_TRUE(cs) << cs.error().Message();
  if (!cs) return nullptr;
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
  return std::move(*cs);
}

// Signs the engine (as the engine client reaches it) in as that operator; false on a failure.
inline bool signInOperator(const controlserver::ControlServer& cs) {
  std::optional<EngineReply> reply;
  postJson(nullptr, "/v1/login",
           QJsonObject{{"server", QString::fromStdString(cs.HTTPURL())},
                       {"email", "op@example.org"},
                       {"password", "secret1"},
                       {"org", "ORG7"}},
           [&](const EngineReply& r) { reply = r; });
  if (!waitFor([&] { return reply.has_value(); }, 30000)) return false;
  EXPECT_FALSE(reply->failed) << s(reply->error);
  return !reply->failed;
}

}  // namespace qel::app::testutil
