// The quick preview of one device: the remote taskbar's windows as chips, a live view-only picture
// of the window picked, closing remote windows, starting programs from the remote start menu, and
// "Открыть", which hands the picked window to the workbench. It listens to a session's viewer hub
// and never opens or closes the engine session; its stream is cheap (JPEG, 960 px, q70, 12 fps).
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "app/viewerhub.h"
#include "app/windowchips.h"

class QPushButton;
class QTimer;
class QToolButton;

namespace qel::app {

class Picture;
class LinkCard;
class ExpressPreview;

struct ExpressViewParams {
  QString viewerUrl;
  bool active = true;
  // Opens the window as a session tab; icon is the base64 PNG of its app group ("" when none).
  std::function<void(const QString& id, const QString& title, const QString& icon)> onOpenWindow;
  // No window list came within the wait while active.
  std::function<void()> onUnsupported;
};

// The view's waits; tests shorten them.
struct ExpressDelays {
  std::chrono::milliseconds windowsWait{4000}, startWait{4000}, afterClose{700};
  std::chrono::milliseconds afterLaunch1{900}, afterLaunch2{1800};
  std::chrono::milliseconds calm{1000};
};

// A busy notice that waits for the first picture.
bool waitingForPicture(const std::optional<LinkNotice>& n);

class ExpressView : public QWidget {
  Q_OBJECT
 public:
  explicit ExpressView(ExpressViewParams params, QWidget* parent = nullptr,
                       ExpressDelays delays = {});
  ~ExpressView() override;

  void setActive(bool active);
  const QString& viewerUrl() const { return p_.viewerUrl; }

  // Operations (the chips, the buttons and the notice card run them).
  void pick(const QString& id);
  void closeApps(const QStringList& ids);
  void askWindows();
  void openStart();
  void launchApp(const QString& path);
  void openChosen();
  void askResume();

  const QList<TaskWindowRef>& windows() const { return windows_; }
  const std::optional<QString>& chosenId() const { return chosen_; }
  std::optional<QString> pictureId() const;
  bool windowsKnown() const { return windows_known_; }
  const QString& message() const { return message_; }
  const std::optional<LinkNotice>& notice() const { return notice_; }
  const std::optional<QList<StartAppRef>>& startApps() const { return start_apps_; }
  Picture& picture() { return *picture_; }
  // A picture is shown (a decoded image, or a frame through the video texture).
  bool pictureShown() const;
  // The open start-menu dialog, or null.
  StartMenuDialog* startDialog() const { return start_dialog_; }

 private:
  friend class ExpressPreview;
  void connectHub();
  void onHub(const HubEvent& e);
  void onConnected();
  void onText(const QString& text);
  void onBinary(const QByteArray& msg);
  void rewatch();
  void armWait();
  void sendQuality();
  void sendCapabilities();
  void askStart();
  void send(std::uint8_t type, const QByteArray& payload);
  void later(std::chrono::milliseconds delay, std::function<void()> fn);
  void dropPicture();
  void setNotice(std::optional<LinkNotice> n);
  void render();

  ExpressViewParams p_;
  ExpressDelays d_;
  ViewerHub* hub_ = nullptr;
  Picture* picture_;
  LinkCalm* calm_;
  QTimer* wait_timer_;
  QTimer* start_timer_;
  QList<TaskWindowRef> windows_;
  std::optional<QString> chosen_;
  bool windows_known_ = false;
  bool caps_sent_ = false;
  std::optional<QList<StartAppRef>> start_apps_;
  QString message_ = QStringLiteral("Запрос окон панели задач…");
  std::optional<LinkNotice> notice_;
  QPointer<StartMenuDialog> start_dialog_;
  // Widgets.
  ExpressPreview* preview_ = nullptr;
  QPushButton* open_ = nullptr;
  LinkCard* card_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QToolButton* start_ = nullptr;
  WindowChipStrip* chips_ = nullptr;
  QWidget* chips_gap_ = nullptr;
};

}  // namespace qel::app
