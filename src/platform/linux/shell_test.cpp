#include "platform/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadShortcut, DesktopEntries) {
  fs::path dir = fs::temp_directory_path() / ("qel-lnk-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct {
    std::string text;
    bool ok;
    std::string program;
    std::vector<std::string> args;
    std::string path, icon;
  } cases[] = {
      {"[Desktop Entry]\nName=Editor\nExec=/usr/bin/editor --new %U\nPath=/home/u\nIcon=/i.png\n",
       true,
       "/usr/bin/editor",
       {"--new"},
       "/home/u",
       "/i.png"},
      {"# c\n[Desktop Entry]\nExec=\"/opt/My App/run\" \"a \\\"b\\\"\" 100%%\n",
       true,
       "/opt/My App/run",
       {"a \"b\"", "100%"},
       "",
       ""},
      {"[Other]\nExec=/bin/x\n[Desktop Entry]\nName=x\nExec=/bin/y\n", true, "/bin/y", {}, "", ""},
      {"[Desktop Entry]\nName=No target\n", false, "", {}, "", ""},
      {"Exec=/bin/x\n", false, "", {}, "", ""},
      {"[Desktop Entry]\nExec=\"/bin/x\n", false, "", {}, "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path p = dir / ("s" + std::to_string(i++) + ".lnk");
    std::ofstream(p) << c.text;
    auto t = ReadShortcut(p);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->program, c.program);
    EXPECT_EQ(t->args, c.args);
    EXPECT_EQ(t->dir.string(), c.path);
    EXPECT_EQ(t->icon.string(), c.icon);
  }
  EXPECT_FALSE(ReadShortcut(dir / "missing.lnk"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::platform
