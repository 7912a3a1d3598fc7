// The two roots of the UI: the main app (sign-in, then the workbench) and the support-screen app
// (one local viewer's session). The mode is chosen once at start.
#pragma once

#include <QWidget>

#include "app/launch.h"

namespace qel::app {

class Navigator;

class QelApp : public QWidget {
  Q_OBJECT
 public:
  explicit QelApp(QWidget* parent = nullptr);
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
QWidget* startApp(QWidget* content, const QStringList& args);

}  // namespace qel::app
