#include "platform/drives.h"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(DriveMap, WindowsAndNativePaths) {
  DriveMap m({{'c', "/srv/root"}, {'D', "/media/usb"}, {'E', "/srv/root/mnt/e"}});
  EXPECT_EQ(m.LogicalDriveStrings(), std::string("C:\\\0D:\\\0E:\\\0", 12));
  struct {
    std::string win;
    std::optional<std::string> native;
  } cases[] = {
      {"C:\\Users\\a", "/srv/root/Users/a"},
      {"c:/users/a/", "/srv/root/users/a"},
      {"C:\\", "/srv/root"},
      {"d:\\x\\..\\y", "/media/usb/y"},
      {"C:\\..\\..\\etc\\passwd", "/srv/root/etc/passwd"},  // ".." stops at the root
      {"C:relative", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"Z:\\x", std::nullopt},
      {"\\Users", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = m.ToNative(c.win);
    if (!c.native) {
      EXPECT_FALSE(got) << c.win;
    } else {
      ASSERT_TRUE(got) << c.win;
      EXPECT_EQ(got->string(), *c.native) << c.win;
    }
  }
  EXPECT_EQ(m.ToWindows("/srv/root/Users/a/../b").value_or(""), "C:\\Users\\b");
  EXPECT_EQ(m.ToWindows("/srv/root").value_or(""), "C:\\");
  EXPECT_EQ(m.ToWindows("/srv/root/mnt/e/f.txt").value_or(""), "E:\\f.txt");  // deepest wins
  EXPECT_FALSE(m.ToWindows("/srv/rootless/x"));
  EXPECT_FALSE(m.ToWindows("/etc"));
  EXPECT_FALSE(m.ToWindows("relative"));
}

TEST(DriveMap, SystemDrivesStartWithTheRoot) {
  auto d = SystemDrives();
  ASSERT_FALSE(d.drives().empty());
  EXPECT_EQ(d.drives()[0].letter, 'C');
}

}  // namespace
}  // namespace qel::platform
