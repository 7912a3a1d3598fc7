// Go-shaped synchronisation: a once-signal (a closed channel), bounded channels and select.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/clock.h"

namespace qel {

// CondVar has std::condition_variable's interface for waits on a std::mutex. A woken waiter
// takes the mutex back as an ordinary lock: glibc's condition variable leaves the mutex marked
// contended after every wait, so that the next unlock costs a wake-up call even when nobody
// waits. A notify wakes every waiter (notify_one too); one with nobody waiting, or only waiters
// that an earlier notify already woke, costs no call. Waits end on a notify (or spuriously).
class CondVar {
 public:
  void notify_one() noexcept { notify_all(); }
  void notify_all() noexcept;
  void wait(std::unique_lock<std::mutex>& lk) { WaitUntil(lk, nullptr); }
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    while (!pred()) wait(lk);
  }
  // False when the time passed (on the steady clock).
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, TimePoint t, Pred pred) {
    while (!pred()) {
      if (!WaitUntil(lk, &t)) return pred();
    }
    return true;
  }
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, Duration d, Pred pred) {
    return wait_until(lk, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  bool WaitUntil(std::unique_lock<std::mutex>& lk, const TimePoint* t);
  std::atomic<std::uint32_t> seq_{0};
  // Waiters since the last notify (a waiter that timed out stays counted until the next one;
  // 64 bits, so that such counts never wrap to 0).
  std::atomic<std::uint64_t> waiters_{0};
};

// Parker lets one thread sleep until another posts a value (not 0) to it; a post before the
// wait is kept, and a later one replaces it. Post touches the parker no more once the waiter can
// see the value, so the waiter may free it as soon as Wait returns.
class Parker {
 public:
  // Returns the value posted.
  std::uint32_t Wait() noexcept;
  void Post(std::uint32_t value) noexcept;
  // Forgets a post of value (by the waiter); another value stays for the next Wait.
  void Forget(std::uint32_t value) noexcept {
    state_.compare_exchange_strong(value, 0, std::memory_order_acquire);
  }

 private:
  static constexpr std::uint32_t kParked = UINT32_MAX;  // the waiter sleeps
  std::atomic<std::uint32_t> state_{0};
};

namespace detail {

// A Waiter is parked on several sources at once by Select.
// It sleeps on one word, so a wake or a time-out costs one futex call and no lock.
struct Waiter {
  std::atomic<std::uint32_t> woken{0};
  void Wake();
  // Sleeps until woken or (with deadline) the time passes; false on the time-out.
  bool Wait(const TimePoint* deadline);
};

// Something Select can wait on: it wakes its parked waiters on every change of state.
class WaitSource {
 public:
  void AddWaiter(Waiter* w);
  void RemoveWaiter(Waiter* w);

  // Called with mu_ held.
  void WakeAllLocked();
  std::mutex mu_;
  CondVar cv_;  // a wake-up costs one system call, not a second one at the unlock

 private:
  std::vector<Waiter*> waiters_;
};

struct SignalState : WaitSource {
  bool closed = false;
};

}  // namespace detail

// Signal is closed once and stays closed; copies share the same state.
class Signal {
 public:
  Signal();
  // Closes it; true only for the call that closed it.
  bool Close() const;
  bool IsClosed() const;
  void Wait() const;
  // False when the time passed first.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  detail::SignalState* source() const { return s_.get(); }

 private:
  std::shared_ptr<detail::SignalState> s_;
};

template <class T>
class Chan;

namespace detail {
template <class T>
struct ChanState : WaitSource {
  std::deque<T> buf;
  std::size_t cap = 1;
  bool closed = false;
};
}  // namespace detail

// Chan is a bounded FIFO channel (capacity at least 1); copies share one channel.
// Send blocks while it is full; Recv blocks while it is empty and open. After Close, sends fail
// and receives drain what is left, then report closed.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 1) : s_(std::make_shared<detail::ChanState<T>>()) {
    s_->cap = capacity == 0 ? 1 : capacity;
  }

  // Blocks until there is room; false when the channel is (or becomes) closed.
  bool Send(T v) const {
    std::unique_lock lk(s_->mu_);
    s_->cv_.wait(lk, [&] { return s_->closed || s_->buf.size() < s_->cap; });
    if (s_->closed) return false;
    s_->buf.push_back(std::move(v));
    Changed();
    return true;
  }
  // Sends unless full or closed.
  bool TrySend(T v) const {
    std::lock_guard lk(s_->mu_);
    return TrySendLocked(v);
  }
  // Blocks until a value or closed-and-empty (nullopt).
  std::optional<T> Recv() const {
    std::unique_lock lk(s_->mu_);
    s_->cv_.wait(lk, [&] { return s_->closed || !s_->buf.empty(); });
    return TakeLocked();
  }
  // Waits at most d; nullopt on time-out or closed-and-empty (see IsClosed to tell apart).
  std::optional<T> RecvFor(Duration d) const {
    std::unique_lock lk(s_->mu_);
    s_->cv_.wait_for(lk, d, [&] { return s_->closed || !s_->buf.empty(); });
    return TakeLocked();
  }
  // A value if one is waiting.
  std::optional<T> TryRecv() const {
    std::lock_guard lk(s_->mu_);
    return TakeLocked();
  }
  void Close() const {
    std::lock_guard lk(s_->mu_);
    if (s_->closed) return;
    s_->closed = true;
    Changed();
  }
  bool IsClosed() const {
    std::lock_guard lk(s_->mu_);
    return s_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lk(s_->mu_);
    return s_->buf.size();
  }
  std::size_t Capacity() const { return s_->cap; }

  detail::ChanState<T>* source() const { return s_.get(); }

  // Used by Select with the source's mutex held.
  bool TrySendLocked(T& v) const {
    if (s_->closed || s_->buf.size() >= s_->cap) return false;
    s_->buf.push_back(std::move(v));
    Changed();
    return true;
  }
  // Used by Select with the source's mutex held: ready when a value waits or it is closed.
  bool ReadyLocked() const { return s_->closed || !s_->buf.empty(); }
  std::optional<T> TakeLocked() const {
    if (s_->buf.empty()) return std::nullopt;
    T v = std::move(s_->buf.front());
    s_->buf.pop_front();
    Changed();
    return v;
  }
  std::mutex& mutex() const { return s_->mu_; }

 private:
  void Changed() const {
    s_->cv_.notify_all();
    s_->WakeAllLocked();
  }
  std::shared_ptr<detail::ChanState<T>> s_;
  friend class Select;
  friend class ChangeWaiter;
};

// ChangeWaiter sleeps until one of a fixed set of channels and signals changes, again and
// again: it is registered with them once, so that each wait costs one futex call at most and no
// lock. A change after Arm is not lost: the next Wait returns at once. Changes include the
// waiter's own receives, so the caller looks at its sources after every return.
class ChangeWaiter {
 public:
  ChangeWaiter() = default;
  ~ChangeWaiter();
  ChangeWaiter(const ChangeWaiter&) = delete;
  ChangeWaiter& operator=(const ChangeWaiter&) = delete;

  template <class T>
  void Watch(const Chan<T>& ch) {
    add(ch.source(), std::shared_ptr<void>(ch.s_));
  }
  void Watch(const Signal& s);
  // Called before looking at the sources: a change from now on ends the next Wait.
  void Arm() { w_.woken.store(0, std::memory_order_release); }
  // Sleeps until a change since Arm or until deadline; false when the time passed first.
  bool Wait(TimePoint deadline) { return w_.Wait(&deadline); }

 private:
  void add(detail::WaitSource* src, std::shared_ptr<void> keep);
  detail::Waiter w_;
  std::vector<std::pair<detail::WaitSource*, std::shared_ptr<void>>> sources_;
};

class Context;

// Select waits for the first ready case, like Go's select. Cases are tried in a random order
// each round so no case starves. Run returns the index of the case that fired (in the order
// the cases were added), after running its handler.
class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  Select& Recv(const Chan<T>& ch,
               std::type_identity_t<std::function<void(std::optional<T>)>> fn = {}) {
    Chan<T> c = ch;
    auto value = std::make_shared<std::optional<T>>();
    AddCase(
        c.source(), &c.mutex(),
        [c, value]() {
          if (!c.ReadyLocked()) return false;
          *value = c.TakeLocked();
          return true;
        },
        [value, fn = std::move(fn)]() {
          if (fn) fn(std::move(*value));
        });
    return *this;
  }
  template <class T>
  Select& Send(const Chan<T>& ch, std::type_identity_t<T> v, std::function<void()> fn = {}) {
    Chan<T> c = ch;
    auto value = std::make_shared<T>(std::move(v));
    AddCase(
        c.source(), &c.mutex(), [c, value]() { return c.TrySendLocked(*value); }, std::move(fn));
    return *this;
  }
  // Fires when the signal is closed.
  Select& Wait(const Signal& s, std::function<void()> fn = {});
  // Fires when the context ends.
  Select& Done(const Context& ctx, std::function<void()> fn = {});
  // Fires when d passes in real time (for a test clock, Wait on clock.After(d)).
  Select& Timeout(Duration d, std::function<void()> fn = {});
  // Fires at once when no other case is ready.
  Select& Default(std::function<void()> fn = {});

  int Run();

 private:
  void AddCase(detail::WaitSource* src, std::mutex* mu, std::function<bool()> try_locked,
               std::function<void()> then);
  struct Case;
  std::vector<Case> cases_;
  std::optional<TimePoint> deadline_;
  std::function<void()> on_timeout_;
  int timeout_index_ = -1;
  std::function<void()> on_default_;
  int default_index_ = -1;
  std::vector<std::shared_ptr<void>> keep_;
};

}  // namespace qel
