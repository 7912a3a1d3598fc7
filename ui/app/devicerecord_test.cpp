#include "app/devicerecord.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using testutil::s;

DeviceRecord dev(QString id, QString name, QString status = "online", QString label = {},
                 QString org = {}) {
  return {.id = id,
          .name = name,
          .label = label,
          .status = status,
          .orgName = org,
          .rdpReady = true,
          .expressReady = false};
}

std::vector<QString> ids(const std::vector<DeviceRecord>& list) {
  std::vector<QString> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

DeviceRecord parse(const char* json) {
  return deviceRecord(QJsonDocument::fromJson(json).object());
}

TEST(WorkbenchDevices, RecordsTakeTheTextOfEachKey) {
  DeviceRecord d = parse(R"({"id":"d1","name":"ПК","label":null,"status":"online",
                             "rdp_ready":true,"express_ready":"false","extra":1})");
  EXPECT_EQ(d, (DeviceRecord{.id = "d1",
                             .name = "ПК",
                             .label = "",
                             .status = "online",
                             .orgName = "",
                             .rdpReady = true,
                             .expressReady = false,
                             .oneshot = false,
                             .thisPc = false}));
}

// Every flag is set by the JSON true or the text "true" and by nothing else; texts take numbers
// in decimal; a missing or null key leaves the field empty.
TEST(WorkbenchDevices, FlagsAreTrueOnlyForTrueAndTextsTakeNumbers) {
  struct Case {
    const char* json;
    DeviceRecord want;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"id":null,"name":null,"status":null,"org_name":null,"this_pc":null})", {}},
      {R"({"rdp_ready":true,"express_ready":true,"oneshot":true,"this_pc":true})",
       {.rdpReady = true, .expressReady = true, .oneshot = true, .thisPc = true}},
      {R"({"rdp_ready":"true","express_ready":"true","oneshot":"true","this_pc":"true"})",
       {.rdpReady = true, .expressReady = true, .oneshot = true, .thisPc = true}},
      {R"({"rdp_ready":false,"express_ready":"false","oneshot":"TRUE","this_pc":" true"})", {}},
      {R"({"rdp_ready":1,"express_ready":"yes","oneshot":[true],"this_pc":{"v":true}})", {}},
      {R"({"id":42,"name":7.5,"label":"",  "status":"offline","org_name":" Ромашка "})",
       {.id = "42", .name = "7.5", .status = "offline", .orgName = " Ромашка "}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.json), c.want) << c.json;
  EXPECT_TRUE(parse(R"({"status":"online"})").online());
  EXPECT_FALSE(parse(R"({"status":"Online"})").online());
  EXPECT_FALSE(parse(R"({})").online());
}

TEST(WorkbenchDevices, NamesAndKinds) {
  EXPECT_EQ(s(deviceName(dev("i", " Склад "))), "Склад");
  EXPECT_EQ(s(deviceName(dev("i", "  "))), "i");
  struct Case {
    bool this_pc, oneshot;
    const char* kind;
  };
  const Case cases[] = {{false, false, ""},
                        {false, true, "Разовый доступ"},
                        {true, false, "Этот ПК"},
                        {true, true, "Этот ПК · разовый доступ"}};
  for (const Case& c : cases) {
    DeviceRecord d = dev("i", "n");
    d.thisPc = c.this_pc;
    d.oneshot = c.oneshot;
    EXPECT_EQ(s(deviceKind(d)), c.kind) << c.this_pc << c.oneshot;
  }
}

TEST(WorkbenchDevices, TitlesNotesAndOrder) {
  struct Case {
    DeviceRecord d;
    const char *note, *title;
  };
  const Case cases[] = {
      {dev("i", "Name", "online", " склад "), "склад", "склад"},
      {dev("i", " Name ", "online", "NAME"), "", " Name "},
      {dev("i", "", "online", ""), "", "i"},
      {dev("i", "", "online", "  "), "", "i"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s(deviceNote(c.d)), c.note) << s(c.d.label);
    EXPECT_EQ(s(deviceTitle(c.d)), c.title) << s(c.d.label);
  }
  std::vector<DeviceRecord> list{dev("b", "b", "offline"), dev("A", "A", "offline"),
                                 dev("c", "c", "online")};
  sortDevices(list);
  EXPECT_EQ(ids(list), (std::vector<QString>{"c", "A", "b"}));
  // The label, when it differs from the name, decides the place.
  list = {dev("1", "zeta", "online", "Альфа"), dev("2", "beta", "online"),
          dev("3", "Alpha", "online", "alpha")};
  sortDevices(list);
  EXPECT_EQ(ids(list), (std::vector<QString>{"3", "2", "1"}));
}

TEST(WorkbenchDevices, GroupsByOrganisationWithTheUnnamedGroupLast) {
  std::vector<DeviceRecord> list{
      dev("1", "a", "online", {}, ""), dev("2", "b", "online", {}, "zeta"),
      dev("3", "c", "online", {}, " Alpha "), dev("4", "d", "online", {}, "beta"),
      dev("5", "e", "online", {}, "zeta")};
  auto groups = groupDevicesByOrg(list);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(s(groups[0].first), "Alpha");
  EXPECT_EQ(s(groups[1].first), "beta");
  EXPECT_EQ(s(groups[2].first), "zeta");
  EXPECT_EQ(ids(groups[2].second), (std::vector<QString>{"2", "5"}));
  EXPECT_EQ(s(groups[3].first), "Без организации");
}

}  // namespace
}  // namespace qel::app
