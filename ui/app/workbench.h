// The operator's main page after sign-in: the organisation's devices as tiles in groups, the
// tab strip of open session views, the toolbar strip of the screen tab in front, and the
// sessions the page opens (screen tabs over a chosen Windows session, shared and files tabs,
// RDP sessions marked on their tile), all released again when the page goes away.
#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/devicerecord.h"
#include "app/oneshot.h"
#include "app/viewerhub.h"

namespace qel::app {

class CompanionSeat;
class ExpressWarmup;
class RdpMarks;
class ScreenPage;
class UpdateOffer;

// The tile grid's column count for the list's width: tiles at most 360 wide, but never
// narrower than min_width while one column is left.
int tileColumns(int avail, int min_width);
// The width a device tile needs to show its texts on one line each (the widget's fonts).
int tileMinWidth(const QWidget* w);
// The position of the first (device id, window id) pair equal to both, or -1.
int indexOfWindowTab(const std::vector<std::pair<QString, QString>>& tabs, const QString& device,
                     const QString& window);
// What other parts of the UI put into the workbench. Unset hooks leave their part out: no
// companion tab, an empty files or invite page, buttons that open nothing.
struct WorkbenchHooks {
  // The files tab's page for the viewer URL, the session's host and the computer name.
  std::function<QWidget*(const QString& viewer_url, std::shared_ptr<SessionHost> host,
                         const QString& computer, QWidget* parent)>
      filesPage;
  // The companion tab's page, made afresh each time the tab is selected.
  std::function<QWidget*(QWidget* parent)> dovrinTab;
  // Whether a seat answer allows the companion tab; the UI-host claim and its release.
  std::function<bool(const QJsonObject& seat)> seatAllowsTab;
  std::function<void()> claimGateway, releaseGateway;
  // The invite tab's page, given the devices and the label editor.
  std::function<QWidget*(const std::vector<DeviceRecord>& devices,
                         std::function<void(const QString& device_id)> edit_description,
                         QWidget* parent)>
      invitePage;
  // Gives the open invite page the device list again after it changed.
  std::function<void(QWidget* page, const std::vector<DeviceRecord>& devices)> inviteDevices;
  // The agent install dialog.
  std::function<void(QWidget* page)> agentInstall;
  // The one-shot dialog; done gets the code, or nothing when cancelled.
  std::function<void(QWidget* page, std::function<void(std::optional<OneshotCodes>)> done)>
      oneshotDialog;
};
WorkbenchHooks& workbenchHooks();

class WorkbenchState;

class WorkbenchPage : public QWidget {
  Q_OBJECT
 public:
  explicit WorkbenchPage(const QString& org_name, QWidget* parent = nullptr);
  ~WorkbenchPage() override;

  // The page's state for the tests and the parts that build on the page.
  WorkbenchState& state() { return *state_; }

  // Operations of the page.
  void load();
  void selectDevice(const QString& device_id);
  void editDescription(const QString& device_id);
  void openByCode();
  void openDevice(const DeviceRecord& device);
  void openShared(const DeviceRecord& device, const QString& window_id = {},
                  const QString& window_title = {}, const QString& window_icon = {});
  void openFiles(const OpenSession& tab);
  void openRdp(const DeviceRecord& device);
  void closeTab(const OpenSession& tab);
  // Pressing a tab: 0 the computers tab, k the session tab k, n+1 the invite tab, -1 companion.
  void selectTab(int index);
  void openInvite();
  void closeInvite();
  void refreshDovrinSeat();
  void refreshRdpMarks();

 private:
  WorkbenchState* state_;
};

// The page's state, as the operations above leave it.
class WorkbenchState {
 public:
  std::vector<DeviceRecord> devices;
  std::vector<std::shared_ptr<OpenSession>> tabs;
  std::optional<QString> error;
  bool loading = true;
  std::optional<QString> busyKey;
  int selectedTab = 0;
  QSet<const OpenSession*> closingTabs;
  std::optional<QString> selectedDevice;
  bool oneshotBusy = false;
  bool inviteOpen = false;
  bool dovrinSelected = false;
  QString orgName;

  // The screen page of a tab once it has been shown, or null.
  virtual ScreenPage* screenPage(const OpenSession& tab) const = 0;
  // The RDP marks of the tiles and their watch.
  virtual RdpMarks& rdp() = 0;
  // The companion seat: whether the companion tab is offered, and the UI-host role.
  virtual CompanionSeat& seat() = 0;
  // The client update offer of the header.
  virtual UpdateOffer& update() = 0;
  // The express warm-up of the selected device.
  virtual ExpressWarmup& express() = 0;
  virtual ~WorkbenchState() = default;
};

}  // namespace qel::app
