// Invites: the invite tab's page opens an invitation of this PC on the engine (a one-shot host
// with its code and password, and the device through which invitations without a code reach
// this PC), shows the code for anyone who connects "По коду", and lists the organisation's other
// computers, whose users it can ask to connect to this PC; the wait dialog follows that request.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/devicerecord.h"
#include "app/overlaydialog.h"

class QBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace qel::app {

// How often the wait dialog asks for the answer (2 s; tests shorten it).
std::chrono::milliseconds& invitePollInterval();

class InvitePage : public QWidget {
  Q_OBJECT
 public:
  // devices: the workbench's list; edit_description opens its description editor for a device.
  InvitePage(std::vector<DeviceRecord> devices,
             std::function<void(const QString& device_id)> edit_description,
             QWidget* parent = nullptr);
  // Ends the invitation on the engine (not waiting for it).
  ~InvitePage() override;

  // Opens the invitation (on opening and by "Повторить").
  void start();
  // A device tile pressed: the request to an online computer, a notice for another.
  void call(const DeviceRecord& device);
  // The workbench's list changed (a new description, a new status).
  void setDevices(std::vector<DeviceRecord> devices);

  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  const QString& code() const { return code_; }
  const QString& password() const { return password_; }
  const QString& hostDeviceId() const { return host_device_id_; }
  const QString& deviceId() const { return device_id_; }
  bool sideBySide() const { return side_by_side_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void build();
  void render();
  void rebuildList();
  void notice(const QString& text);
  QWidget* inviteZone();
  QWidget* inviteTile(const DeviceRecord& d, QWidget* parent);

  std::vector<DeviceRecord> devices_;
  std::function<void(const QString&)> edit_description_;
  bool busy_ = true;
  std::optional<QString> error_;
  QString code_, password_, host_device_id_, device_id_, note_;
  bool copied_ = false;
  bool side_by_side_ = false;
  int columns_ = 0;

  QWidget* busy_view_;
  QWidget* error_view_;
  QLabel* error_line_;
  QWidget* content_;
  QBoxLayout* content_layout_;
  QScrollArea* zone_scroll_;
  QLabel *code_line_, *password_line_, *note_line_;
  QPushButton* copy_;
  QScrollArea* list_scroll_;
  QLabel* transient_;
};

// The request to one computer's user and its answer. A click beside it does not close it.
class InviteWaitDialog : public OverlayDialog {
  Q_OBJECT
 public:
  InviteWaitDialog(QWidget* owner, QString device_id, const QString& name);

  // Sends the request and asks for the answer every invitePollInterval() until there is one.
  void run();
  // Takes the request back on the engine (its outcome is not read).
  void withdraw();
  // "Отмена": once; takes the request back when it was made and closes the dialog.
  void cancelInvite();

  bool waiting() const { return waiting_; }
  bool accepted() const { return accepted_; }
  const QString& message() const { return message_; }
  const std::optional<QString>& comment() const { return comment_; }
  const std::optional<QString>& sessionId() const { return session_id_; }

 private:
  void render();
  void poll();
  void answered(const QJsonObject& reply);
  void failed(const QString& text);

  // What outlives the dialog: an answer that comes after "Отмена" still takes the request back.
  struct Flags {
    bool cancelled = false, closed = false;
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  QString device_id_;
  bool waiting_ = true, accepted_ = false;
  QString message_ = QStringLiteral("Ждём ответ на том компьютере.");
  std::optional<QString> comment_;
  std::optional<QString> session_id_;

  QProgressBar* progress_;
  QLabel *message_line_, *comment_line_;
  QPushButton *cancel_, *hide_;
};

}  // namespace qel::app
