// The sign-in page and the UI update offer that the workbench shares.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

namespace qel::app {

class LoginPageState;

// The control server address the operator typed or the engine remembered, normalised: the
// default server for an empty or legacy address, else the text trimmed.
QString preferredServer(const QString& input);
// The build's default control server and its three legacy addresses (https, http, http:8080).
QString defaultServer();
QStringList legacyServers();

// The text a failed sign-in shows: the engine client's cleaned text, and when the server could
// not be reached, the server that was tried and where its address is set.
QString loginError(const QString& error, const QString& server);

// Asks the engine about the UI update (POST /v1/client/update). done gets the reply, or an empty
// object on any failure; it is not called once context (when given) is gone.
void clientUpdateStatus(QObject* context, const QString& server, bool probe, bool apply,
                        std::function<void(const QJsonObject&)> done);
// The update button's text for a state, or nothing (no button).
std::optional<QString> clientUpdateLabel(const QString& state);

// What a sign-in opens above the sign-in page, given the organisation's name. The workbench
// replaces the default; it closes itself through its Navigator.
using WorkbenchFactory = std::function<QWidget*(const QString& org_name)>;
WorkbenchFactory& workbenchFactory();
// What "Гость" opens, given the trimmed server address.
using GuestFactory = std::function<QWidget*(const QString& server)>;
GuestFactory& guestFactory();

class LoginPage : public QWidget {
  Q_OBJECT
 public:
  explicit LoginPage(QWidget* parent = nullptr);
  ~LoginPage() override;

 private:
  LoginPageState* state_;
};

}  // namespace qel::app
