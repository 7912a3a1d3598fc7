#include "app/rdpmarks.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

using namespace std::chrono_literals;

TEST(RdpMarks, TheWatchPollsWhileADeviceIsMarkedAndEndsWithTheLastMark) {
  int polls = 0;
  RdpMarks m([&] { polls++; }, 1h);
  EXPECT_FALSE(m.watching());
  m.check();
  EXPECT_EQ(polls, 0);
  m.mark("a", "r1");
  m.mark("b", "r2");
  EXPECT_TRUE(m.watching());
  m.check();
  EXPECT_EQ(polls, 1);
  // The engine still has r2 only: a's mark goes, b's stays and the watch goes on.
  EXPECT_TRUE(m.keepOpen({"r2", "r9"}));
  EXPECT_EQ(m.marks(), (QMap<QString, QString>{{"b", "r2"}}));
  EXPECT_FALSE(m.keepOpen({"r2"}));
  m.check();
  EXPECT_EQ(polls, 2);
  m.unmark("b");
  m.check();
  EXPECT_FALSE(m.watching());
  EXPECT_EQ(polls, 2);
  // A new mark starts a new watch.
  m.mark("c", "r3");
  EXPECT_TRUE(m.watching());
  EXPECT_TRUE(m.keepOpen({}));
  EXPECT_TRUE(m.marks().isEmpty());
  m.check();
  EXPECT_FALSE(m.watching());
}

TEST(RdpMarks, AMarkedDeviceKeepsItsLatestSession) {
  RdpMarks m([] {}, 1h);
  m.mark("a", "r1");
  m.mark("a", "r2");
  EXPECT_TRUE(m.contains("a"));
  EXPECT_FALSE(m.contains("b"));
  EXPECT_EQ(m.marks().value("a"), "r2");
  EXPECT_TRUE(m.keepOpen({"r1"}));
  EXPECT_FALSE(m.contains("a"));
}

}  // namespace
}  // namespace qel::app
