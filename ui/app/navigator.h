// The page stack of an app: pages opened on top of each other, the top one shown.
#pragma once

#include <QStackedWidget>

#include <functional>

namespace qel::app {

class Navigator : public QStackedWidget {
  Q_OBJECT
 public:
  explicit Navigator(QWidget* parent = nullptr);
  // Shows page on top (the navigator takes it); closed runs once the page has been closed.
  void push(QWidget* page, std::function<void()> closed = {});
  // Closes page and everything above it; the page below it shows again. The home page stays.
  void close(QWidget* page);
  QWidget* top() const;
  // The navigator that shows w (w or one of its parents is a page of it), or null.
  static Navigator* of(QWidget* w);

 private:
  std::vector<std::pair<QWidget*, std::function<void()>>> pages_;
};

// Ends the UI's process with the exit code (ends the event loop the runner runs). Tests replace
// it to see the code instead.
std::function<void(int)>& processExit();

}  // namespace qel::app
