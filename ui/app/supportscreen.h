// The support-screen app's pages: the error view of a refused launch address, and the page of one
// local viewer's session with its one-time end request.
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

namespace qel::app {

class ScreenPage;

// A page with the text centred ("Сеанс не открылся." when empty) and no controls.
class SupportScreenError : public QWidget {
  Q_OBJECT
 public:
  explicit SupportScreenError(const QString& text, QWidget* parent = nullptr);
};

// The state of SupportScreenPage: ends the local viewer's session at most once per page.
class SupportScreenPageState : public QObject {
  Q_OBJECT
 public:
  SupportScreenPageState(QString end_url, QObject* parent);
  // Sends the end request (POST end URL, at most 3 s to connect and 3 s more for the reply to
  // begin) the first time; done runs when it is over, also for later calls while it runs.
  // Failures are ignored.
  void endViewer(std::function<void()> done);
  // endViewer, then the process ends with exit code 0.
  void finish();
  bool ended() const { return ended_; }

 private:
  void over();

  QString end_url_;
  bool ended_ = false;
  bool running_ = false;
  std::vector<std::function<void()>> waiting_;
};

class SupportScreenPage : public QWidget {
  Q_OBJECT
 public:
  SupportScreenPage(const QString& end_url, const QString& ws_url, QWidget* parent = nullptr);
  SupportScreenPageState* state() const { return state_; }
  ScreenPage* screen() const { return screen_; }

 private:
  SupportScreenPageState* state_;
  ScreenPage* screen_;
};

}  // namespace qel::app
