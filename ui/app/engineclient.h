// The UI's client of the engine's loopback HTTP API: one fresh HTTP client per request (no
// connection reuse, no cookies), the reply reader and the error texts that pages show.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>

class QObject;
class QNetworkReply;
class QTimer;

namespace qel::app {

using namespace std::chrono_literals;

// Where the engine listens and how long the waits really are. Tests move the address to their
// own engine and shorten the waits; the product keeps the defaults.
struct EngineSettings {
  QString base = "http://127.0.0.1:47321";
  // Maps the nominal wait of a call (30 s, 180 s, ...) to the wait used.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait;
  // Sees each request's wait timer once it is set up (a child of the request's reply, so it goes
  // with the reply), so that tests read the wait and its state instead of waiting on the clock.
  std::function<void(QTimer*)> on_wait;
};
EngineSettings& engineSettings();

// The outcome of one call: the reply object, or the error text (failed set; the object then
// holds what the failure's body held, empty when it was not a JSON object).
struct EngineReply {
  QJsonObject object;
  QString error;
  bool failed = false;
  static EngineReply Fail(QString text) { return {{}, std::move(text), true}; }
};
using EngineCallback = std::function<void(const EngineReply&)>;

inline constexpr std::chrono::milliseconds kShortWait = 30s;   // GET, PATCH, DELETE
inline constexpr std::chrono::milliseconds kPostWait = 180s;   // POST unless a route says else
inline constexpr std::chrono::milliseconds kApplyWait = 600s;  // POST /v1/client/update, apply
inline constexpr std::chrono::milliseconds kAgentWait = 360s;  // agent install and removal

// The text of any failure of the connection to the engine.
inline constexpr char kEngineDown[] =
    "Локальная часть программы не ответила. Закройте окно и откройте его снова.";
// What cleanError shows for network failures of the engine's own calls to the server.
inline constexpr char kServerUnreachable[] = "Нет связи с сервером. Проверьте адрес и сеть.";

// An id as one segment of an engine route: percent-encoded, so "/", "?" and "%" stay inside it.
QString routeId(const QString& id);
// What a request shows when its path holds a "." or ".." segment: the URL would take it as a step
// within the path and reach another route, so such a request is never sent.
inline constexpr char kBadRouteId[] = "Недопустимый идентификатор.";

// The requests. path begins with "/" and carries its query already encoded. done runs on the
// UI's event loop unless context is given and has been destroyed by then (the page is gone).
// A path with a dot segment fails with kBadRouteId and sends nothing.
void getJson(QObject* context, const QString& path, EngineCallback done,
             std::chrono::milliseconds timeout = kShortWait);
void postJson(QObject* context, const QString& path, const QJsonObject& body, EngineCallback done,
              std::chrono::milliseconds timeout = kPostWait);
void patchJson(QObject* context, const QString& path, const QJsonObject& body, EngineCallback done);
void deleteJson(QObject* context, const QString& path, EngineCallback done);

// The reply object of an answer with this status and body, or the engine's error.
EngineReply readJson(int status, const QByteArray& body);

// Asks the engine to close one live session (DELETE /v1/screen/{id}); never fails, waits without
// a limit. done (optional) runs when the request is over, whatever happened (at once for an id
// that is empty or a dot segment, which sends nothing).
void deleteSession(const QString& id, std::function<void()> done = {});

// The wait used for a nominal wait (engineSettings().wait, else the nominal one).
std::chrono::milliseconds engineWait(std::chrono::milliseconds nominal);

// One HTTP request on a client of its own, released with the reply when it finishes. body null:
// no body; content_type null: no content-type header; headers: further request headers.
QNetworkReply* sendOnce(const QByteArray& verb, const QString& url, const QByteArray* body,
                        const char* content_type,
                        const QList<QPair<QByteArray, QByteArray>>& headers = {});

// The text of a wait that ran out ("Время ожидания ответа истекло (30 с).").
QString timeoutText(std::chrono::milliseconds nominal);

// The text shown to the operator for an error text.
QString cleanError(const QString& error);

}  // namespace qel::app
