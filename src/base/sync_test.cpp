#include "base/sync.h"

#include <gtest/gtest.h>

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
