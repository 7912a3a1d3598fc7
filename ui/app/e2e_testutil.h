// Helpers of the UI's end-to-end tests (only they link the platform layer): a free loopback port,
// the engine program started as the runner starts it, and screenshots of a window on the Xvfb.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app_testutil.h"
#include "base/net.h"
#include "platform/process.h"

namespace qel::app::testutil {

inline std::string freePort() {
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  std::string port = SplitHostPort((*ln)->Address().address)->second;
  (*ln)->Close();
  return port;
}

// The window as the X server shows it, saved as build/<preset>/ui/screenshots/<name>.png.
inline QImage saveScreenshot(QWidget& window, const QString& name) {
  QTest::qWait(100);  // the last paint reaches the server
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
  explicit EngineProcess(const std::filesystem::path& exe) : addr_("127.0.0.1:" + freePort()) {
    platform::ProcessOptions o;
    o.program = exe.string();
    o.args = {"-listen", addr_};
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) p_ = std::move(*p);
  }
  ~EngineProcess() {
    if (p_ && !p_->Exited()) {
      (void)p_->Kill();
      (void)p_->WaitFor(std::chrono::seconds(10));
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

}  // namespace qel::app::testutil
