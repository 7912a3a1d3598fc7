// URLs as the standard URL grammar and the usual client rules read them: parse, print, resolve
// a reference against a base. Parse errors read `parse "URL": reason`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qel::netutil {

struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" URLs
  std::optional<Userinfo> user;
  std::string host;      // "host", "host:port" or "[v6]:port"
  std::string path;      // decoded
  std::string raw_path;  // the path as written, when that differs from the default escaping
  std::string raw_query;
  std::string fragment;
  bool force_query = false;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port ("" when none).
  std::string Port() const;
  // The path in escaped form.
  std::string EscapedPath() const;
  // Path and query for a request line ("/" when the path is empty).
  std::string RequestURI() const;
  std::string String() const;
  // String with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parses an absolute or relative URL.
Result<URL> ParseURL(std::string_view raw);

// ref resolved against base (RFC 3986 section 5.2).
URL ResolveReference(const URL& base, const URL& ref);

// Percent-escapes a path ("/a b" -> "/a%20b").
std::string EscapePath(std::string_view path);

// The decoded key/value pairs of a query text in their order ("a=1&b&a=2" gives a=1, b="",
// a=2; "+" is a blank). Empty parts are skipped; a bad escape or a ";" is an error.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query);

}  // namespace qel::netutil
