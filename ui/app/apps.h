// The two roots of the UI: the main app (sign-in, then the workbench) and the support-screen app
// (one local viewer's session). The mode is chosen once at start.
#pragma once

#include <QWidget>

#include "app/launch.h"

namespace qel::app {

class Navigator;

// What the runner found on the engine port: "running", "foreign" (another program or user holds
// it) or "failed", with the text to show; empty when no runner said.
struct EngineNotice {
  QString state;
  QString message;
  bool foreign() const { return state == "foreign"; }
};

class QelApp : public QWidget {
  Q_OBJECT
 public:
  // With a foreign listener on the engine port the app shows only the runner's text, so no login
  // is ever sent there.
  explicit QelApp(const EngineNotice& engine = {}, QWidget* parent = nullptr);
  Navigator* navigator() const { return nav_; }

 private:
  Navigator* nav_;
};

class SupportScreenApp : public QWidget {
  Q_OBJECT
 public:
  SupportScreenApp(const ScreenViewerLaunch& launch, QWidget* parent = nullptr);
  // Holds the close requests of the window that now shows this app (see eventFilter).
  void watchWindow();

 protected:
  // The window's close request waits for the page's end request, then goes ahead.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class SupportScreenPage* page_ = nullptr;
  bool may_close_ = false;
};

// Builds the app the arguments ask for under content (filling it); writes client.path.
QWidget* startApp(QWidget* content, const QStringList& args, const EngineNotice& engine = {});

}  // namespace qel::app
