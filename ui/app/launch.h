// How the UI starts: the support-screen launch argument and the runner's recorded path.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace qel::app {

// The support-screen mode read from the arguments: both addresses and no error, or no addresses
// and the error that the window shows.
struct ScreenViewerLaunch {
  QString end_url;  // the local viewer's "/end-session"
  QString ws_url;   // the local viewer's "/ws?pixels=1&texture=1"
  QString error;
  bool ok() const { return error.isEmpty() && !ws_url.isEmpty(); }
};

inline constexpr char kLaunchUnreadable[] = "Адрес сеанса не распознан.";
inline constexpr char kLaunchNotLocal[] = "Сеанс экрана открывается только с этого компьютера.";

// Nothing for the main app; a launch record (possibly with an error) for the support-screen app.
std::optional<ScreenViewerLaunch> screenViewerLaunch(const QStringList& args);

// True when exe is the runner (qel_ui.exe, or its file name on this platform), any case.
bool isRunnerPath(const QString& exe);
// Writes exe and a line feed to client.path under local_app_data\QEL when exe is the runner and
// local_app_data is not empty; every failure is ignored.
void writeClientPath(const QString& exe, const QString& local_app_data);
// writeClientPath for this process (its executable, %LOCALAPPDATA%) on a worker thread.
void rememberUiClient();

}  // namespace qel::app
