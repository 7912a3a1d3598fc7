// One device of the engine's device list, read once into typed fields, and the texts and order
// the pages derive from it.
#pragma once

#include <QString>

#include <utility>
#include <vector>

class QJsonObject;

namespace qel::app {

// A device of the engine's list. Texts are the engine's values in their text form (empty when
// absent or null); a flag is set only when its value is true or the text "true".
struct DeviceRecord {
  QString id, name, label, status, orgName;
  bool rdpReady = false, expressReady = false, oneshot = false, thisPc = false;

  bool online() const { return status == QLatin1String("online"); }
  bool operator==(const DeviceRecord&) const = default;
};

// Reads "id", "name", "label", "status", "org_name", "rdp_ready", "express_ready", "oneshot",
// "this_pc"; other keys are ignored.
DeviceRecord deviceRecord(const QJsonObject& o);
// The trimmed name, else the id.
QString deviceName(const DeviceRecord& d);
// The tile's mark of an entry that is not another computer's agent: "Этот ПК", "Разовый
// доступ" or both; empty for the others.
QString deviceKind(const DeviceRecord& d);
// The label trimmed, or empty when it is empty or equals the trimmed name ignoring case.
QString deviceNote(const DeviceRecord& d);
// The note, else the name, else the id.
QString deviceTitle(const DeviceRecord& d);
// Online devices first, then by title lower-cased (plain text order); stable.
void sortDevices(std::vector<DeviceRecord>& devices);
// Groups by trimmed organisation ("Без организации" when empty, always last), ordered by the
// key lower-cased; devices keep their order inside a group.
std::vector<std::pair<QString, std::vector<DeviceRecord>>> groupDevicesByOrg(
    const std::vector<DeviceRecord>& devices);

}  // namespace qel::app
