#include "app/companionseat.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTest>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testutil::waitFor;

// A seat whose calls are written down in order.
struct Seat {
  explicit Seat(CompanionSeat::Periods periods = {1h, 1h})
      : seat({.query = [this] { calls << "query"; },
              .claim = [this] { calls << "claim"; },
              .release = [this] { calls << "release"; },
              .decided = [this] { calls << (seat.allowed() ? "on" : "off"); }},
             periods) {}
  QStringList calls;
  CompanionSeat seat;
};

TEST(CompanionSeat, AnAllowingAnswerClaimsOnceAndADenyingOneReleases) {
  Seat s;
  s.seat.answered(true);
  EXPECT_TRUE(s.seat.allowed());
  EXPECT_TRUE(s.seat.claiming());
  s.seat.answered(true);  // already claiming: no second claim
  s.seat.answered(false);
  EXPECT_FALSE(s.seat.allowed());
  EXPECT_FALSE(s.seat.claiming());
  s.seat.answered(true);
  EXPECT_EQ(s.calls, (QStringList{"claim", "on", "on", "release", "off", "claim", "on"}));
}

TEST(CompanionSeat, TwoFailedQueriesInARowAreToleratedAndTheThirdTakesTheTabAway) {
  Seat s;
  s.seat.answered(true);
  s.calls.clear();
  for (int i = 1; i <= CompanionSeat::kToleratedFailures; i++) {
    s.seat.failed();
    EXPECT_EQ(s.seat.failures(), i);
    EXPECT_TRUE(s.seat.allowed()) << i;
  }
  EXPECT_TRUE(s.calls.isEmpty());
  s.seat.failed();
  EXPECT_FALSE(s.seat.allowed());
  EXPECT_FALSE(s.seat.claiming());
  EXPECT_EQ(s.calls, (QStringList{"release", "off"}));
  // An answer starts the count again.
  s.seat.answered(true);
  EXPECT_EQ(s.seat.failures(), 0);
  s.seat.failed();
  s.seat.failed();
  EXPECT_TRUE(s.seat.allowed());
}

TEST(CompanionSeat, StartQueriesAtOnceAndStopEndsQueriesAndClaims) {
  Seat s({1ms, 1ms});
  s.seat.start();
  EXPECT_EQ(s.calls, QStringList{"query"});
  s.seat.answered(true);
  // The periods keep querying and claiming.
  ASSERT_TRUE(waitFor([&] { return s.calls.count("query") >= 3 && s.calls.count("claim") >= 3; }));
  s.seat.stop();
  EXPECT_EQ(s.calls.last(), "release");
  EXPECT_FALSE(s.seat.claiming());
  const qsizetype n = s.calls.size();
  QTest::qWait(20);
  EXPECT_EQ(s.calls.size(), n);
}

}  // namespace
}  // namespace qel::app
