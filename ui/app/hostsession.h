// The choice of the host's Windows session before a screen session opens: the engine's list of
// the host's sessions, their order, and the dialogs that let the operator pick one or warn
// before a disconnected session or one whose helper is not ready.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "app/overlaydialog.h"

class QWidget;

namespace qel::app {

// The text form of a JSON value: a text as it is, true/false, a number in decimal, an empty
// text for null or a missing value, compact JSON for lists and objects.
QString jsonText(const QJsonValue& v);

// One Windows session of the host, as read from one element of "host_sessions".
struct HostSession {
  qint64 id = 0;
  QString user, state, station;
  bool console = false;
  bool helperReady = false;

  static HostSession from(const QJsonObject& o);
  // The user, or "Сеанс " and the id.
  QString label() const;
  // State, console, station, id and helper, joined by " · ".
  QString detail() const;
};

// Smaller is better: active 0, connected 10, disconnected 40, else 100; −5 for a ready helper,
// −1 for the console.
int hostSessionRank(const HostSession& s);
// The reply's "host_sessions" objects, ordered by rank (stable).
std::vector<HostSession> hostSessionList(const QJsonObject& reply);

// The outcome of chooseHostSession: failed with the engine's error text, or the choice: none
// (cancelled), 0 (the host reported no sessions) or the Windows session id.
struct HostChoice {
  bool failed = false;
  QString error;
  std::optional<qint64> id;
};

// Asks the engine for the device's sessions and decides, or lets the operator pick. done is not
// called once page is gone (the caller then opens nothing).
void chooseHostSession(QWidget* page, const QString& device_id, const QString& device_name,
                       std::function<void(const HostChoice&)> done);

// The list of the host's sessions: one row per session (label, detail); a row press runs pick,
// which may ask first; finished(true) with result_id set, or finished(false). A press
// outside closes it with nothing.
class HostSessionDialog : public OverlayDialog {
  Q_OBJECT
 public:
  HostSessionDialog(QWidget* parent, const QString& device_name, std::vector<HostSession> sessions);
  void pick(const HostSession& s);
  std::optional<qint64> result_id;

 private:
  std::vector<HostSession> sessions_;
};

}  // namespace qel::app
