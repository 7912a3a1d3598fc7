// The page that shows one remote screen session: the picture from the session's viewer hub, the
// status line above it, the connection notice card over it, and full screen through the window.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "picture.h"
#include "viewerhub.h"

namespace qel::app {
class ScreenInput;
class ClipboardShare;
}  // namespace qel::app

class QLabel;
class QPushButton;
class QProgressBar;

namespace qel::app {

// A remote display from the monitors message.
struct HostMonitor {
  int index = 0, w = 0, h = 0;
  bool primary = false, selected = false;
};

struct ScreenPageParams {
  QString title;
  QString sessionId;  // "" in the support window
  QString viewerUrl;
  QString windowId;  // "" = the whole screen
  std::shared_ptr<SessionHost> host;
  bool active = true;
  std::function<void()> onEnd;
  std::function<void()> onFiles;
};

// The connection notice card: title, detail, a spinner when busy, "Подключить снова" (retry),
// "Закрыть вкладку" (fatal, when close is given) and a close icon (retry or fatal).
class LinkCard : public QWidget {
  Q_OBJECT
 public:
  LinkCard(QWidget* parent, std::function<void()> dismiss, std::function<void()> retry,
           std::function<void()> close);
  void show(const LinkNotice& n);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* card_;
  QLabel *title_, *detail_;
  QProgressBar* busy_;
  QPushButton *retry_, *close_, *dismiss_;
  bool can_close_;
};

class ScreenPage : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenPage(ScreenPageParams params, QWidget* parent = nullptr);
  ~ScreenPage() override;

  // Parameter changes by the host.
  void setWindowId(const QString& window_id);
  void setActive(bool active);
  // The tab closes: leaves the hub and, when asked, deletes the engine session.
  void shutdown(bool delete_session);
  // Full screen of the window; the page changes only when the window agreed.
  void setFullscreen(bool on);
  void toggleWindow() { setFullscreen(!fullscreen_); }
  void leaveFullscreen() { setFullscreen(false); }
  // The retry button: asks the viewer to resume and shows a reconnecting notice.
  void askResume();

  const QString& statusText() const { return status_; }
  const std::optional<LinkNotice>& notice() const { return notice_; }
  bool fullscreen() const { return fullscreen_; }
  bool directPath() const { return direct_path_; }
  int helloWidth() const { return hello_w_; }
  int helloHeight() const { return hello_h_; }
  const std::vector<HostMonitor>& monitors() const { return monitors_; }
  Picture& picture() { return *picture_; }
  // Clipboard sharing and file exchange (the toolbar's button and strip).
  ClipboardShare& clipboard() { return *clip_; }
  // Frames one binary message to the viewer: type, payload length (u32 BE), payload.
  void sendMsg(std::uint8_t type, const QByteArray& payload);

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void onHub(const HubEvent& e);
  void onConnected();
  void onText(const QString& text);
  void applySessionPath(const QString& kind);
  void pinTarget();
  void sendCapabilities();
  void setNotice(std::optional<LinkNotice> n, bool from_link = false);
  void rebuild();
  void ping();
  QRect pictureRect() const;

  ScreenPageParams p_;
  ViewerHub* hub_ = nullptr;
  Picture* picture_;
  LinkCalm* calm_;
  QLabel* status_label_;
  LinkCard* card_;
  QString status_ = QStringLiteral("Подключение…");
  std::optional<LinkNotice> notice_;
  bool notice_from_link_ = false;  // set by a closed or failed socket
  int notice_frames_ = 0;
  std::optional<QString> pinned_target_;
  bool caps_sent_ = false;
  int hello_w_ = 0, hello_h_ = 0;
  bool direct_path_ = false;
  std::vector<HostMonitor> monitors_;
  bool fullscreen_ = false;
  // Keys, pointer and wheel on the picture, sent to the host as screen messages.
  std::unique_ptr<ScreenInput> input_;
  QObject* input_filter_ = nullptr;  // uses input_: removed before it
  ClipboardShare* clip_ = nullptr;
};

}  // namespace qel::app
