#include "dovrin_shell/ui_host.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/fileutil.h"
#include "platform/env.h"

namespace qel::dovrin_shell {

namespace fs = std::filesystem;

namespace {

// A Windows path text as the file calls take it: both separators work there, so backslashes
// become slashes, which the simulation's file system reads as separators too.
fs::path local(const QString& path) {
  QString p = path;
  return fs::path(p.replace('\\', '/').toStdString());
}

void onUiLoop(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace

UiHost::UiHost(QString directory, qint64 pid, Clock clock)
    : directory_(std::move(directory)), pid_(pid), clock_(std::move(clock)) {}

QString UiHost::defaultDirectory() {
  const QString appdata = QString::fromStdString(platform::Getenv("APPDATA").value_or(""));
  if (!appdata.trimmed().isEmpty()) return appdata + "\\QEL.Dovrin";
  return QDir::tempPath();
}

UiHost UiHost::forThisProcess() {
  return UiHost(defaultDirectory(), QCoreApplication::applicationPid());
}

QString UiHost::record(qint64 pid, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  qint64 ms = us / 1000, rest = us % 1000;
  if (rest < 0) {
    ms -= 1;
    rest += 1000;
  }
  QString when = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss.zzz");
  if (rest != 0) when += QString("%1").arg(rest, 3, 10, QChar('0'));
  // Compact, keys in this order.
  return QString(R"({"role":"gateway","pid":%1,"updated_at":"%2Z"})").arg(pid).arg(when);
}

std::optional<UiHostSnap> UiHost::parse(const QString& text, bool* malformed) {
  QJsonParseError e;
  QJsonDocument doc = QJsonDocument::fromJson(("[" + text + "]").toUtf8(), &e);
  if (malformed) *malformed = e.error != QJsonParseError::NoError;
  if (e.error != QJsonParseError::NoError || doc.array().size() != 1) return std::nullopt;
  if (!doc.array().at(0).isObject()) return std::nullopt;
  const QJsonObject o = doc.array().at(0).toObject();
  auto text_of = [](const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isUndefined() || v.isNull()) return QString();
    QByteArray enc = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(enc.mid(1, enc.size() - 2));
  };
  UiHostSnap snap;
  snap.role = text_of(o.value("role")).trimmed();
  const QJsonValue pid = o.value("pid");
  if (pid.isDouble()) {
    snap.pid = qint64(std::trunc(pid.toDouble()));
  } else {
    bool ok = false;
    snap.pid = text_of(pid).toLongLong(&ok);
    if (!ok) snap.pid = 0;
  }
  const QString when = text_of(o.value("updated_at"));
  const bool timed = QDateTime::fromString(when, Qt::ISODateWithMs).isValid() ||
                     QDateTime::fromString(when, Qt::ISODate).isValid();
  if (snap.role.isEmpty() || !timed) return std::nullopt;
  return snap;
}

QString UiHost::claimNow() const {
  const fs::path dir = local(directory_);
  if (Error e = MakeDirs(dir)) return QString::fromStdString(e.Message());
  // Written beside the record and renamed onto it, so that the old or the new record is whole
  // on disk at every moment; overlapping claims each write a temporary file of their own.
  const QByteArray data = record(pid_, clock_()).toUtf8();
  if (Error e =
          WriteFileAtomicUnique(local(path()), std::string_view(data.constData(), data.size())))
    return QString::fromStdString(e.Message());
  return {};
}

void UiHost::releaseNow() const {
  const fs::path file = local(path());
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  auto text = ReadFileLimited(file, 1 << 20);
  if (!text) return;
  auto snap = parse(QString::fromUtf8(text->data(), qsizetype(text->size())));
  if (!snap || snap->role != "gateway" || snap->pid != pid_) return;
  fs::remove(file, ec);
}

void UiHost::claimGateway(std::function<void(const QString&)> done) const {
  QThreadPool::globalInstance()->start([host = *this, done = std::move(done)] {
    QString error = host.claimNow();
    if (done) onUiLoop([done, error] { done(error); });
  });
}

void UiHost::releaseGateway(std::function<void()> done) const {
  QThreadPool::globalInstance()->start([host = *this, done = std::move(done)] {
    host.releaseNow();
    if (done) onUiLoop(done);
  });
}

}  // namespace qel::dovrin_shell
