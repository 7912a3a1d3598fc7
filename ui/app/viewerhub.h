// The one websocket to a session's local viewer, shared by every page that shows the session.
// Pages listen and get every event; holds keep the socket open before a page exists and between
// pages. While held or listened, an ended socket is connected again, at once after a socket that
// carried messages and with a growing delay otherwise (so that a viewer that closes every socket
// at once is not asked in a tight loop). A failed connect is reported and not retried.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "uichannel/codec.h"

class QJsonValue;
class QWebSocket;
class QTimer;

namespace qel::uichannel {
class WindowChannel;
}

namespace qel::app {

// The window channel of the runner's window (none in a host without one).
void setWindowChannel(uichannel::WindowChannel* channel);
// The channel set last (null when none).
uichannel::WindowChannel* currentWindowChannel();
// Calls a window channel method; done (when given) gets whether it succeeded and its result.
// Without a channel the call fails.
void windowCall(std::string_view method, uichannel::Value args = {},
                const std::function<void(bool, const uichannel::Value&)>& done = {});

// The websocket has just opened.
struct HubConnected {};
// The connect failed, or the open socket reported an error.
struct HubError {
  QString text;
};
// One event for a listener: a marker, a text message, a binary message or an error. The end of
// an open socket is no event: a reconnect follows while the hub is held or listened.
using HubEvent = std::variant<HubConnected, QString, QByteArray, HubError>;
using HubListener = std::function<void(const HubEvent&)>;

class ViewerHub : public QObject {
  Q_OBJECT
 public:
  // Gets or makes the hub of url, stores cb under key (replacing an earlier one of that key),
  // connects when needed, and calls cb with HubConnected at once when the socket is open.
  static ViewerHub* listen(const QString& url, const void* key, HubListener cb);
  // One more hold on url's hub (made when missing); an empty url does nothing.
  static void hold(const QString& url);
  // One hold less (never below 0); the hub closes when nothing holds or listens.
  static void release(const QString& url);
  // Removes key's listener; the hub closes when nothing holds or listens.
  static void forget(const QString& url, const void* key);
  // The hub of url in the map, or null.
  static ViewerHub* find(const QString& url);

  // The delay before reconnect attempt n (1, 2, ...) after a socket that ended without carrying
  // a message; tests shorten it. The default grows from 250 ms to 8 s.
  using Backoff = std::function<std::chrono::milliseconds(int attempt)>;
  static void setBackoff(Backoff b);
  static std::chrono::milliseconds defaultBackoff(int attempt);

  // Writes text as a text frame or bytes as a binary frame; dropped when the socket is not open.
  void send(const QString& text);
  void send(const QByteArray& bytes);

  const QString& url() const { return url_; }
  bool isOpen() const { return socket_ != nullptr; }
  bool connecting() const { return pending_ != nullptr; }
  qint64 holds() const { return holds_; }
  int listeners() const { return static_cast<int>(listeners_.size()); }
  // Connect attempts started so far (tests).
  int attempts() const { return attempts_; }

 private:
  explicit ViewerHub(QString url);
  ~ViewerHub() override;

  static ViewerHub* obtain(const QString& url);
  bool wanted() const { return holds_ > 0 || !listeners_.empty(); }
  void ensure();
  void maybeClose();
  void deliver(const HubEvent& e);
  void onOpened(QWebSocket* ws);
  void onFailed(QWebSocket* ws, const QString& why);
  void onEnded(QWebSocket* ws);
  void scheduleRetry();
  static void drop(QWebSocket* ws);

  QString url_;
  QWebSocket* socket_ = nullptr;
  QWebSocket* pending_ = nullptr;
  QTimer* retry_ = nullptr;
  std::vector<std::pair<const void*, HubListener>> listeners_;
  qint64 holds_ = 0;
  bool closed_ = false;
  bool carried_ = false;  // the open socket has carried a message
  int failures_ = 0;      // reconnects since the last socket that carried a message
  int attempts_ = 0;
};

// Shared by everything that shows one session: carries the host's file-transfer policy and
// tells the tab strip when something of the session changed.
class SessionHost : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Tells the listeners (none: nothing happens).
  void ping() { emit changed(); }

  QString transferMode = QStringLiteral("both");
  qint64 maxFileBytes = 52428800;
  QString allowedExtensions;

 signals:
  void changed();
};

// One open session tab; fixed once made.
struct OpenSession {
  OpenSession(QString device_id, QString session_id, QString title, QString viewer_url,
              QString window_id = {}, bool files = false,
              std::shared_ptr<SessionHost> host = nullptr,
              std::optional<QByteArray> window_icon = std::nullopt);
  QString deviceId, sessionId, title, viewerUrl, windowId;
  bool files = false;
  std::shared_ptr<SessionHost> host;
  std::optional<QByteArray> windowIcon;  // PNG of the window shown alone
  quint64 pageKey = 0;                   // unique in the process; reaches the tab's page
};

// One screen stream message: type, payload length (u32 big-endian), payload.
QByteArray screenMessage(std::uint8_t type, const QByteArray& payload);
// The text form of a JSON id: strings as they are, numbers in decimal.
QString idText(const QJsonValue& v);

// A connection notice over the picture.
struct LinkNotice {
  QString title, detail;
  bool busy = false, retry = false, fatal = false;
  bool operator==(const LinkNotice&) const = default;
};

// The window handle a page asks for: windowId trimmed, "0" (whole screen) when empty or "0".
QString sessionWindowTarget(const QString& window_id);
// True for the direct paths "lan" and "udp".
bool sessionPathIsDirect(const QString& kind);
// A session the host or server ended for good.
bool sessionStatusIsFatal(const QString& state, const QString& error);
// The detail of a reconnecting notice for the tunnel's phase, with the attempt from the 2nd on.
QString reconnectDetail(const QString& phase, int attempt);
// The notice for a link status, or none.
std::optional<LinkNotice> linkNoticeFor(const QString& state, const QString& error,
                                        const QString& phase, int attempt);
// The notice of a page whose websocket failed.
LinkNotice lostLinkNotice();

// Holds back "connecting"/"reconnecting" statuses for a while so that a short break with the
// picture still arriving shows no notice; other statuses apply at once.
class LinkCalm : public QObject {
  Q_OBJECT
 public:
  using Show = std::function<void(const LinkNotice&)>;
  LinkCalm(Show show, QObject* parent,
           std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
  // One status message; current is the notice on screen, picture_shown whether a decoded
  // picture is shown.
  void apply(const QString& state, const QString& error, const QString& phase, int attempt,
             const std::optional<LinkNotice>& current, bool picture_shown);
  // Stops the held-back status (a frame arrived, the operator retried, the page ends).
  void cancel();
  bool waiting() const;

  QString state, error, phase;
  int attempt = 0;

 private:
  Show show_;
  QTimer* timer_;
};

}  // namespace qel::app
