// Server address policy: which control-server URLs are acceptable and when plain HTTP may be
// used, the built-in default and legacy servers, and the error kinds that mean "no HTTP answer".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::netutil {

// True when QEL_ALLOW_INSECURE, trimmed and lower-cased, is "1", "true" or "yes".
bool AllowInsecureFromEnv();

// True for an empty host, "localhost" and loopback IP literals (127.0.0.0/8, ::1); the host is
// trimmed and lower-cased first.
bool IsLoopbackHost(std::string_view host);

// nil when raw is an acceptable control-server URL: https, or http to a loopback host or with
// allow_insecure; else the error that says why.
Error ValidateServerURL(std::string_view raw, bool allow_insecure);

// True when raw parses, has a host, scheme http (any case) and a host that is not loopback.
bool SuggestAllowInsecure(std::string_view raw);
// The same test: a caller may accept such a URL on the grounds of the URL itself.
bool NeedsTLSSkipVerify(std::string_view raw);

// raw without surrounding white space and trailing slashes.
std::string CleanServerURL(std::string_view raw);
// Equal after CleanServerURL of both.
bool sameServer(std::string_view a, std::string_view b);

// The built-in default control server URL (a build setting).
std::string DefaultServerURL();
// The three legacy server addresses (build settings): http, https, http with port 8080.
std::vector<std::string> LegacyServerURLs();
// True when the cleaned URL is one of the legacy addresses.
bool IsLegacyServer(std::string_view raw);
// Exactly one URL: the cleaned explicit URL, or the default when it is empty, a legacy address
// or the default itself.
std::vector<std::string> ServerCandidates(std::string_view explicit_url);

// True when err is or wraps a failure that got no HTTP answer (a URL error of the HTTP client,
// a network error of a dial, or a time-out); false for nil.
bool IsTransportError(const Error& err);

// The error of an HTTP request that failed before an answer: `Get "https://host/": cause`.
class URLError final : public ErrorDetail {
 public:
  URLError(std::string op, std::string url, const Error& cause);
  std::string Message() const override;
  bool Timeout() const override { return timeout_; }
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }

 private:
  std::string op_, url_, text_;
  bool timeout_;
};
Error MakeURLError(std::string op, std::string url, Error cause);

// Marks a network failure (dial, proxy, TLS, lost connection); the text is the cause's.
class NetError final : public ErrorDetail {
 public:
  explicit NetError(const Error& cause) : text_(cause.Message()), timeout_(IsTimeout(cause)) {}
  std::string Message() const override { return text_; }
  bool Timeout() const override { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};
// cause marked as a network error (nil stays nil; an already marked error is returned as is).
Error MakeNetError(Error cause);

}  // namespace qel::netutil
