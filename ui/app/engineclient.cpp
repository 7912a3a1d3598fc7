#include "app/engineclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <QtGlobal>

#include <optional>

namespace qel::app {

EngineSettings& engineSettings() {
  static EngineSettings settings = [] {
    EngineSettings s;
    // Only tests move the engine's port (as they do the runner's), so that parallel runs never
    // meet on the real one.
    bool ok = false;
    int port = qEnvironmentVariableIntValue("QEL_UI_ENGINE_PORT", &ok);
    if (ok && port > 0 && port < 65536) s.base = QString("http://127.0.0.1:%1").arg(port);
    return s;
  }();
  return settings;
}

QString timeoutText(std::chrono::milliseconds nominal) {
  return QString("Время ожидания ответа истекло (%1 с).")
      .arg(std::chrono::duration_cast<std::chrono::seconds>(nominal).count());
}

namespace {

// Errors of the connection itself (refused, reset, unreachable, ...) as Qt numbers them, as
// opposed to proxy, content and HTTP status errors.
bool isConnectionError(QNetworkReply::NetworkError e) {
  return e != QNetworkReply::NoError && e < QNetworkReply::ProxyConnectionRefusedError;
}

}  // namespace

std::chrono::milliseconds engineWait(std::chrono::milliseconds nominal) {
  const auto& wait = engineSettings().wait;
  return wait ? wait(nominal) : nominal;
}

QNetworkReply* sendOnce(const QByteArray& verb, const QString& url, const QByteArray* body,
                        const char* content_type,
                        const QList<QPair<QByteArray, QByteArray>>& headers) {
  auto* client = new QNetworkAccessManager();
  client->setCookieJar(nullptr);
  client->setProxy(QNetworkProxy::NoProxy);  // loopback only, never through a proxy
  QNetworkRequest req{QUrl(url)};
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  if (content_type) req.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
  for (const auto& [name, value] : headers) req.setRawHeader(name, value);
  QNetworkReply* reply =
      body ? client->sendCustomRequest(req, verb, *body) : client->sendCustomRequest(req, verb);
  QObject::connect(reply, &QNetworkReply::finished, client, [client, reply] {
    reply->deleteLater();
    client->deleteLater();
  });
  return reply;
}

namespace {

bool isDotSegment(QStringView seg) {
  return seg == u"." || seg == u"..";
}

// Whether a route's path (its query left out) has a "." or ".." segment.
bool hasDotSegment(const QString& path) {
  QStringView p(path);
  if (auto q = p.indexOf(u'?'); q >= 0) p = p.left(q);
  for (QStringView seg : p.split(u'/')) {
    if (isDotSegment(seg)) return true;
  }
  return false;
}

void request(QObject* context, const QByteArray& verb, const QString& path,
             const std::optional<QJsonObject>& body, std::chrono::milliseconds timeout,
             EngineCallback done) {
  if (hasDotSegment(path)) {
    // Answered from the event loop, as every other reply is.
    QPointer<QObject> guard(context);
    const bool guarded = context != nullptr;
    QTimer::singleShot(0, [=, done = std::move(done)] {
      if (guarded && !guard) return;
      done(EngineReply::Fail(kBadRouteId));
    });
    return;
  }
  std::optional<QByteArray> payload;
  if (body) payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
  QNetworkReply* reply = sendOnce(verb, engineSettings().base + path, payload ? &*payload : nullptr,
                                  payload ? "application/json" : nullptr);
  // The wait runs from the sent request to the start of the reply; the body has no limit.
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  timer->setInterval(engineWait(timeout));
  auto timedOut = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::requestSent, timer, [timer] { timer->start(); });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, &QTimer::stop);
  QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
    *timedOut = true;
    reply->abort();
  });
  if (const auto& seen = engineSettings().on_wait) seen(timer);
  QPointer<QObject> guard(context);
  const bool guarded = context != nullptr;
  QObject::connect(reply, &QNetworkReply::finished, [=, done = std::move(done)] {
    EngineReply r;
    if (*timedOut) {
      r = EngineReply::Fail(timeoutText(timeout));
    } else if (isConnectionError(reply->error())) {
      r = EngineReply::Fail(kEngineDown);
    } else if (QVariant st = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
               st.isValid()) {
      r = readJson(st.toInt(), reply->readAll());
    } else {
      r = EngineReply::Fail(kEngineDown);
    }
    if (guarded && !guard) return;
    done(r);
  });
}

}  // namespace

void getJson(QObject* context, const QString& path, EngineCallback done,
             std::chrono::milliseconds timeout) {
  request(context, "GET", path, std::nullopt, timeout, std::move(done));
}

void postJson(QObject* context, const QString& path, const QJsonObject& body, EngineCallback done,
              std::chrono::milliseconds timeout) {
  request(context, "POST", path, body, timeout, std::move(done));
}

void patchJson(QObject* context, const QString& path, const QJsonObject& body,
               EngineCallback done) {
  request(context, "PATCH", path, body, kShortWait, std::move(done));
}

void deleteJson(QObject* context, const QString& path, EngineCallback done) {
  request(context, "DELETE", path, std::nullopt, kShortWait, std::move(done));
}

EngineReply readJson(int status, const QByteArray& body) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString decoded = utf8.decode(body);
  if (utf8.hasError()) return EngineReply::Fail("Ответ не в кодировке UTF-8.");
  QJsonObject object;
  if (!body.isEmpty()) {
    QJsonParseError e;
    QJsonDocument doc = QJsonDocument::fromJson(body, &e);
    if (e.error != QJsonParseError::NoError) {
      // Qt reads only objects and arrays at the top; any other JSON value reads as one element.
      QJsonParseError inner;
      QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]", &inner);
      if (inner.error != QJsonParseError::NoError || wrapped.array().size() != 1) {
        return EngineReply::Fail(QString("Ответ не разобран как JSON: %1 (позиция %2).")
                                     .arg(e.errorString())
                                     .arg(e.offset));
      }
    } else if (doc.isObject()) {
      object = doc.object();
    }
  }
  if (status < 400) return {object, {}, false};
  // A failure keeps the reply object: some carry more than the error (a vault's one-time code).
  EngineReply failed{object, {}, true};
  QJsonValue error = object.value("error");
  if (error.isUndefined() || error.isNull()) {
    failed.error = QString("Ошибка %1").arg(status);
  } else if (error.isString()) {
    failed.error = error.toString();
  } else {
    QByteArray encoded = QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact);
    failed.error = QString::fromUtf8(encoded.mid(1, encoded.size() - 2));
  }
  return failed;
}

QString routeId(const QString& id) {
  return QString::fromUtf8(QUrl::toPercentEncoding(id));
}

void deleteSession(const QString& id, std::function<void()> done) {
  if (id.isEmpty() || isDotSegment(id)) {
    if (done) done();
    return;
  }
  QNetworkReply* reply =
      sendOnce("DELETE", engineSettings().base + "/v1/screen/" + routeId(id), nullptr, nullptr);
  QObject::connect(reply, &QNetworkReply::finished, [done = std::move(done)] {
    if (done) done();
  });
}

QString cleanError(const QString& error) {
  QString text = error.startsWith("Exception: ") ? error.mid(11) : error;
  QString lower = text.toLower();
  for (const char* fragment :
       {"actively refused", "connection refused", "dial tcp", "no such host"}) {
    if (lower.contains(fragment)) return kServerUnreachable;
  }
  return text;
}

}  // namespace qel::app
