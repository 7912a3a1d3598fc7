// How the operator signs in on a remote computer before an RDP session opens: a Windows login
// saved for the device in the engine's sealed vault, or another user whom the RDP client asks.
// The dialogs pick, add, change and delete saved logins, ask for the console session, show the
// vault's one-time recovery code and open a vault the current sign-in password no longer opens.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class QWidget;

namespace qel::app {

// One saved login as the accounts dialog lists it.
struct RdpAccount {
  QString id, username;
  bool operator==(const RdpAccount&) const = default;
};
// The saved logins of a GET /v1/rdp-accounts reply, in the engine's order (elements without an id
// or a username are left out).
QList<RdpAccount> rdpAccountList(const QJsonObject& reply);

// The operator's choice: a saved login (empty id: another user) and the console session flag.
struct RdpOpenChoice {
  QString account_id;
  bool console = false;
  bool operator==(const RdpOpenChoice&) const = default;
};

// The outcome of the sign-in sequence: a choice, nothing (the operator cancelled), or an engine
// failure whose raw error text the caller shows through cleanError.
struct RdpSignIn {
  std::optional<RdpOpenChoice> choice;
  QString error;
  bool failed = false;
};

// The RDP sign-in sequence for one device: lists its saved logins, asks for the recovery code when
// the vault is locked (and posts it), then lets the operator choose in the accounts dialog. The
// dialogs cover page's window; done runs once, and never after page is destroyed.
void chooseRdpAccount(QWidget* page, const QString& device_id, const QString& device_name,
                      std::function<void(const RdpSignIn&)> done);

// The dialogs, each covering owner's window; done is not called once owner is destroyed.
// The recovery dialog: nothing (cancel), an empty text (no saved password) or the typed code.
void openRdpRecoveryDialog(QWidget* owner, std::function<void(std::optional<QString>)> done);
// The accounts dialog of a device: loads its logins and ends with the choice or nothing.
void openRdpAccountsDialog(QWidget* owner, const QString& device_id, const QString& device_name,
                           std::function<void(std::optional<RdpOpenChoice>)> done);
// The edit dialog of one login (initial username empty: a new login): (username, password).
void openRdpAccountEditDialog(QWidget* owner, const QString& username,
                              std::function<void(std::optional<std::pair<QString, QString>>)> done);
// Shows the vault's recovery code until the operator has ticked "Я записал код" and pressed
// "Готово"; neither a click outside nor Escape loses it, and it stays when owner goes away.
void openRdpRecoveryCodeDialog(QWidget* owner, const QString& code, std::function<void()> done);

}  // namespace qel::app
