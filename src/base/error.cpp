#include "base/error.h"

namespace qel {

namespace {

class TextDetail final : public ErrorDetail {
 public:
  explicit TextDetail(std::string m, bool timeout = false) : m_(std::move(m)), timeout_(timeout) {}
  std::string Message() const override { return m_; }
  bool Timeout() const override { return timeout_; }

 private:
  std::string m_;
  bool timeout_;
};

}  // namespace

struct Error::Impl {
  std::shared_ptr<const ErrorDetail> detail;
  Error cause;
};

Error::Error(std::string message)
    : impl_(std::make_shared<Impl>(Impl{std::make_shared<TextDetail>(std::move(message)), {}})) {}

Error::Error(std::string message, Error cause)
    : impl_(std::make_shared<Impl>(
          Impl{std::make_shared<TextDetail>(std::move(message)), std::move(cause)})) {}

Error::Error(std::shared_ptr<const ErrorDetail> detail, Error cause)
    : impl_(std::make_shared<Impl>(Impl{std::move(detail), std::move(cause)})) {}

std::string Error::Message() const {
  return impl_ ? impl_->detail->Message() : std::string();
}

const Error& Error::Cause() const {
  static const Error none;
  return impl_ ? impl_->cause : none;
}

const ErrorDetail* Error::Detail() const {
  return impl_ ? impl_->detail.get() : nullptr;
}

bool Error::Timeout() const {
  return impl_ && impl_->detail->Timeout();
}

Error Wrap(Error cause, std::string_view prefix) {
  if (!cause) return cause;
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return Error(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (const Error* e = &err; *e; e = &e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

Error TimeoutError(std::string message, Error cause) {
  return Error(std::make_shared<TextDetail>(std::move(message), true), std::move(cause));
}

bool IsTimeout(const Error& err) {
  for (const Error* e = &err; *e; e = &e->Cause()) {
    if (e->Timeout()) return true;
  }
  return false;
}

const Error& ErrEOF = *new Error("EOF");
const Error& ErrUnexpectedEOF = *new Error("unexpected EOF");
const Error& ErrDeadlineExceeded = *new Error(std::make_shared<TextDetail>("i/o timeout", true));
const Error& ErrClosed = *new Error("use of closed network connection");
const Error& ErrCanceled = *new Error("context canceled");
const Error& ErrContextDeadline =
    *new Error(std::make_shared<TextDetail>("context deadline exceeded", true));
const Error& ErrShortWrite = *new Error("short write");
const Error& ErrClosedPipe = *new Error("io: read/write on closed pipe");

}  // namespace qel
