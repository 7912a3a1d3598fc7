#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  cancel_gc();
}

TEST(Context, CauseIsKeptAndPropagated) {
  Error why("relay closed");
  auto [ctx, cancel] = WithCancelCause(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(why);
  cancel(Error("second cause ignored"));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(Is(ctx.Cause(), why));
  EXPECT_TRUE(Is(child.Cause(), why));
  cancel_child();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(Context, DeadlineWithFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), 30s, clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Remaining(), 30s);
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
  EXPECT_TRUE(IsTimeout(ctx.Err()));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  FakeClock clock;
  auto [parent, c1] = WithTimeout(Context(), 5s, clock);
  auto [child, c2] = WithTimeout(parent, 60s, clock);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  clock.Advance(5s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrContextDeadline));
  c1();
  c2();
}

TEST(Context, CancelStopsTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), 10s, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ran{0}, stopped_ran{0};
  AfterFunc(ctx, [&] { ran++; });
  auto stop = AfterFunc(ctx, [&] { stopped_ran++; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  // Registered after the end: runs at once.
  AfterFunc(ctx, [&] { ran++; });
  EXPECT_EQ(ran, 2);
}

// The scope's end waits for a run begun on the thread that ends the context, and a context
// that ends after the scope runs nothing.
TEST(Context, ScopedAfterFuncEndsOnlyAfterARunThatHasBegun) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, left = false, ran_after_leaving = false;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread ender;
  {
    ScopedAfterFunc scope(ctx, [&] {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lk, 300ms, [&] { return left; });
      ran_after_leaving = left;
    });
    ender = std::thread([c = cancel] { c(); });
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  {
    std::lock_guard lk(mu);
    left = true;
    cv.notify_all();
  }
  ender.join();
  EXPECT_FALSE(ran_after_leaving);

  auto [later, cancel_later] = WithCancel(Context());
  int runs = 0;
  {
    ScopedAfterFunc gone(later, [&] { ++runs; });
  }
  cancel_later();
  EXPECT_EQ(runs, 0);
  ScopedAfterFunc at_once(later, [&] { ++runs; });  // registered after the end
  EXPECT_EQ(runs, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.StopToken().stop_requested());
  t.join();
}

TEST(Context, RealDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
  cancel();
}

}  // namespace
}  // namespace qel
