// Cancellation contexts: cancel with a cause, deadlines, parent/child links, callbacks on cancel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"

namespace qel {

namespace detail {
struct ContextState;
}

// Context is a cheap handle; copies share one state. A default Context is the background: never
// cancelled, no deadline. Cancelling a context cancels all its children.
class Context {
 public:
  Context();
  static Context Background() { return Context(); }

  // True once the context has ended.
  bool Done() const;
  // Closed when the context ends; usable in Select.
  const Signal& DoneSignal() const;
  // nil while live; ErrCanceled or ErrContextDeadline after.
  Error Err() const;
  // The cause given to the cancel call, else Err().
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;
  // The clock that runs this context's deadline.
  Clock& GetClock() const;

  // Blocks until the context ends (true) or d passes (false).
  bool WaitFor(Duration d) const;
  void Wait() const;
  // A stop_token that is requested when the context ends (for std::jthread-style code).
  std::stop_token StopToken() const;

  // Time left until the deadline, or nullopt without one (never negative).
  std::optional<Duration> Remaining() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
  friend struct ContextAccess;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock);

// Runs fn once when ctx ends (at once, on this thread, if it has already ended). fn runs on the
// thread that ends the context and must not block. The returned function unregisters fn; it
// returns false when fn has already run or been unregistered.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

// AfterFunc for the life of a scope: fn runs once when ctx ends while this object lives, and its
// end unregisters fn and waits for a run that has begun on another thread, so fn may use what the
// scope holds. fn must not end this object itself.
class ScopedAfterFunc {
 public:
  ScopedAfterFunc(const Context& ctx, std::function<void()> fn);
  ~ScopedAfterFunc();
  ScopedAfterFunc(const ScopedAfterFunc&) = delete;
  ScopedAfterFunc& operator=(const ScopedAfterFunc&) = delete;

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
  std::function<bool()> stop_;
};

}  // namespace qel
