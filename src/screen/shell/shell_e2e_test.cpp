// The taskbar list of real X windows on a private Xvfb server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "platform/x11shell/x11shell.h"
#include "screen/shell/shell.h"
// Xlib last: its macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qel::screen {
namespace {

using platform::x11::Painter;
using platform::x11::Xvfb;

TEST(TaskbarX11, ListsAndClosesRealWindows) {
  auto xvfb = Xvfb::Start(640, 480);
  ASSERT_TRUE(xvfb) << xvfb.error().Message();
  auto paint = Painter::Connect((*xvfb)->display());
  ASSERT_TRUE(paint);
  Display* d = XOpenDisplay((*xvfb)->display().c_str());
  ASSERT_NE(d, nullptr);
  auto name = [&](Painter::Id w, const std::string& title) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    long pid = ::getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    std::vector<long> icon{1, 1, 0xFF00FF00};
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon.data()), 3);
    XSync(d, False);
  };
  std::vector<Painter::Id> ids;
  for (std::string t : {"Charlie", "alpha", "Bravo"}) {
    auto w = (*paint)->Window(10, 10, 100, 80, {10, 20, 30});
    (*paint)->SetClass(w, "doc", "Doc");
    name(w, t);
    ids.push_back(w);
  }
  auto tool = (*paint)->Window(300, 10, 50, 50, {40, 40, 40});
  (*paint)->SetType(tool, "_NET_WM_WINDOW_TYPE_UTILITY");
  name(tool, "palette");
  auto dock = (*paint)->Window(0, 440, 640, 40, {40, 40, 40});
  (*paint)->SetType(dock, "_NET_WM_WINDOW_TYPE_DOCK");
  name(dock, "panel");
  std::vector<Painter::Id> stacking = ids;
  stacking.push_back(tool);
  stacking.push_back(dock);
  (*paint)->SetStacking(stacking);

  auto gdi = platform::x11::NewGdi((*xvfb)->display());
  auto shell = platform::x11::NewShell((*xvfb)->display());
  shellHost host;
  host.gdi = gdi.get();
  host.shell = shell.get();
  auto list = listTaskbarWindows(host);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Title, "alpha");
  EXPECT_EQ(list[1].Title, "Bravo");
  EXPECT_EQ(list[2].Title, "Charlie");
  EXPECT_EQ(list[0].App, "screen_shell_e2e");
  EXPECT_EQ(list[0].ID, std::to_string(ids[1]));
  EXPECT_FALSE(list[0].Icon.empty());
  EXPECT_TRUE(list[1].Icon.empty());

  EXPECT_FALSE(closeTaskWindow(host, tool));
  EXPECT_TRUE(closeTaskWindow(host, ids[0]));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qel::screen
