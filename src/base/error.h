// Error values: a message and an optional wrapped cause, compared by identity like sentinels.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qel {

// ErrorDetail is the shared body of an error. Packages derive from it for errors that carry
// fields; As<T>() finds them in a chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
  // True for errors that mean "a time limit passed" (deadline exceeded, i/o timeout).
  virtual bool Timeout() const { return false; }
};

// A cheap, copyable handle; default-constructed means "no error". Checked, or dropped with (void):
// bare for a best-effort Close, Kill or deadline (the next read or write tells), else with a why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with this text and no cause.
  explicit Error(std::string message);
  // A new error with this text that wraps cause (cause stays reachable for Is/As).
  Error(std::string message, Error cause);
  explicit Error(std::shared_ptr<const ErrorDetail> detail, Error cause = {});

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text, as Go's err.Error() prints it ("" for no error).
  std::string Message() const;
  const Error& Cause() const;
  const ErrorDetail* Detail() const;
  bool Timeout() const;

  // Same identity: both are the same error value (copies of one Error compare equal).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A value or the error that kept it from being made; like Error, never dropped unseen.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result(const std::expected<T, Error>& r) : std::expected<T, Error>(r) {}
  Result(std::expected<T, Error>&& r) : std::expected<T, Error>(std::move(r)) {}
};

// Unexpected(err) makes an error Result: `return qel::Unexpected(err);`.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// Errorf formats a new error. Use Wrapf to wrap a cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap builds "prefix: cause" with cause reachable; a nil cause gives a nil error.
Error Wrap(Error cause, std::string_view prefix);

// Wrapf is Wrap with a formatted prefix.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// Is reports whether target is err or one of the errors err wraps.
bool Is(const Error& err, const Error& target);

// As finds the first error in the chain whose detail is a T.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; *e; e = &e->Cause()) {
    if (auto* d = dynamic_cast<const T*>(e->Detail())) return d;
  }
  return nullptr;
}

// IsTimeout reports whether any error in the chain is a time-out.
bool IsTimeout(const Error& err);

// A new error with this text that is a time-out for IsTimeout, wrapping cause (none by default).
Error TimeoutError(std::string message, Error cause = {});

// Standard errors the programs test for. They are never destroyed, so threads still running
// while the process exits can use them.
extern const Error& ErrEOF;               // "EOF": end of stream
extern const Error& ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error& ErrDeadlineExceeded;  // "i/o timeout": an I/O deadline passed
extern const Error& ErrClosed;            // "use of closed network connection"
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrContextDeadline;   // "context deadline exceeded"
extern const Error& ErrShortWrite;        // "short write"
extern const Error& ErrClosedPipe;        // "io: read/write on closed pipe"

}  // namespace qel

template <>
struct fmt::formatter<qel::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const qel::Error& e, Ctx& ctx) const {
    if (!e) return fmt::format_to(ctx.out(), "<nil>");
    return fmt::format_to(ctx.out(), "{}", e.Message());
  }
};
