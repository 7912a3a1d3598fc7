// The page that shows one remote screen session: the picture from the session's viewer hub, the
// status line above it, the connection notice card over it, and full screen through the window.
#pragma once

#include <QJsonObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "picture.h"
#include "toolbar.h"
#include "viewerhub.h"

namespace qel::app {
class ScreenInput;
class RemoteCursor;
class StreamQuality;
class PictureArea;
class PrintRedirect;
class ClipboardShare;
}  // namespace qel::app

class QAbstractAnimation;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

namespace qel::app {

struct ScreenPageParams {
  QString title;
  QString sessionId;  // "" in the support window
  QString viewerUrl;
  QString windowId;  // "" = the whole screen
  std::shared_ptr<SessionHost> host;
  bool active = true;
  std::function<void()> onEnd;
  std::function<void()> onFiles;
  // The host has no toolbar strip of its own (the support window, the guest's page): the page
  // shows its toolbar itself, in the side bar from the start, or along its top once the
  // operator turns it horizontal.
  bool ownBar = false;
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
  void resizeEvent(QResizeEvent*) override;

 private:
  // The card's width for the layer's, and the height its wrapped body needs at that width.
  void fitCard();
  QWidget* card_;
  QLabel *title_, *detail_;
  QWidget* busy_;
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

  // The toolbar for the page's current state (plaque: for the full-screen plaque).
  QWidget* toolbar(bool plaque = false, QWidget* parent = nullptr);
  ToolbarState toolbarState() const;
  // A short message at the bottom of the page, replacing one shown; hidden after 4 s.
  void showBar(const QString& text);
  // Rebuilds the page (and its toolbars) and tells the host that the toolbar changed.
  void paintToolbar();

  // Toolbar actions.
  void setQuality(const QString& mode);
  void setView(const QString& mode);
  void nudgeZoom(double factor);
  void selectMonitor(int index);
  void sendCad();
  void toggleIconBar();
  void toggleVerticalBar();
  void togglePlaquePin();
  void toggleCrispText();

  // The clipboard and printer switches belong to their modules (set by the page to
  // ClipboardShare and PrintRedirect; tests may replace them).
  std::function<void(ScreenPage&)> clipboardSwitch, printerSwitch;
  void setClipboardOn(bool on);
  void setPrinters(bool on, bool pending);
  // The printer redirection of the page (its switch is printerSwitch).
  PrintRedirect& printers() { return *printer_; }

  // The clock of the statistics (tests give their own).
  void setClock(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }

  const QString& statusText() const { return status_; }
  const std::optional<LinkNotice>& notice() const { return notice_; }
  bool fullscreen() const { return fullscreen_; }
  bool verticalBar() const { return vertical_bar_; }
  bool iconBar() const { return icon_bar_; }
  bool plaqueShown() const { return plaque_shown_; }
  bool plaquePinned() const { return plaque_pinned_; }
  bool plaqueAtStart() const { return plaque_at_start_; }
  QPointF plaqueOffset() const { return plaque_offset_; }
  bool directPath() const { return direct_path_; }
  int helloWidth() const { return hello_w_; }
  int helloHeight() const { return hello_h_; }
  const std::vector<HostMonitor>& monitors() const { return monitors_; }
  const QString& liveLabel() const;
  const QString& view() const { return view_; }
  double zoom() const { return zoom_; }
  QPointF pan() const { return pan_; }
  bool crispText() const { return crisp_; }
  const QString& barText() const { return bar_text_; }
  Picture& picture() { return *picture_; }
  StreamQuality& quality() { return *quality_; }
  RemoteCursor& cursor() { return *cursor_; }
  QWidget* pictureArea() const;
  // The remote picture's size: the frame's, else hello's.
  QSize pictureSource() const;
  // Where the picture is drawn in the picture area (placement and pan).
  QRectF pictureRect() const;
  // Clipboard sharing and file exchange (the toolbar's button and strip).
  ClipboardShare& clipboard() { return *clip_; }
  // Frames one binary message to the viewer: type, payload length (u32 BE), payload.
  void sendMsg(std::uint8_t type, const QByteArray& payload);

  // Plaque dragging (the plaque's handle drives these).
  void plaqueDragStart();
  void dragPlaque(QPointF delta);
  void plaqueDragEnd();
  void setPlaqueHover(bool hover);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;

 private:
  friend class PictureArea;
  // Shows a new live label in every toolbar of this page, in place.
  void showLiveLabel();
  // The toolbars this page built (those still there), each with its plaque flag.
  std::vector<std::pair<QPointer<QWidget>, bool>> bars_;
  void onHub(const HubEvent& e);
  void onConnected();
  void onText(const QString& text);
  // An input acknowledgement: the answer to a Ctrl+Alt+Del goes to the message bar.
  void onInputAck(const QJsonObject& o);
  void applySessionPath(const QString& kind);
  void pinTarget();
  void sendCapabilities();
  void setNotice(std::optional<LinkNotice> n, bool from_link = false);
  void rebuild();
  void rebuildBars();
  void layoutPage();
  void ping();
  void followPan(QPointF pos);
  void publishPictureRect();
  void showPlaque();
  void hidePlaque();
  void notePlaqueEdge();
  void placePlaque();
  // Where the plaque rests and where it slides from (40 % of its size off its edge).
  void plaqueRects(QRect* shown, QRect* from) const;
  // Slides the plaque to a place and fades it to an opacity; hidden at the end of a fade out.
  void animatePlaque(const QRect& to, double opacity);
  static constexpr int kPlaqueShade = 12;  // the holder's margin around the card
  static constexpr int kPlaqueFadeMs = 180;
  ToolbarActions toolbarActions();

  ScreenPageParams p_;
  ViewerHub* hub_ = nullptr;
  Picture* picture_;
  LinkCalm* calm_;
  QLabel* status_label_;
  PictureArea* area_;
  LinkCard* card_;
  QScrollArea* side_bar_ = nullptr;
  QScrollArea* top_bar_ = nullptr;
  bool plaque_fading_out_ = false;
  QPointer<QAbstractAnimation> plaque_anim_;  // the horizontal toolbar of a page with ownBar
  QWidget* plaque_ = nullptr;
  QWidget* hover_strip_ = nullptr;
  QLabel* bar_ = nullptr;
  QTimer* bar_timer_;
  QTimer* plaque_timer_;
  QString status_ = QStringLiteral("Подключение…");
  QString bar_text_;
  std::optional<LinkNotice> notice_;
  bool notice_from_link_ = false;  // set by a closed or failed socket
  int notice_frames_ = 0;
  std::optional<QString> pinned_target_;
  bool caps_sent_ = false;
  int hello_w_ = 0, hello_h_ = 0;
  bool direct_path_ = false;
  std::vector<HostMonitor> monitors_;
  bool fullscreen_ = false;
  // Placement and view.
  QString view_ = QStringLiteral("fit");
  double zoom_ = 1.0;
  QPointF pan_;
  bool crisp_ = false;
  bool rect_pending_ = false;
  // What the picture was last painted from: a rebuild without a change paints nothing.
  struct PaintKey {
    qint64 image = 0;
    QString view;
    double zoom = 0, dpr = 0;
    QPointF pan;
    bool crisp = false;
    QSize source;
    bool operator==(const PaintKey&) const = default;
  };
  PaintKey painted_;
  // Toolbar layout and the plaque.
  bool icon_bar_ = false, vertical_bar_ = false;
  bool plaque_shown_ = false, plaque_pinned_ = false, plaque_at_start_ = true;
  bool plaque_hover_ = false, plaque_dragging_ = false;
  QPointF plaque_offset_;
  bool clipboard_on_ = true, printers_on_ = false, printers_pending_ = false;
  std::function<std::chrono::steady_clock::time_point()> now_;
  // Keys, pointer and wheel on the picture, sent to the host as screen messages.
  std::unique_ptr<ScreenInput> input_;
  QObject* input_filter_ = nullptr;  // uses input_: removed before it
  std::unique_ptr<RemoteCursor> cursor_;
  std::unique_ptr<StreamQuality> quality_;
  PrintRedirect* printer_;
  ClipboardShare* clip_ = nullptr;
};

}  // namespace qel::app
