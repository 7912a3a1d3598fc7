#include "base/sync.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <set>
#include <thread>

#include "base/context.h"

namespace qel {
namespace {

TEST(Chan, BoundedFifoAndCloseDrains) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, SendBlocksUntilRoom) {
  Chan<int> ch(1);
  ch.Send(1);
  std::thread t([&] { ch.Send(2); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.join();
}

TEST(Chan, ManyProducersLoseNothing) {
  Chan<int> ch(4);
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; p++) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < 500; i++) ch.Send(p * 1000 + i);
    });
  }
  std::set<int> got;
  for (int i = 0; i < 2000; i++) got.insert(*ch.Recv());
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.size(), 2000u);
}

TEST(Select, PicksReadyCaseAndDefault) {
  Chan<int> a(1), b(1);
  b.Send(7);
  int got = 0;
  int idx = Select()
                .Recv<int>(a, [&](auto v) { got = *v; })
                .Recv<int>(b, [&](auto v) { got = *v; })
                .Run();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 7);
  bool defaulted = false;
  idx = Select().Recv<int>(a).Default([&] { defaulted = true; }).Run();
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(defaulted);
}

TEST(Select, WakesOnSendFromOtherThreadAndOnContext) {
  Chan<std::string> ch(1);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ch.Send("hi");
  });
  std::string got;
  EXPECT_EQ(Select().Recv<std::string>(ch, [&](auto v) { got = *v; }).Timeout(5s).Run(), 0);
  EXPECT_EQ(got, "hi");
  t.join();

  auto [ctx, cancel] = WithCancel(Context());
  std::thread c([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_EQ(Select().Recv<std::string>(ch).Done(ctx).Run(), 1);
  c.join();
}

TEST(Select, TimeoutAndClosedChannel) {
  Chan<int> ch(1);
  EXPECT_EQ(Select().Recv<int>(ch).Timeout(2ms).Run(), 1);
  ch.Close();
  std::optional<int> v = 5;
  EXPECT_EQ(Select().Recv<int>(ch, [&](auto got) { v = got; }).Run(), 0);
  EXPECT_EQ(v, std::nullopt);
}

TEST(Select, SendCase) {
  Chan<int> full(1), empty(1);
  full.Send(1);
  EXPECT_EQ(Select().Send(full, 2).Send(empty, 3).Run(), 1);
  EXPECT_EQ(empty.TryRecv(), 3);
}

TEST(Select, FakeClockAfterSignal) {
  FakeClock clock;
  Signal fired = clock.After(30s);
  Chan<int> ch(1);
  std::thread t([&] {
    clock.WaitForTimers(1);
    clock.Advance(30s);
  });
  EXPECT_EQ(Select().Recv<int>(ch).Wait(fired).Run(), 1);
  t.join();
}

TEST(ChangeWaiter, WakesOnEveryWatchedChangeAndLosesNoneBetweenWaits) {
  Chan<int> ch(4);
  auto [ctx, cancel] = WithCancel(Context());
  ChangeWaiter w;
  w.Watch(ch);
  w.Watch(ctx.DoneSignal());
  auto soon = [] { return std::chrono::steady_clock::now() + 5ms; };
  auto later = [] { return std::chrono::steady_clock::now() + 5s; };
  // Nothing changes: the time passes.
  w.Arm();
  EXPECT_FALSE(w.Wait(soon()));
  // A change between Arm and Wait ends the wait at once.
  w.Arm();
  ASSERT_TRUE(ch.TrySend(1));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.Wait(later()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(ch.TryRecv(), 1);
  // Sends and the end of the context from other threads wake a sleeping waiter, round after
  // round on the same registration.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    w.Arm();
    std::thread t([&] { ASSERT_TRUE(ch.TrySend(round)); });
    bool got = false;
    for (int i = 0; i < 10 && !got; ++i) {
      if (auto v = ch.TryRecv()) {
        EXPECT_EQ(*v, round);
        got = true;
        break;
      }
      ASSERT_TRUE(w.Wait(later()));
      w.Arm();
    }
    t.join();
    if (!got) got = ch.TryRecv().has_value();
    EXPECT_TRUE(got);
  }
  w.Arm();
  std::thread c([cancel = cancel] { cancel(); });
  while (!ctx.Done()) ASSERT_TRUE(w.Wait(later()));
  c.join();
}

TEST(Signal, CloseOnceWakesAll) {
  Signal s;
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      s.Wait();
      woke++;
    });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.WaitFor(0ms));
}

// Two threads hand a turn back and forth; every wait is bounded, so a lost wake-up shows as a
// failed wait instead of a hang.
TEST(CondVar, HandOffsLoseNoWakeUp) {
  std::mutex mu;
  CondVar cv;
  int turn = 0;
  constexpr int kRounds = 20000;
  auto play = [&](int me) {
    std::unique_lock lk(mu);
    for (int i = 0; i < kRounds; ++i) {
      if (!cv.wait_until(lk, std::chrono::steady_clock::now() + 5s, [&] { return turn == me; })) {
        return false;
      }
      turn = 1 - me;
      cv.notify_one();
    }
    return true;
  };
  auto other = std::async(std::launch::async, play, 1);
  EXPECT_TRUE(play(0));
  EXPECT_TRUE(other.get());
}

// One notify wakes every waiter, also after earlier notifies found the same waiters counted and
// after waits that timed out.
TEST(CondVar, NotifyAllWakesEveryWaiterEachRound) {
  std::mutex mu;
  CondVar cv, done_cv;
  int generation = 0, done = 0;
  constexpr int kWaiters = 4, kRounds = 2000;
  std::vector<std::future<bool>> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.push_back(std::async(std::launch::async, [&] {
      std::unique_lock lk(mu);
      for (int g = 1; g <= kRounds; ++g) {
        // A wait whose time has passed ends at once and leaves the waiter counted.
        if (cv.wait_until(lk, std::chrono::steady_clock::now() - 1ms,
                          [&] { return generation >= g + 1; })) {
          return false;
        }
        if (!cv.wait_until(lk, std::chrono::steady_clock::now() + 5s,
                           [&] { return generation >= g; })) {
          return false;
        }
        ++done;
        done_cv.notify_all();
      }
      return true;
    }));
  }
  std::unique_lock lk(mu);
  for (int g = 1; g <= kRounds; ++g) {
    generation = g;
    cv.notify_all();
    cv.notify_all();  // the waiters are already woken: costs nothing, changes nothing
    ASSERT_TRUE(done_cv.wait_until(lk, std::chrono::steady_clock::now() + 5s,
                                   [&] { return done == g * kWaiters; }))
        << "round " << g;
  }
  lk.unlock();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

TEST(Parker, KeepsAPostUntilItsValueIsForgotten) {
  Parker p;
  p.Post(1);
  EXPECT_EQ(p.Wait(), 1u);
  EXPECT_EQ(p.Wait(), 1u);  // still posted
  p.Forget(2);              // another value: kept
  EXPECT_EQ(p.Wait(), 1u);
  p.Forget(1);
  p.Post(2);
  p.Post(3);  // a later post replaces the earlier one
  EXPECT_EQ(p.Wait(), 3u);
}

// Two threads post to each other in turn; a watchdog posts kStuck to both after 10 s, so a lost
// post fails the test instead of hanging it.
TEST(Parker, PingPongLosesNoPost) {
  constexpr std::uint32_t kGo = 1, kStuck = 9;
  Parker a, b;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 10s, [&] { return finished; })) {
      a.Post(kStuck);
      b.Post(kStuck);
    }
  });
  auto play = [](Parker& mine, Parker& theirs, bool first) {
    for (int i = 0; i < 20000; ++i) {
      if (first || i > 0) theirs.Post(kGo);
      if (mine.Wait() != kGo) return false;
      mine.Forget(kGo);
    }
    theirs.Post(kGo);
    return true;
  };
  auto other = std::async(std::launch::async, play, std::ref(b), std::ref(a), false);
  bool ok = play(a, b, true);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(other.get());
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
}

// Waiters free their parker as soon as Wait returns while one thread posts to them all, as the
// writer of a batch does (the address sanitizer catches a post that touches it later).
TEST(Parker, WaiterMayFreeItOnceWaitReturns) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Parker*> queue;
  bool stop = false;
  std::thread poster([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      Parker* p = queue.front();
      queue.pop_front();
      lk.unlock();
      p->Post(1);
      lk.lock();
    }
  });
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto p = std::make_unique<Parker>();
        {
          std::lock_guard lk(mu);
          queue.push_back(p.get());
        }
        cv.notify_all();
        if (p->Wait() == 1) ++woken;
      }
    });
  }
  for (auto& t : waiters) t.join();
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  poster.join();
  EXPECT_EQ(woken, 4 * 2000);
}

TEST(FakeClock, TimersFireInOrderAndStop) {
  FakeClock clock;
  std::vector<int> order;
  clock.AfterFunc(2s, [&] { order.push_back(2); });
  clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto t3 = clock.AfterFunc(3s, [&] { order.push_back(3); });
  auto start = clock.Now();
  EXPECT_TRUE(t3->Stop());
  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_FALSE(t3->Stop());
}

TEST(FakeClock, SleepReturnsWhenAdvanced) {
  FakeClock clock;
  Signal stop;
  std::atomic<bool> slept{false};
  std::thread t([&] { slept = clock.SleepUntilSignal(30s, stop); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  t.join();
  EXPECT_TRUE(slept);
}

TEST(WakeGrid, TicksOfAMultipleOfTheGridFallOnItAndKeepTheirPeriod) {
  const TimePoint g = TimePoint(std::chrono::hours(1000));  // on the grid
  struct Case {
    Duration now, period, first;
  } cases[] = {
      {0ms, 50ms, 50ms},      {20ms, 50ms, 50ms},  {49ms, 50ms, 50ms},
      {50ms, 50ms, 100ms},    {1ns, 300ms, 300ms}, {120ms, 300ms, 400ms},
      {20ms, 2500ms, 2500ms}, {20ms, 33ms, 53ms},  // not a multiple of the grid: plain period
      {20ms, 80ms, 100ms},                         // 80 ms is not either
      {7ms, 0ms, 7ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "now +" << c.now.count() << "ns period " << c.period.count());
    EXPECT_EQ(FirstTick(g + c.now, c.period), g + c.first);
  }
  // Next: one period after the due time, however late the wake was; after a period missed
  // altogether, back on the grid within one period of now.
  EXPECT_EQ(NextTick(g + 50ms, 50ms, g + 50ms + 900us), g + 100ms);
  EXPECT_EQ(NextTick(g + 300ms, 300ms, g + 301ms), g + 600ms);
  EXPECT_EQ(NextTick(g + 50ms, 50ms, g + 100ms), g + 150ms);
  EXPECT_EQ(NextTick(g + 50ms, 50ms, g + 170ms), g + 200ms);
}

TEST(FakeClock, SleepUntilATimePoint) {
  FakeClock clock;
  Signal stop;
  std::atomic<bool> slept{false};
  std::thread t([&] { slept = clock.SleepUntilSignal(clock.Now() + 30ms, stop); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29ms);
  EXPECT_FALSE(slept);
  clock.Advance(1ms);
  t.join();
  EXPECT_TRUE(slept);
  EXPECT_TRUE(clock.SleepUntilSignal(clock.Now() - 1s, stop));  // a time passed: at once
  stop.Close();
  EXPECT_FALSE(RealClock().SleepUntilSignal(RealClock().Now() + 10s, stop));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(RealClock, StoppedTimerNeverRunsAndFiredOneRunsOnce) {
  std::atomic<int> stopped_ran{0}, ran{0};
  auto t = RealClock().AfterFunc(1ms, [&] { stopped_ran++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  // Timers fire in due order on one thread: by the time the later one runs, the stopped one
  // would have run.
  Signal done;
  RealClock().AfterFunc(5ms, [&] {
    ran++;
    done.Close();
  });
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(stopped_ran, 0);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qel
