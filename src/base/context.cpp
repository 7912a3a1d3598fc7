#include "base/context.h"

#include <map>
#include <mutex>

namespace qel {

namespace detail {

struct ContextState {
  std::mutex mu;
  Signal done;
  std::stop_source stop;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  Clock* clock = nullptr;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Timer> timer;
  std::function<bool()> detach_from_parent;
};

}  // namespace detail

using detail::ContextState;

namespace {

void CancelState(const std::shared_ptr<ContextState>& s, Error err, Error cause) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Timer> timer;
  std::function<bool()> detach;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    s->err = err;
    s->cause = cause ? cause : err;
    callbacks.swap(s->callbacks);
    timer = std::move(s->timer);
    detach = std::move(s->detach_from_parent);
  }
  if (timer) timer->Stop();
  s->stop.request_stop();
  s->done.Close();
  for (auto& [id, fn] : callbacks) fn();
  if (detach) detach();
}

const Signal& NeverSignal() {
  static const Signal* never = new Signal();
  return *never;
}

}  // namespace

struct ContextAccess {
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.s_; }
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

Context::Context() = default;

bool Context::Done() const {
  return s_ && s_->done.IsClosed();
}

const Signal& Context::DoneSignal() const {
  return s_ ? s_->done : NeverSignal();
}

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

Clock& Context::GetClock() const {
  return s_ && s_->clock ? *s_->clock : RealClock();
}

bool Context::WaitFor(Duration d) const {
  if (!s_) {
    return false;
  }
  return s_->done.WaitFor(d);
}

void Context::Wait() const {
  DoneSignal().Wait();
}

std::stop_token Context::StopToken() const {
  if (!s_) return std::stop_token();
  return s_->stop.get_token();
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - GetClock().Now();
  return left < Duration::zero() ? Duration::zero() : Duration(left);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  const auto& s = ContextAccess::State(ctx);
  if (!s) return [] { return false; };
  std::uint64_t id;
  {
    std::lock_guard lk(s->mu);
    if (!s->err) {
      id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<ContextState> weak = s;
      return [weak, id] {
        auto st = weak.lock();
        if (!st) return false;
        std::lock_guard lk(st->mu);
        return st->callbacks.erase(id) > 0;
      };
    }
  }
  fn();
  return [] { return false; };
}

struct ScopedAfterFunc::Gate {
  std::mutex mu;
  bool live = true;
};

ScopedAfterFunc::ScopedAfterFunc(const Context& ctx, std::function<void()> fn)
    : gate_(std::make_shared<Gate>()) {
  stop_ = AfterFunc(ctx, [g = gate_, fn = std::move(fn)] {
    std::lock_guard lk(g->mu);
    if (g->live) fn();
  });
}

ScopedAfterFunc::~ScopedAfterFunc() {
  stop_();
  std::lock_guard lk(gate_->mu);  // a run that has begun ends first
  gate_->live = false;
}

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent, Clock* clock) {
  auto s = std::make_shared<ContextState>();
  const auto& p = ContextAccess::State(parent);
  s->clock = clock ? clock : (p ? p->clock : nullptr);
  if (p) s->deadline = p->deadline;
  return s;
}

// Links the child to its parent so the parent's end cancels it.
void Link(const Context& parent, const std::shared_ptr<ContextState>& s) {
  std::weak_ptr<ContextState> weak = s;
  const auto& p = ContextAccess::State(parent);
  if (!p) return;
  std::weak_ptr<ContextState> weak_parent = p;
  auto stop = AfterFunc(parent, [weak, weak_parent] {
    auto st = weak.lock();
    auto ps = weak_parent.lock();
    if (!st || !ps) return;
    Error err, cause;
    {
      std::lock_guard lk(ps->mu);
      err = ps->err;
      cause = ps->cause;
    }
    CancelState(st, err, cause);
  });
  std::lock_guard lk(s->mu);
  if (!s->err) s->detach_from_parent = std::move(stop);
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent, nullptr);
  Link(parent, s);
  std::weak_ptr<ContextState> weak = s;
  return {ContextAccess::Make(s), [weak](Error cause) {
            if (auto st = weak.lock()) CancelState(st, ErrCanceled, cause);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel({}); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock) {
  const auto& p = ContextAccess::State(parent);
  if (p && p->deadline && *p->deadline <= deadline) return WithCancel(parent);
  auto s = NewChild(parent, &clock);
  s->deadline = deadline;
  Link(parent, s);
  std::weak_ptr<ContextState> weak = s;
  auto left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    CancelState(s, ErrContextDeadline, {});
  } else {
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto st = weak.lock()) CancelState(st, ErrContextDeadline, {});
    });
    std::lock_guard lk(s->mu);
    if (!s->err) {
      s->timer = std::move(timer);
    } else {
      timer->Stop();
    }
  }
  return {ContextAccess::Make(s), [weak] {
            if (auto st = weak.lock()) CancelState(st, ErrCanceled, {});
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  return WithDeadline(parent, deadline, parent.GetClock());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeout(parent, timeout, parent.GetClock());
}

}  // namespace qel
