#include "netutil/policy.h"

#include "base/ip.h"
#include "base/net.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "platform/env.h"

#ifndef QEL_DEFAULT_SERVER_URL
#define QEL_DEFAULT_SERVER_URL "https://control.example.invalid"
#endif
#ifndef QEL_LEGACY_SERVER_HTTP
#define QEL_LEGACY_SERVER_HTTP "http://192.0.2.10"
#endif
#ifndef QEL_LEGACY_SERVER_HTTPS
#define QEL_LEGACY_SERVER_HTTPS "https://192.0.2.10"
#endif
#ifndef QEL_LEGACY_SERVER_HTTP_8080
#define QEL_LEGACY_SERVER_HTTP_8080 "http://192.0.2.10:8080"
#endif

namespace qel::netutil {

namespace {

// The URL's scheme as written (before the parser lower-cased it).
std::string_view WrittenScheme(std::string_view raw, std::size_t len) {
  return raw.substr(0, std::min(len, raw.size()));
}

bool PlainHTTPToRemote(std::string_view raw) {
  auto u = ParseURL(TrimSpaceASCII(raw));
  if (!u || u->host.empty()) return false;
  return u->scheme == "http" && !IsLoopbackHost(u->Hostname());
}

}  // namespace

bool AllowInsecureFromEnv() {
  std::string v = ToLowerASCII(TrimSpaceASCII(platform::Getenv("QEL_ALLOW_INSECURE").value_or("")));
  return v == "1" || v == "true" || v == "yes";
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLowerASCII(TrimSpaceASCII(host));
  if (h.empty() || h == "localhost") return true;
  if (auto v4 = ParseIPv4(h)) return (*v4)[0] == 127;
  if (auto v6 = ParseIPv6(h)) {
    if (*v6 == IPv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) return true;
    auto mapped = MappedIPv4(*v6);
    return mapped && (*mapped)[0] == 127;
  }
  return false;
}

Error ValidateServerURL(std::string_view raw, bool allow_insecure) {
  std::string_view trimmed = TrimSpaceASCII(raw);
  if (trimmed.empty()) return Error("server URL is required");
  auto u = ParseURL(trimmed);
  if (!u) return Wrap(u.error(), "invalid server URL");
  if (u->scheme != "http" && u->scheme != "https") {
    return Error("unsupported server URL scheme " +
                 Quote(WrittenScheme(trimmed, u->scheme.size())));
  }
  if (u->host.empty()) return Error("server URL host is required");
  if (u->scheme == "https") return {};
  if (IsLoopbackHost(u->Hostname()) || allow_insecure) return {};
  return Errorf(
      "refusing insecure server URL {}; use https:// or set QEL_ALLOW_INSECURE=true / "
      "-allow-insecure",
      trimmed);
}

bool SuggestAllowInsecure(std::string_view raw) {
  return PlainHTTPToRemote(raw);
}
bool NeedsTLSSkipVerify(std::string_view raw) {
  return PlainHTTPToRemote(raw);
}

std::string CleanServerURL(std::string_view raw) {
  std::string_view s = TrimSpaceASCII(raw);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool sameServer(std::string_view a, std::string_view b) {
  return CleanServerURL(a) == CleanServerURL(b);
}

std::string DefaultServerURL() {
  return QEL_DEFAULT_SERVER_URL;
}

std::vector<std::string> LegacyServerURLs() {
  return {QEL_LEGACY_SERVER_HTTP, QEL_LEGACY_SERVER_HTTPS, QEL_LEGACY_SERVER_HTTP_8080};
}

bool IsLegacyServer(std::string_view raw) {
  std::string clean = CleanServerURL(raw);
  for (const auto& legacy : LegacyServerURLs()) {
    if (clean == CleanServerURL(legacy)) return true;
  }
  return false;
}

std::vector<std::string> ServerCandidates(std::string_view explicit_url) {
  std::string clean = CleanServerURL(explicit_url);
  if (clean.empty() || IsLegacyServer(clean) || sameServer(clean, DefaultServerURL())) {
    return {DefaultServerURL()};
  }
  return {clean};
}

URLError::URLError(std::string op, std::string url, const Error& cause)
    : op_(std::move(op)), url_(std::move(url)), timeout_(IsTimeout(cause)) {
  text_ = op_ + " " + Quote(url_) + ": " + cause.Message();
}

std::string URLError::Message() const {
  return text_;
}

Error MakeURLError(std::string op, std::string url, Error cause) {
  if (!cause) return cause;
  auto detail = std::make_shared<URLError>(std::move(op), std::move(url), cause);
  return Error(std::move(detail), std::move(cause));
}

Error MakeNetError(Error cause) {
  if (!cause || As<NetError>(cause) || As<URLError>(cause)) return cause;
  auto detail = std::make_shared<NetError>(cause);
  return Error(std::move(detail), std::move(cause));
}

bool IsTransportError(const Error& err) {
  if (!err) return false;
  return As<URLError>(err) != nullptr || As<NetError>(err) != nullptr ||
         As<OpError>(err) != nullptr || IsTimeout(err) || Is(err, ErrClosed);
}

}  // namespace qel::netutil
