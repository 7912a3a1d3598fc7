// The viewer window check on a private X display: found by its exact title, maximised, in front.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "desktop/openurl/openurl.h"
#include "platform/gdi.h"
#include "platform/x11/xvfb_testutil.h"

namespace qel::desktop {
namespace {

TEST(ActivateWindowByTitle, MaximisesTheExactTitleOnly) {
  auto x = platform::x11::Xvfb::Start(800, 600);
  ASSERT_TRUE(x) << x.error().Message();
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  auto p = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  auto near = (*p)->Window(10, 10, 100, 80, {1, 2, 3}, true, false);
  (*p)->SetTitle(near, "QEL Screen 2");
  EXPECT_FALSE(ActivateWindowByTitle("QEL Screen"));
  auto win = (*p)->Window(20, 30, 200, 100, {9, 9, 9}, true, false);
  (*p)->SetTitle(win, "QEL Screen");
  EXPECT_TRUE(ActivateWindowByTitle("QEL Screen"));
  EXPECT_FALSE(ActivateWindowByTitle(std::string("QEL Screen\0x", 12)));
  auto state = (*p)->WmState(win);
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT"), state.end());
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ"), state.end());
  EXPECT_TRUE((*p)->WmState(near).empty());
  auto rect = platform::SystemGdi().WindowRect(win);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->right - rect->left, 800);
  EXPECT_EQ(rect->bottom - rect->top, 600);
  EXPECT_EQ(platform::SystemGdi().ForegroundWindow(), win);
}

}  // namespace
}  // namespace qel::desktop
