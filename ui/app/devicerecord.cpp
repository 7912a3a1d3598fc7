#include "app/devicerecord.h"

#include <QJsonObject>

#include <algorithm>

#include "app/hostsession.h"

namespace qel::app {

namespace {

constexpr char kNoOrg[] = "Без организации";

// A flag of the record: the JSON true or the text "true"; anything else is unset.
bool flag(const QJsonObject& o, const char* key) {
  return jsonText(o.value(key)) == QLatin1String("true");
}

}  // namespace

DeviceRecord deviceRecord(const QJsonObject& o) {
  DeviceRecord d;
  d.id = jsonText(o.value("id"));
  d.name = jsonText(o.value("name"));
  d.label = jsonText(o.value("label"));
  d.status = jsonText(o.value("status"));
  d.orgName = jsonText(o.value("org_name"));
  d.rdpReady = flag(o, "rdp_ready");
  d.expressReady = flag(o, "express_ready");
  d.oneshot = flag(o, "oneshot");
  d.thisPc = flag(o, "this_pc");
  return d;
}

QString deviceName(const DeviceRecord& d) {
  const QString name = d.name.trimmed();
  return name.isEmpty() ? d.id : name;
}

QString deviceKind(const DeviceRecord& d) {
  if (d.thisPc) return d.oneshot ? "Этот ПК · разовый доступ" : "Этот ПК";
  return d.oneshot ? "Разовый доступ" : QString();
}

QString deviceNote(const DeviceRecord& d) {
  const QString label = d.label.trimmed();
  if (label.isEmpty() || label.compare(d.name.trimmed(), Qt::CaseInsensitive) == 0) return {};
  return label;
}

QString deviceTitle(const DeviceRecord& d) {
  QString note = deviceNote(d);
  if (!note.isEmpty()) return note;
  if (!d.name.isEmpty()) return d.name;
  return d.id;
}

void sortDevices(std::vector<DeviceRecord>& devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const DeviceRecord& a, const DeviceRecord& b) {
                     if (a.online() != b.online()) return a.online();
                     return deviceTitle(a).toLower() < deviceTitle(b).toLower();
                   });
}

std::vector<std::pair<QString, std::vector<DeviceRecord>>> groupDevicesByOrg(
    const std::vector<DeviceRecord>& devices) {
  std::vector<std::pair<QString, std::vector<DeviceRecord>>> groups;
  for (const DeviceRecord& d : devices) {
    QString key = d.orgName.trimmed();
    if (key.isEmpty()) key = kNoOrg;
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(d);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    const bool an = a.first == kNoOrg, bn = b.first == kNoOrg;
    if (an != bn) return bn;
    return a.first.toLower() < b.first.toLower();
  });
  return groups;
}

}  // namespace qel::app
