#include "platform/routes.h"
#include "platform/linux/procroute.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kRoutes[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
    "wg0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
    "down0\t0000010A\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Routes, ParseAndPick) {
  auto routes = detail::ParseProcNetRoute(kRoutes);
  ASSERT_TRUE(routes) << routes.error().Message();
  ASSERT_EQ(routes->size(), 5u);
  EXPECT_EQ((*routes)[0].iface, "eth0");
  EXPECT_EQ((*routes)[0].gateway, 0xC0A80001u);
  EXPECT_EQ((*routes)[1].destination, 0xC0A80000u);
  EXPECT_EQ((*routes)[1].mask, 0xFFFFFF00u);
  EXPECT_EQ(detail::PickRoute(*routes, 0)->iface, "tun0");          // lowest metric
  EXPECT_EQ(detail::PickRoute(*routes, 0x0A010203)->iface, "wg0");  // longest prefix
  EXPECT_EQ(detail::PickRoute(*routes, 0xC0A80007)->iface, "eth0");
  EXPECT_EQ(detail::PickRoute(*routes, 0x0A000105)->iface, "wg0");  // down0 is not up
  EXPECT_FALSE(detail::PickRoute({}, 0));
  EXPECT_FALSE(detail::ParseProcNetRoute("Iface\tDestination\nx\tzz\t0\t0\t0\t0\t0\t0\n"));
}

TEST(Routes, AdaptersAndBestRouteFromFiles) {
  fs::path dir = testing::MakeTempDir();
  fs::path net = dir / "net";
  auto iface = [&](const std::string& name, int index, int type) {
    Write(net / name / "ifindex", std::to_string(index) + "\n");
    Write(net / name / "type", std::to_string(type) + "\n");
  };
  iface("lo", 1, 772);
  iface("eth0", 2, 1);
  fs::create_directories(dir / "drivers" / "e1000e");
  fs::create_directories(net / "eth0" / "device");
  fs::create_symlink(dir / "drivers" / "e1000e", net / "eth0" / "device" / "driver");
  iface("tun0", 5, 65534);
  Write(net / "tun0" / "tun_flags", "0x1001\n");
  iface("tap0", 6, 1);
  Write(net / "tap0" / "tun_flags", "0x1002\n");
  iface("wg0", 7, 65534);
  Write(net / "wg0" / "uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\n");
  iface("br0", 8, 1);
  Write(net / "br0" / "uevent", "DEVTYPE=bridge\n");
  iface("sit0", 9, 776);
  iface("veth1", 10, 1);

  auto list = detail::ReadAdapters(net);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> got;
  for (const auto& a : *list) {
    EXPECT_EQ(a.if_index, a.ipv6_if_index);
    got.push_back(a.friendly_name + "=" + a.description);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"lo=Software Loopback Interface", "eth0=e1000e",
                                      "tun0=TUN device", "tap0=TAP device", "wg0=WireGuard Tunnel",
                                      "br0=bridge", "sit0=IP tunnel", "veth1=Network adapter"}));

  Write(dir / "route", kRoutes);
  auto best = detail::BestRouteFrom(dir / "route", net, 0);
  ASSERT_TRUE(best) << best.error().Message();
  EXPECT_EQ(best->if_index, 5u);
  EXPECT_EQ(best->type, 3u);
  auto via = detail::BestRouteFrom(dir / "route", net, 0xC0A80007);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->if_index, 2u);
  EXPECT_FALSE(detail::BestRouteFrom(dir / "missing", net, 0));
  fs::remove_all(dir);
}

TEST(Routes, ThisMachine) {
  auto list = Adapters();
  ASSERT_TRUE(list) << list.error().Message();
  bool lo = false;
  for (const auto& a : *list) lo |= a.description == "Software Loopback Interface";
  EXPECT_TRUE(lo);
  (void)BestRoute(0, 0);  // a machine without a default route is no error here
}

}  // namespace
}  // namespace qel::platform
