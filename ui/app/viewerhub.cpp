#include "viewerhub.h"

#include <QHash>
#include <QJsonValue>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>

#include "screen/protocol/wire.h"
#include "uichannel/window_channel.h"

namespace qel::app {

QByteArray screenMessage(std::uint8_t type, const QByteArray& payload) {
  Bytes b;
  b.reserve(std::size_t(payload.size()) + 5);
  screen::PutU8(b, type);
  screen::PutU32(b, static_cast<std::uint32_t>(payload.size()));
  QByteArray msg(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
  msg += payload;
  return msg;
}

QString idText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(static_cast<qint64>(v.toDouble()));
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return QString();
}
namespace {

// How long a closing socket waits for the viewer's answer to its closing handshake.
constexpr std::chrono::milliseconds kCloseWait{2000};

QHash<QString, ViewerHub*>& hubs() {
  static QHash<QString, ViewerHub*> map;
  return map;
}

ViewerHub::Backoff& backoff() {
  static ViewerHub::Backoff b = &ViewerHub::defaultBackoff;
  return b;
}

uichannel::WindowChannel* windowChannel = nullptr;

}  // namespace

void setWindowChannel(uichannel::WindowChannel* channel) {
  windowChannel = channel;
}

uichannel::WindowChannel* currentWindowChannel() {
  return windowChannel;
}

void windowCall(std::string_view method, uichannel::Value args,
                const std::function<void(bool, const uichannel::Value&)>& done) {
  if (windowChannel == nullptr) {
    if (done) done(false, {});
    return;
  }
  windowChannel->InvokeMethod(method, std::move(args), [&](const uichannel::MethodReply& r) {
    if (done) done(r.kind == uichannel::MethodReply::Kind::kSuccess, r.result);
  });
}

std::chrono::milliseconds ViewerHub::defaultBackoff(int attempt) {
  const int shift = std::clamp(attempt - 1, 0, 5);
  return std::chrono::milliseconds(250 << shift);
}

void ViewerHub::setBackoff(Backoff b) {
  backoff() = b ? std::move(b) : Backoff(&ViewerHub::defaultBackoff);
}

ViewerHub::ViewerHub(QString url) : url_(std::move(url)) {
  retry_ = new QTimer(this);
  retry_->setSingleShot(true);
  connect(retry_, &QTimer::timeout, this, [this] { ensure(); });
}

ViewerHub::~ViewerHub() {
  drop(socket_);
  drop(pending_);
}

ViewerHub* ViewerHub::find(const QString& url) {
  return hubs().value(url, nullptr);
}

ViewerHub* ViewerHub::obtain(const QString& url) {
  auto& map = hubs();
  auto it = map.find(url);
  if (it != map.end()) return *it;
  auto* hub = new ViewerHub(url);
  map.insert(url, hub);
  return hub;
}

ViewerHub* ViewerHub::listen(const QString& url, const void* key, HubListener cb) {
  ViewerHub* hub = obtain(url);
  auto it = std::find_if(hub->listeners_.begin(), hub->listeners_.end(),
                         [key](const auto& l) { return l.first == key; });
  if (it != hub->listeners_.end()) {
    it->second = std::move(cb);
  } else {
    hub->listeners_.emplace_back(key, std::move(cb));
    it = hub->listeners_.end() - 1;
  }
  hub->ensure();
  if (hub->socket_ != nullptr) {
    HubListener copy = it->second;
    copy(HubConnected{});
  }
  return hub;
}

void ViewerHub::hold(const QString& url) {
  if (url.isEmpty()) return;
  ViewerHub* hub = obtain(url);
  ++hub->holds_;
  hub->ensure();
}

void ViewerHub::release(const QString& url) {
  if (url.isEmpty()) return;
  ViewerHub* hub = find(url);
  if (hub == nullptr) return;
  if (hub->holds_ > 0) --hub->holds_;
  hub->maybeClose();
}

void ViewerHub::forget(const QString& url, const void* key) {
  ViewerHub* hub = find(url);
  if (hub == nullptr) return;
  std::erase_if(hub->listeners_, [key](const auto& l) { return l.first == key; });
  hub->maybeClose();
}

void ViewerHub::send(const QString& text) {
  if (socket_ != nullptr) socket_->sendTextMessage(text);
}

void ViewerHub::send(const QByteArray& bytes) {
  if (socket_ != nullptr) socket_->sendBinaryMessage(bytes);
}

void ViewerHub::drop(QWebSocket* ws) {
  if (ws == nullptr) return;
  ws->disconnect();
  if (ws->state() != QAbstractSocket::ConnectedState) {
    ws->abort();
    ws->deleteLater();
    return;
  }
  // What the pages sent last (the printer switch-off of the last page that closes) must reach
  // the viewer: it is written out now, and the closing handshake that follows it keeps the
  // order. The socket outlives the hub until the viewer answers, or is cut after a while.
  ws->flush();
  ws->setParent(nullptr);
  connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
  QTimer::singleShot(kCloseWait, ws, [ws] {
    ws->abort();
    ws->deleteLater();
  });
  ws->close();
}

void ViewerHub::ensure() {
  if (closed_ || socket_ != nullptr || pending_ != nullptr) return;
  retry_->stop();
  ++attempts_;
  auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  pending_ = ws;
  connect(ws, &QWebSocket::connected, this, [this, ws] { onOpened(ws); });
  connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
          [this, ws](QAbstractSocket::SocketError) {
            if (ws == pending_) {
              onFailed(ws, ws->errorString());
            } else if (ws == socket_) {
              deliver(HubError{ws->errorString()});
            }
          });
  connect(ws, &QWebSocket::disconnected, this, [this, ws] {
    if (ws == pending_) {
      onFailed(ws, ws->errorString());
    } else if (ws == socket_) {
      onEnded(ws);
    }
  });
  connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& text) {
    if (ws != socket_) return;
    carried_ = true;
    deliver(text);
  });
  connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray& bytes) {
    if (ws != socket_) return;
    carried_ = true;
    deliver(bytes);
  });
  ws->open(QUrl(url_));
}

void ViewerHub::deliver(const HubEvent& e) {
  // A listener may listen, forget or close the hub while it runs: deliver to a copy.
  auto copy = listeners_;
  for (auto& [key, cb] : copy) cb(e);
}

void ViewerHub::onOpened(QWebSocket* ws) {
  pending_ = nullptr;
  if (closed_ || !wanted()) {
    drop(ws);
    return;
  }
  socket_ = ws;
  carried_ = false;
  deliver(HubConnected{});
}

void ViewerHub::onFailed(QWebSocket* ws, const QString& why) {
  pending_ = nullptr;
  drop(ws);
  if (closed_) return;
  // A failed connect is not retried: the hub stays idle until a later listen or hold.
  deliver(HubError{why.isEmpty() ? QStringLiteral("connect failed") : why});
}

void ViewerHub::onEnded(QWebSocket* ws) {
  socket_ = nullptr;
  pending_ = nullptr;
  drop(ws);
  if (closed_) return;
  failures_ = carried_ ? 0 : failures_ + 1;
  // The pages are told nothing of the end itself: they see the next HubConnected, or the
  // connect's failure.
  if (!wanted()) return;
  if (failures_ == 0) {
    ensure();
  } else {
    scheduleRetry();
  }
}

void ViewerHub::scheduleRetry() {
  retry_->start(backoff()(failures_));
}

void ViewerHub::maybeClose() {
  if (wanted() || closed_) return;
  closed_ = true;
  retry_->stop();
  drop(socket_);
  drop(pending_);
  socket_ = nullptr;
  pending_ = nullptr;
  hubs().remove(url_);
  deleteLater();
}

OpenSession::OpenSession(QString device_id, QString session_id, QString title_, QString viewer_url,
                         QString window_id, bool files_, std::shared_ptr<SessionHost> host_,
                         std::optional<QByteArray> window_icon)
    : deviceId(std::move(device_id)),
      sessionId(std::move(session_id)),
      title(std::move(title_)),
      viewerUrl(std::move(viewer_url)),
      windowId(std::move(window_id)),
      files(files_),
      host(host_ ? std::move(host_) : std::make_shared<SessionHost>()),
      windowIcon(std::move(window_icon)) {
  static quint64 next = 0;
  pageKey = ++next;
}

QString sessionWindowTarget(const QString& window_id) {
  const QString t = window_id.trimmed();
  return t.isEmpty() ? QStringLiteral("0") : t;
}

bool sessionPathIsDirect(const QString& kind) {
  return kind == QLatin1String("lan") || kind == QLatin1String("udp");
}

bool sessionStatusIsFatal(const QString& state, const QString& error) {
  const QString s = state.toLower();
  if (s == QLatin1String("ended") || s == QLatin1String("closed")) return true;
  if (s != QLatin1String("error")) return false;
  const QString e = error.toLower();
  static const char* const kFatal[] = {"unauthorized",
                                       "истек",
                                       "expired",
                                       "сессия закрыта",
                                       "session closed",
                                       "not found",
                                       "сеанс был отключен",
                                       "переподключитесь",
                                       "нет доступа"};
  for (const char* word : kFatal) {
    if (e.contains(QString::fromUtf8(word))) return true;
  }
  return false;
}

QString reconnectDetail(const QString& phase, int attempt) {
  QString text;
  if (phase == QLatin1String("new_session")) {
    text = QStringLiteral("Открываю сеанс заново.");
  } else if (phase == QLatin1String("wait_host")) {
    text = QStringLiteral("Жду, пока программа на компьютере снова запустится.");
  } else if (phase == QLatin1String("probe")) {
    text = QStringLiteral("Проверяю связь с сервером.");
  } else {
    text = QStringLiteral(
        "Восстанавливаю сеанс. Если на компьютере обновляется программа, подождите.");
  }
  if (attempt >= 2) text += QStringLiteral(" Попытка %1.").arg(attempt);
  return text;
}

std::optional<LinkNotice> linkNoticeFor(const QString& state, const QString& error,
                                        const QString& phase, int attempt) {
  const QString err = error.trimmed();
  if (state == QLatin1String("connecting") || state == QLatin1String("reconnecting")) {
    return LinkNotice{QStringLiteral("Связь прервана"), reconnectDetail(phase, attempt), true,
                      false, false};
  }
  if (state == QLatin1String("resume_failed")) {
    return LinkNotice{QStringLiteral("Сеанс прерван"),
                      err.isEmpty() ? QStringLiteral("Картинка не восстановилась. На компьютере "
                                                     "могла перезапуститься программа — нажмите "
                                                     "«Подключить снова».")
                                    : err,
                      false, true, false};
  }
  if (sessionStatusIsFatal(state, err)) {
    return LinkNotice{QStringLiteral("Сеанс завершён"),
                      err.isEmpty() ? QStringLiteral("Связь с компьютером оборвалась.") : err,
                      false, false, true};
  }
  if (state == QLatin1String("error") && !err.isEmpty()) {
    return LinkNotice{QStringLiteral("Нет связи"), err, false, true, false};
  }
  return std::nullopt;
}

LinkNotice lostLinkNotice() {
  return LinkNotice{QStringLiteral("Сеанс завершён"), QStringLiteral("Связь с сеансом прервалась."),
                    false, false, true};
}

LinkCalm::LinkCalm(Show show, QObject* parent, std::chrono::milliseconds wait)
    : QObject(parent), show_(std::move(show)), timer_(new QTimer(this)) {
  timer_->setSingleShot(true);
  timer_->setInterval(wait);
  connect(timer_, &QTimer::timeout, this, [this] {
    if (auto n = linkNoticeFor(state, error, phase, attempt)) show_(*n);
  });
}

void LinkCalm::apply(const QString& st, const QString& err, const QString& ph, int att,
                     const std::optional<LinkNotice>& current, bool picture_shown) {
  if (st == QLatin1String("connecting") || st == QLatin1String("reconnecting")) {
    if (!picture_shown || current) return;
    state = st;
    error = err;
    phase = ph;
    attempt = att;
    if (!timer_->isActive()) timer_->start();
    return;
  }
  cancel();
  if (st == QLatin1String("live")) {
    if (current) {
      show_(LinkNotice{QStringLiteral("Связь восстановлена"), QStringLiteral("Жду картинку…"), true,
                       false, false});
    }
    return;
  }
  if (auto n = linkNoticeFor(st, err, ph, att)) show_(*n);
}

void LinkCalm::cancel() {
  timer_->stop();
}

bool LinkCalm::waiting() const {
  return timer_->isActive();
}

}  // namespace qel::app
