// The window module as the program loads it: nothing of Qt is mapped before the first call;
// after it the module's windows work across the boundary (on Qt's offscreen platform), and an
// image that does not load gives windows that fail with the reason and alerts on standard error.
#include "platform/qt/qtwindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qel::platform::qt {
namespace {

bool QtMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("libQt6") != std::string::npos;
}

TEST(QtWindowModule, LoadsQtOnFirstUseAndItsWindowsWork) {
  ASSERT_FALSE(QtMapped()) << "Qt is mapped before the window system is asked for";
  ::unsetenv("DISPLAY");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto ws = NewWindowSystem();
  ASSERT_TRUE(ws);
  EXPECT_TRUE(QtMapped());
  EXPECT_EQ(NewWindowSystem(), ws) << "the module is loaded once";
  EXPECT_FALSE(ws->PrimaryScreen().Empty());
  std::vector<int> posted;
  bool destroyed = false;
  auto w = ws->NewWindow({.class_name = "T",
                          .title = "t",
                          .outer = Rect{10, 20, 130, 110},
                          .background = RGB{1, 2, 3},
                          .proc = [&](Window& win, const WindowMessage& m) -> std::int64_t {
                            if (m.kind == MsgKind::kApp) {
                              posted.push_back(m.id);
                              if (m.id == 2) win.Destroy();
                            }
                            if (m.kind == MsgKind::kDestroy) {
                              destroyed = true;
                              ws->PostQuit();
                            }
                            return win.DefaultProc(m);
                          }});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->ClientRect(), (Rect{0, 0, 120, 90}));
  EXPECT_FALSE((*w)->AddButton({.id = 1, .text = "OK", .rect = Rect{5, 5, 60, 30}}));
  (*w)->Show();
  (*w)->Post(1);
  (*w)->Post(2);
  ws->RunLoop();
  EXPECT_EQ(posted, (std::vector<int>{1, 2}));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ((*w)->ClientRect(), Rect{});
}

TEST(QtWindowModule, AnImageThatDoesNotLoadFailsWithTheReason) {
  const std::string junk = "not a shared object";
  struct Case {
    const char* what;
    ByteView image;
    const char* reason;
  } cases[] = {
      {"no image", ByteView{}, "window: the window module is not in the program"},
      {"not an object", AsBytes(junk), "window: the window module does not load: "},
  };
  for (const auto& c : cases) {
    auto ws = LoadWindowSystem(c.image);
    ASSERT_TRUE(ws) << c.what;
    auto w = ws->NewWindow({.class_name = "T", .title = "t", .outer = Rect{0, 0, 50, 40}});
    ASSERT_FALSE(w) << c.what;
    EXPECT_TRUE(w.error().Message().starts_with(c.reason)) << c.what << ": " << w.error().Message();
    EXPECT_EQ(ws->OuterRect(30, 20), (Rect{0, 0, 30, 20}));
    ws->RunLoop();  // returns at once
    ::testing::internal::CaptureStderr();
    ws->Alert("Заголовок", "Текст");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, w.error().Message() + "\nЗаголовок: Текст\n") << c.what;
  }
}

}  // namespace
}  // namespace qel::platform::qt
