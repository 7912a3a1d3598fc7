#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace qel {

namespace {

// A timer's state moves once from pending to fired or stopped.
struct TimerCore final : Timer {
  enum : int { kPending, kFired, kStopped };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  std::function<void()> on_stop;  // lets the owner drop the entry at once

  bool Stop() override {
    int expected = kPending;
    if (!state.compare_exchange_strong(expected, kStopped)) return false;
    if (on_stop) on_stop();
    return true;
  }
  // True when this call moved it to fired; the caller then runs fn.
  bool Fire() {
    int expected = kPending;
    return state.compare_exchange_strong(expected, kFired);
  }
};

// One background thread serves every real-clock timer. It is never destroyed, so timers may be
// used during static destruction.
class TimerService {
 public:
  TimerService() {
    std::thread([this] { Loop(); }).detach();
  }
  void Add(TimePoint due, const std::shared_ptr<TimerCore>& t) {
    std::lock_guard lk(mu_);
    auto key = std::make_pair(due, seq_++);
    // A stopped timer leaves the queue at once, so it holds no memory until its due time.
    t->on_stop = [this, key] {
      std::lock_guard lk(mu_);
      queue_.erase(key);
    };
    auto it = queue_.emplace(key, t).first;
    if (it == queue_.begin()) cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: Stop may erase the entry while this waits.
      const TimePoint due = it->first.first;
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto t = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (t->Fire()) t->fn();
      t.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<TimerCore>> queue_;
};

class RealClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<TimerCore>();
    t->fn = std::move(fn);
    static TimerService* service = new TimerService();
    service->Add(Now() + d, t);
    return t;
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

Signal Clock::After(Duration d) {
  Signal s;
  AfterFunc(d, [s] { s.Close(); });
  return s;
}

bool Clock::SleepUntilSignal(Duration d, const Signal& stop) {
  // The real clock's sleep is a timed wait on stop: no timer thread wakes for it.
  if (this == &RealClock()) return !stop.WaitFor(d);
  Signal t = After(d);
  return Select().Wait(t).Wait(stop).Run() == 0;
}

bool Clock::SleepUntilSignal(TimePoint t, const Signal& stop) {
  if (this == &RealClock()) return !stop.WaitUntil(t);
  if (t <= Now()) return !stop.IsClosed();
  return SleepUntilSignal(t - Now(), stop);
}

TimePoint FirstTick(TimePoint now, Duration period) {
  TimePoint t = now + period;
  if (period.count() <= 0 || period % kWakeGrid != Duration::zero()) return t;
  Duration off = t.time_since_epoch() % kWakeGrid;
  if (off < Duration::zero()) off += kWakeGrid;
  return t - off;
}

TimePoint NextTick(TimePoint due, Duration period, TimePoint now) {
  TimePoint next = due + period;
  return next > now ? next : FirstTick(now, period);
}

struct FakeClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  TimePoint now;
  WallTime wall;
  std::uint64_t seq = 0;
  // Ordered by due time, then by creation order.
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<TimerCore>> timers;
};

FakeClock::FakeClock() : s_(std::make_shared<State>()) {
  s_->now = TimePoint(std::chrono::hours(1000));
  // 2026-01-01T00:00:00Z
  s_->wall = WallTime(std::chrono::seconds(1767225600));
}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lk(s_->mu);
  return s_->now;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lk(s_->mu);
  return s_->wall;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<TimerCore>();
  t->fn = std::move(fn);
  std::lock_guard lk(s_->mu);
  auto key = std::make_pair(s_->now + (d < Duration::zero() ? Duration::zero() : d), s_->seq++);
  std::weak_ptr<State> weak = s_;
  t->on_stop = [weak, key] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->timers.erase(key);
      s->cv.notify_all();
    }
  };
  s_->timers.emplace(key, t);
  s_->cv.notify_all();
  return t;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(s_->mu);
  const TimePoint target = s_->now + d;
  for (;;) {
    auto it = s_->timers.begin();
    if (it == s_->timers.end() || it->first.first > target) break;
    auto due = it->first.first;
    auto t = std::move(it->second);
    s_->timers.erase(it);
    s_->wall += due - s_->now;
    s_->now = due;
    lk.unlock();
    if (t->Fire()) t->fn();
    lk.lock();
  }
  s_->wall += target - s_->now;
  s_->now = target;
  s_->cv.notify_all();
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(s_->mu);
  return s_->timers.size();
}

bool FakeClock::WaitForTimers(std::size_t n, Duration real_timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, real_timeout, [&] { return s_->timers.size() >= n; });
}

}  // namespace qel
