#include "base/sync.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <numeric>
#include <random>

#include "base/context.h"
#include "base/wordwait.h"

namespace qel {

bool CondVar::WaitUntil(std::unique_lock<std::mutex>& lk, const TimePoint* t) {
  // Counted with the mutex held: a notify after the predicate changed finds this waiter and
  // moves seq_ on, so the futex wait below cannot miss it.
  const std::uint32_t seq = seq_.load(std::memory_order_relaxed);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  lk.unlock();
  bool in_time = detail::WaitOnWord(seq_, seq, t);
  lk.lock();
  return in_time || (t && std::chrono::steady_clock::now() < *t);
}

void CondVar::notify_all() noexcept {
  if (waiters_.load(std::memory_order_seq_cst) == 0 ||
      waiters_.exchange(0, std::memory_order_seq_cst) == 0) {
    return;
  }
  seq_.fetch_add(1, std::memory_order_seq_cst);
  detail::WakeWord(seq_, INT_MAX);
}

std::uint32_t Parker::Wait() noexcept {
  std::uint32_t s = 0;
  if (!state_.compare_exchange_strong(s, kParked, std::memory_order_acquire)) return s;
  while ((s = state_.load(std::memory_order_acquire)) == kParked)
    detail::WaitOnWord(state_, kParked, nullptr);
  return s;
}

void Parker::Post(std::uint32_t value) noexcept {
  if (state_.exchange(value, std::memory_order_acq_rel) == kParked) detail::WakeWord(state_, 1);
}

namespace detail {

// Called with the source's mutex held: RemoveWaiter takes it, so the waiter outlives the call.
void Waiter::Wake() {
  if (woken.exchange(1, std::memory_order_acq_rel) == 0) WakeWord(woken, 1);
}

bool Waiter::Wait(const TimePoint* deadline) {
  while (woken.load(std::memory_order_acquire) == 0) {
    if (!WaitOnWord(woken, 0, deadline) && woken.load(std::memory_order_acquire) == 0 && deadline &&
        std::chrono::steady_clock::now() >= *deadline)
      return false;
  }
  return true;
}

void WaitSource::AddWaiter(Waiter* w) {
  std::lock_guard lk(mu_);
  waiters_.push_back(w);
}

void WaitSource::RemoveWaiter(Waiter* w) {
  std::lock_guard lk(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitSource::WakeAllLocked() {
  for (Waiter* w : waiters_) w->Wake();
}

}  // namespace detail

Signal::Signal() : s_(std::make_shared<detail::SignalState>()) {}

bool Signal::Close() const {
  std::lock_guard lk(s_->mu_);
  if (s_->closed) return false;
  s_->closed = true;
  s_->cv_.notify_all();
  s_->WakeAllLocked();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lk(s_->mu_);
  return s_->closed;
}

void Signal::Wait() const {
  std::unique_lock lk(s_->mu_);
  s_->cv_.wait(lk, [&] { return s_->closed; });
}

bool Signal::WaitFor(Duration d) const {
  std::unique_lock lk(s_->mu_);
  return s_->cv_.wait_for(lk, d, [&] { return s_->closed; });
}

bool Signal::WaitUntil(TimePoint t) const {
  std::unique_lock lk(s_->mu_);
  return s_->cv_.wait_until(lk, t, [&] { return s_->closed; });
}

ChangeWaiter::~ChangeWaiter() {
  for (auto& [src, keep] : sources_) src->RemoveWaiter(&w_);
}

void ChangeWaiter::Watch(const Signal& s) {
  add(s.source(), std::make_shared<Signal>(s));
}

void ChangeWaiter::add(detail::WaitSource* src, std::shared_ptr<void> keep) {
  src->AddWaiter(&w_);
  sources_.emplace_back(src, std::move(keep));
}

struct Select::Case {
  int index;
  detail::WaitSource* src;
  std::mutex* mu;
  std::function<bool()> try_locked;
  std::function<void()> then;
};

Select::Select() = default;
Select::~Select() = default;

void Select::AddCase(detail::WaitSource* src, std::mutex* mu, std::function<bool()> try_locked,
                     std::function<void()> then) {
  int index = static_cast<int>(cases_.size()) + (timeout_index_ >= 0) + (default_index_ >= 0);
  cases_.push_back(Case{index, src, mu, std::move(try_locked), std::move(then)});
}

Select& Select::Wait(const Signal& s, std::function<void()> fn) {
  auto* state = s.source();
  keep_.push_back(std::make_shared<Signal>(s));
  AddCase(
      state, &state->mu_, [state] { return state->closed; }, std::move(fn));
  return *this;
}

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  return Wait(ctx.DoneSignal(), std::move(fn));
}

Select& Select::Timeout(Duration d, std::function<void()> fn) {
  timeout_index_ = static_cast<int>(cases_.size()) + (default_index_ >= 0);
  deadline_ = std::chrono::steady_clock::now() + d;
  on_timeout_ = std::move(fn);
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  default_index_ = static_cast<int>(cases_.size()) + (timeout_index_ >= 0);
  on_default_ = std::move(fn);
  return *this;
}

int Select::Run() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::vector<std::size_t> order(cases_.size());
  std::iota(order.begin(), order.end(), 0);

  auto try_all = [&]() -> int {
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      bool fired;
      {
        std::lock_guard lk(*cases_[i].mu);
        fired = cases_[i].try_locked();
      }
      if (fired) return static_cast<int>(i);
    }
    return -1;
  };
  auto fire = [&](int i) {
    if (cases_[i].then) cases_[i].then();
    return cases_[i].index;
  };

  for (;;) {
    if (int i = try_all(); i >= 0) return fire(i);
    if (default_index_ >= 0) {
      if (on_default_) on_default_();
      return default_index_;
    }
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      if (on_timeout_) on_timeout_();
      return timeout_index_;
    }
    detail::Waiter w;
    for (auto& c : cases_) c.src->AddWaiter(&w);
    int ready = try_all();
    if (ready < 0) (void)w.Wait(deadline_ ? &*deadline_ : nullptr);
    for (auto& c : cases_) c.src->RemoveWaiter(&w);
    if (ready >= 0) return fire(ready);
  }
}

}  // namespace qel
