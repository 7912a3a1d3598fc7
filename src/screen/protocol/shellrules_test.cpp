#include "screen/protocol/shellrules.h"

#include <gtest/gtest.h>

namespace qel::screen {
namespace {

TEST(StartPathAllowed, Cases) {
  const std::vector<std::string> menu{"C:\\ProgramData\\Microsoft\\Windows\\Start Menu"};
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> roots;
    bool want;
  } cases[] = {
      {"upper-case extension in a subfolder",
       "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Word.LNK", menu, true},
      {"blanks around, mixed separators",
       "  C:/ProgramData/Microsoft/Windows/Start Menu/Programs/./Word.lnk ", menu, true},
      {"root in another letter case", "c:\\programdata\\microsoft\\windows\\start menu\\x.lnk",
       menu, true},
      {"not a shortcut", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\evil.exe", menu, false},
      {"dot in a folder name only", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\a.lnk\\evil",
       menu, false},
      {"under no root", "C:\\Users\\bob\\Desktop\\x.lnk", menu, false},
      {"escapes the root", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\..\\..\\x.lnk", menu,
       false},
      {"sibling folder with the root as prefix",
       "C:\\ProgramData\\Microsoft\\Windows\\Start Menu2\\x.lnk", menu, false},
      {"root . is skipped", "x.lnk", {"."}, false},
      {"empty roots are skipped", "C:\\a\\x.lnk", {"", "  ", "C:\\a"}, true},
      {"root with a trailing separator", "C:\\Menu\\x.lnk", {"C:\\Menu\\"}, true},
      {"another drive", "D:\\Menu\\x.lnk", {"C:\\Menu"}, false},
      {"the root itself", "C:\\Menu.lnk", {"C:\\Menu.lnk"}, true},
      {"empty path", "   ", menu, false},
      {"relative path against an absolute root", "Menu\\x.lnk", {"C:\\Menu"}, false},
      {"second root admits",
       "C:\\Users\\Public\\Start\\x.lnk",
       {"C:\\Other", "C:\\Users\\Public"},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(StartPathAllowed(c.path, c.roots), c.want) << c.name;
}

TEST(TaskbarAppKey, Cases) {
  struct Case {
    std::string image, cls, want;
  } cases[] = {
      {"C:\\Windows\\System32\\svchost.exe", "Shell_Window ", "class:shell_window"},
      {"C:\\Windows\\notepad\\Notepad.exe", "", "notepad"},
      {"", "", ""},
      {"", "  CabinetWClass", "class:cabinetwclass"},
      {"C:\\Windows\\System32\\dllhost.exe", "", ""},
      {"C:\\Windows\\System32\\ApplicationFrameHost.exe", "ApplicationFrameWindow",
       "class:applicationframewindow"},
      {"C:\\Tools\\APP.EXE", "", "app.exe"},  // only a lower-case ".exe" is dropped
      {"C:/Program Files/App/app.exe", "", "app"},
      {"C:\\Program Files\\App\\", "X", "app"},
      {"..", "Y", "class:y"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskbarAppKey(c.image, c.cls), c.want) << c.image;
}

}  // namespace
}  // namespace qel::screen
