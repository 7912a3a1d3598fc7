#include "screen/shell/shell.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.h"
#include "platform/fake/fake_gdi.h"
#include "platform/fake/fake_shell.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;

using fakeShell = platform::fake::FakeShell;

class StartMenuTest : public ::testing::Test {
 protected:
  fs::path tmp = fs::temp_directory_path() / ("qel-shell-" + std::to_string(::getpid()));
  fs::path user = tmp / "Users" / "u" / "Programs";
  fs::path common = tmp / "ProgramData" / "Programs";
  fakeShell shell;
  shellHost host;
  void SetUp() override {
    fs::create_directories(user);
    fs::create_directories(common);
    host.shell = &shell;
    host.drives = [this] { return platform::DriveMap({{'C', tmp}}); };
    host.roots = [this] { return std::vector<fs::path>{user, common}; };
  }
  void TearDown() override { fs::remove_all(tmp); }
  void lnk(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "[Desktop Entry]\nExec=/bin/true\n";
  }
  std::vector<std::string> names(const std::vector<StartApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.Name);
    return out;
  }
};

TEST_F(StartMenuTest, WalkNamesAndFilters) {
  lnk(user / "Alpha" / "Tool.lnk");
  lnk(user / "Beta" / "Tool.lnk");
  lnk(common / "Editor.lnk");
  lnk(common / "Gamma" / "Editor.LNK");
  lnk(user / "Uninstall Tool.lnk");
  lnk(user / "Удалить программу.lnk");
  lnk(user / "Site.url");
  lnk(user / " .lnk");
  auto apps = listStartMenuApps(host);
  EXPECT_EQ(names(apps),
            (std::vector<std::string>{"Editor", "Editor — Gamma", "Tool — Alpha", "Tool — Beta"}));
  // The one directly in a Programs root keeps the plain name; paths travel as Windows paths.
  EXPECT_EQ(apps[0].Path, "C:\\ProgramData\\Programs\\Editor.lnk");
  EXPECT_EQ(apps[2].Path, "C:\\Users\\u\\Programs\\Alpha\\Tool.lnk");
  ASSERT_FALSE(apps[0].Icon.empty());
  auto png = Base64Decode(apps[0].Icon).value();
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  int asked = shell.fileIcons;
  listStartMenuApps(host);
  EXPECT_EQ(shell.fileIcons, asked);  // cached per shortcut
}

TEST_F(StartMenuTest, Limits) {
  for (int i = 0; i < 200; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "app%03d.lnk", 199 - i);
    lnk(user / n);
  }
  auto apps = listStartMenuApps(host);
  ASSERT_EQ(apps.size(), 120u);
  // The walk takes the first 160 in lexical order, then the sort keeps 120.
  EXPECT_EQ(apps.front().Name, "app000");
  EXPECT_EQ(apps.back().Name, "app119");
}

TEST_F(StartMenuTest, TheWalkStopsAtItsLimitInsideAFolderAndSkipsLinkedFolders) {
  for (int i = 0; i < 160; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "app%03d.lnk", i);
    lnk(user / "A" / n);
  }
  // Both would sort first; neither may be taken once 160 are collected.
  lnk(user / "B" / "0 later folder.lnk");
  lnk(user / "C 0 later file.lnk");
  // A link back to the root is not walked again.
  fs::create_directory_symlink(user, user / "0 loop");
  auto apps = listStartMenuApps(host);
  ASSERT_EQ(apps.size(), 120u);
  EXPECT_EQ(apps.front().Name, "app000");
  EXPECT_EQ(apps.back().Name, "app119");
}

TEST_F(StartMenuTest, Launch) {
  lnk(user / "Tool.lnk");
  std::ofstream(user / "prog.exe") << "x";
  fs::create_directories(tmp / "Elsewhere");
  lnk(tmp / "Elsewhere" / "Other.lnk");
  EXPECT_TRUE(launchStartApp(host, "  C:\\Users\\u\\Programs\\Tool.lnk "));
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0], user / "Tool.lnk");
  EXPECT_FALSE(launchStartApp(host, "C:\\Users\\u\\Programs\\prog.exe"));
  EXPECT_FALSE(launchStartApp(host, "C:\\Elsewhere\\Other.lnk"));
  EXPECT_FALSE(launchStartApp(host, "C:\\Users\\u\\Programs\\..\\..\\..\\Elsewhere\\Other.lnk"));
  std::string longPath = "C:\\Users\\u\\Programs\\" + std::string(1025, 'a') + ".lnk";
  EXPECT_FALSE(launchStartApp(host, longPath));
  EXPECT_EQ(shell.opened.size(), 1u);
}

class TaskbarTest : public ::testing::Test {
 protected:
  platform::FakeGdi gdi;
  fakeShell shell;
  shellHost host;
  void SetUp() override {
    host.gdi = &gdi;
    host.shell = &shell;
  }
  void win(platform::WindowHandle h, std::string title, platform::ProcessId pid,
           std::string cls = "App", std::uint32_t ex = 0, platform::WindowHandle owner = 0) {
    platform::FakeGdi::Window w;
    w.handle = h;
    w.class_name = cls;
    w.rect = {0, 0, 100, 100};
    w.ex_style = ex;
    w.owner = owner;
    gdi.windows.push_back(w);
    shell.texts[h] = std::move(title);
    shell.pids[h] = pid;
  }
};

TEST_F(TaskbarTest, ButtonsTitlesAndIcons) {
  shell.images[1] = "C:\\Apps\\Editor.exe";
  shell.images[2] = "C:\\Windows\\svchost.exe";
  win(10, "zeta doc", 1);
  win(11, "Alpha doc", 1);
  win(12, "middle", 1);
  win(20, "Service", 2, "SvcWin");
  shell.iconWindows.insert(20);
  win(30, "tool", 1, "App", platform::kWsExToolWindow);
  win(31, "tool app", 1, "App", platform::kWsExToolWindow | 0x40000);
  win(32, "owned", 1, "App", 0, 10);
  win(33, "Program Manager", 1);
  win(34, "tray", 1, "Shell_TrayWnd");
  win(35, std::string(200, 'T'), 3);
  win(36, "   ", 1);
  auto list = listTaskbarWindows(host);
  std::vector<std::string> ids;
  for (const auto& t : list) ids.push_back(t.ID);
  // By key ("class:app" for the unknown image, "class:svcwin", "editor"), then by title.
  EXPECT_EQ(ids, (std::vector<std::string>{"35", "20", "11", "12", "31", "10"}));
  EXPECT_EQ(list[0].Title, std::string(120, 'T'));
  EXPECT_EQ(list[0].App, "class:app");  // no image: grouped by class
  EXPECT_TRUE(list[0].Icon.empty());
  EXPECT_EQ(list[1].App, "class:svcwin");
  EXPECT_FALSE(list[1].Icon.empty());  // the window's own icon, made opaque
  EXPECT_EQ(list[2].App, "editor");
  EXPECT_TRUE(list[2].Icon.empty());  // the exe has no icon and the window neither
  EXPECT_TRUE(list[3].Icon.empty());
}

TEST_F(TaskbarTest, FirstWindowOfAnAppCarriesTheIcon) {
  shell.images[5] = "/usr/bin/viewer";
  for (int i = 0; i < 3; ++i) {
    win(100 + i, "doc " + std::to_string(3 - i), 5);
    shell.iconWindows.insert(100 + i);
  }
  auto list = listTaskbarWindows(host);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Title, "doc 1");
  EXPECT_FALSE(list[0].Icon.empty());
  EXPECT_TRUE(list[1].Icon.empty());
  EXPECT_TRUE(list[2].Icon.empty());
}

TEST_F(TaskbarTest, Close) {
  win(10, "doc", 1);
  win(30, "tool", 1, "App", platform::kWsExToolWindow);
  EXPECT_TRUE(closeTaskWindow(host, 10));
  EXPECT_FALSE(closeTaskWindow(host, 30));
  EXPECT_FALSE(closeTaskWindow(host, 0));
  EXPECT_FALSE(closeTaskWindow(host, 999));
  EXPECT_EQ(shell.closed, (std::vector<platform::WindowHandle>{10}));
}

TEST(HiconPNG, AlphaAndNothing) {
  EXPECT_EQ(hiconPNG(std::nullopt), "");
  platform::DrawnIcon bad;
  bad.bgra.resize(10);
  EXPECT_EQ(hiconPNG(bad), "");
  EXPECT_NE(hiconPNG(fakeShell::Icon(0)), "");
}

}  // namespace
}  // namespace qel::screen
