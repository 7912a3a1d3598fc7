#include "app/launch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QThreadPool>
#include <QUrl>

#include "platform/env.h"
#include "platform/programfiles.h"

namespace qel::app {

namespace {

constexpr QLatin1StringView kFlag("--screen-viewer");
constexpr QLatin1StringView kFlagEq("--screen-viewer=");

std::optional<QString> launchValue(const QStringList& args) {
  for (qsizetype i = 0; i < args.size(); i++) {
    if (args[i].startsWith(kFlagEq)) return args[i].mid(kFlagEq.size());
    if (args[i] == kFlag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

QString unquote(const QString& v) {
  if (v.size() >= 2 &&
      ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith('\'') && v.endsWith('\'')))) {
    return v.mid(1, v.size() - 2);
  }
  return v;
}

ScreenViewerLaunch refused(const char* text) {
  return {{}, {}, QString::fromUtf8(text)};
}

}  // namespace

std::optional<ScreenViewerLaunch> screenViewerLaunch(const QStringList& args) {
  std::optional<QString> value = launchValue(args);
  if (!value) return std::nullopt;
  QString trimmed = value->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  QUrl url(unquote(trimmed), QUrl::StrictMode);
  if (!url.isValid()) return refused(kLaunchUnreadable);
  QString scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https") return refused(kLaunchUnreadable);
  QString host = url.host().toLower();
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return refused(kLaunchNotLocal);
  // The port and any user part stay; path, query and fragment are replaced.
  QUrl ws = url;
  ws.setScheme(scheme == "https" ? "wss" : "ws");
  ws.setHost(host);
  ws.setPath("/ws");
  ws.setQuery("pixels=1&texture=1");
  ws.setFragment(QString());
  QUrl end = url;
  end.setScheme(scheme);
  end.setHost(host);
  end.setPath("/end-session");
  end.setQuery(QString());
  end.setFragment(QString());
  return ScreenViewerLaunch{end.toString(QUrl::FullyEncoded), ws.toString(QUrl::FullyEncoded), {}};
}

bool isRunnerPath(const QString& exe) {
  QString lower = exe.toLower();
  const QString local =
      QString::fromStdString(platform::ProgramFile(platform::kRunnerProgram)).toLower();
  return lower.endsWith("\\qel_ui.exe") || lower.endsWith("/qel_ui.exe") ||
         lower.endsWith("/" + local);
}

void writeClientPath(const QString& exe, const QString& local_app_data) {
  if (!isRunnerPath(exe) || local_app_data.isEmpty()) return;
  QString dir = QDir(local_app_data).filePath("QEL");
  if (!QDir().mkpath(dir)) return;
  QSaveFile f(QDir(dir).filePath("client.path"));
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write((exe + "\n").toUtf8());
  (void)f.commit();
}

void rememberUiClient() {
  QString exe = QCoreApplication::applicationFilePath();
  // The platform's value: its own folder where the variable is not set.
  const QString local = QString::fromStdString(platform::Getenv("LOCALAPPDATA").value_or(""));
  QThreadPool::globalInstance()->start([exe, local] { writeClientPath(exe, local); });
}

}  // namespace qel::app
