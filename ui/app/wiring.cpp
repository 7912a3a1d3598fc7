#include "app/wiring.h"

#include <utility>

#include "app/agentinstall.h"
#include "app/dovrin_tab.h"
#include "app/filespage.h"
#include "app/invitepage.h"
#include "app/oneshot.h"
#include "app/workbench.h"
#include "dovrin_shell/ui_host.h"

namespace qel::app {

void installWorkbenchHooks() {
  WorkbenchHooks& h = workbenchHooks();
  h.filesPage = [](const QString& url, std::shared_ptr<SessionHost> host, const QString& computer,
                   QWidget* parent) -> QWidget* {
    return new FilesPage(url, std::move(host), computer, parent);
  };
  h.dovrinTab = [](QWidget* parent) -> QWidget* { return new DovrinTab(parent); };
  h.seatAllowsTab = [](const QJsonObject& seat) { return dovrinSeatAllowsTab(seat); };
  h.claimGateway = [] { dovrin_shell::UiHost::forThisProcess().claimGateway(); };
  h.releaseGateway = [] { dovrin_shell::UiHost::forThisProcess().releaseGateway(); };
  h.invitePage = [](const std::vector<DeviceRecord>& devices,
                    std::function<void(const QString&)> edit, QWidget* parent) -> QWidget* {
    return new InvitePage(devices, std::move(edit), parent);
  };
  h.inviteDevices = [](QWidget* page, const std::vector<DeviceRecord>& devices) {
    if (auto* invite = qobject_cast<InvitePage*>(page)) invite->setDevices(devices);
  };
  h.agentInstall = [](QWidget* page) { openAgentInstallDialog(page); };
  h.oneshotDialog = [](QWidget* page, std::function<void(std::optional<OneshotCodes>)> done) {
    openOneshotDialog(page, std::move(done));
  };
}

}  // namespace qel::app
