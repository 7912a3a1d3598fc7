#include "app/devicetile.h"

#include <gtest/gtest.h>

#include "app/app_testutil.h"
#include "app/expresswarmup.h"

namespace qel::app {
namespace {

using testutil::s;

DeviceRecord dev(bool online, bool express = true, bool rdp = true, bool this_pc = false) {
  return {.id = "a",
          .status = online ? "online" : "offline",
          .rdpReady = rdp,
          .expressReady = express,
          .thisPc = this_pc};
}

TEST(DeviceTile, TheModeButtonsLooksFollowTheDeviceAndThePage) {
  struct Case {
    const char* name;
    DeviceRecord device;
    std::function<void(ExpressWarmup&)> express;
    const char* busy;
    bool marked;
    TileLooks want;
  };
  const auto none = [](ExpressWarmup&) {};
  const auto panel = [](ExpressWarmup& x) { x.show(dev(true)); };
  const Case cases[] = {
      {"online, nothing open",
       dev(true),
       none,
       "",
       false,
       {"enabled", "enabled", "enabled", "Экспресс-доступ"}},
      {"offline",
       dev(false),
       none,
       "",
       false,
       {"disabled", "disabled", "disabled", "Компьютер не в сети"}},
      {"offline with an RDP mark",
       dev(false),
       none,
       "",
       true,
       {"disabled", "disabled", "enabled", "Компьютер не в сети", true}},
      {"no express, no RDP",
       dev(true, false, false),
       none,
       "",
       false,
       {"disabled", "enabled", "disabled", "Экспресс-доступ недоступен"}},
      {"this PC",
       dev(true, true, true, true),
       none,
       "",
       false,
       {"enabled", "disabled", "enabled", "Экспресс-доступ"}},
      {"screen opening",
       dev(true),
       none,
       "a:screen",
       false,
       {"enabled", "busy", "enabled", "Экспресс-доступ"}},
      {"RDP opening",
       dev(true),
       none,
       "a:rdp",
       false,
       {"enabled", "enabled", "busy", "Экспресс-доступ"}},
      {"another device busy",
       dev(true),
       none,
       "b:screen",
       false,
       {"enabled", "enabled", "enabled", "Экспресс-доступ"}},
      {"warm-up opening, panel closed",
       dev(true),
       [](ExpressWarmup& x) { x.begin("a"); },
       "",
       false,
       {"enabled", "enabled", "enabled", "Экспресс-доступ"}},
      {"warm-up opening in the panel",
       dev(true),
       [&](ExpressWarmup& x) {
         panel(x);
         x.begin("a");
       },
       "",
       false,
       {"busy", "enabled", "enabled", "Экспресс-доступ"}},
      {"live in the panel",
       dev(true),
       [&](ExpressWarmup& x) {
         panel(x);
         x.adopt("a", "s", "ws://a");
       },
       "",
       false,
       {"lit", "enabled", "enabled", "Закрыть экспресс-доступ"}},
      {"known to lack express",
       dev(true),
       [](ExpressWarmup& x) { x.markUnsupported("a"); },
       "",
       false,
       {"disabled", "enabled", "enabled", "Экспресс-доступ недоступен"}},
  };
  for (const Case& c : cases) {
    ExpressWarmup x([](const QString&) {}, [](const QString&) {});
    c.express(x);
    const TileLooks got = tileLooks(c.device, x, c.busy, c.marked);
    EXPECT_EQ(got, c.want) << c.name << ": " << s(got.window) << " " << s(got.screen) << " "
                           << s(got.rdp) << " " << s(got.windowTip);
  }
}

}  // namespace
}  // namespace qel::app
