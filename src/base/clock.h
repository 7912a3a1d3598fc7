// Time as code sees it: the real clock, and a test clock that a test advances by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qel {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using namespace std::chrono_literals;

class Signal;

// Timer is a pending call of Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Stop prevents the call; false when it already ran or was stopped.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Runs fn once after d. fn runs on the clock's timer thread (real clock) or inside Advance
  // (test clock): it must be short and must not block.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // A signal that closes after d.
  Signal After(Duration d);
  // Blocks for d; false when stop closed first.
  bool SleepUntilSignal(Duration d, const Signal& stop);
  // Blocks until the clock reads t; false when stop closed first.
  bool SleepUntilSignal(TimePoint t, const Signal& stop);
};

// The wake grid: a periodic wake whose period is a multiple of it falls due on multiples of it
// of the monotonic time, so that such wakes of all threads (and processes) come due together and
// the processor leaves its idle state once for all of them.
inline constexpr Duration kWakeGrid = std::chrono::milliseconds(50);
// The first due time of a wake every period: one period from now, moved back onto the wake grid
// (by less than kWakeGrid) when the period is a multiple of it.
TimePoint FirstTick(TimePoint now, Duration period);
// The due time after due: one period later; when that has passed already, FirstTick(now, period).
TimePoint NextTick(TimePoint due, Duration period, TimePoint now);

// A wake every period, on the wake grid: Due is when the next one falls due, Advance moves on
// to the one after it (resynced on the grid when periods were missed), and Wait blocks until it
// is due and then advances; Wait is false when stop closed first.
class PeriodicWake {
 public:
  PeriodicWake(Clock& clock, Duration period)
      : clock_(clock), period_(period), due_(FirstTick(clock.Now(), period)) {}
  TimePoint Due() const { return due_; }
  void Advance() { due_ = NextTick(due_, period_, clock_.Now()); }
  bool Wait(const Signal& stop) {
    if (!clock_.SleepUntilSignal(due_, stop)) return false;
    Advance();
    return true;
  }

 private:
  Clock& clock_;
  Duration period_;
  TimePoint due_;
};

// The process's real clock (steady time for deadlines, system time for wall time).
Clock& RealClock();

// FakeClock starts at a fixed point and moves only when a test calls Advance.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint Now() const override;
  WallTime WallNow() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due, in order of due time.
  void Advance(Duration d);
  // Timers not yet fired or stopped.
  std::size_t PendingTimers() const;
  // Waits (in real time, at most real_timeout) until at least n timers are pending; lets a test
  // know the code under test has started waiting before it advances.
  bool WaitForTimers(std::size_t n, Duration real_timeout = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qel
