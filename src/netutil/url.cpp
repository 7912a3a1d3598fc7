#include "netutil/url.h"

#include "base/encoding.h"
#include "base/strings.h"

namespace qel::netutil {

namespace {

enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The sub-delimiters of a URL: "!$&'()*+,;=".
bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost &&
      (IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"')) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        case Mode::kHost:
          return true;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Unexpected(Error("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Unexpected(Error("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Unexpected(Error("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    }
    if (c == '+' && mode == Mode::kQueryComponent) c = ' ';
    out += c;
    ++i;
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  return PercentEscape(s, [mode](unsigned char c) { return !ShouldEscape(c, mode); });
}

bool ValidEncoded(std::string_view s) {
  for (unsigned char c : s) {
    if (IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '@' || c == '%') continue;
    if (ShouldEscape(c, Mode::kPath)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Unexpected(Error("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(Error("invalid port " + Quote(colon_port) + " after host"));
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(Error("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || IsSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  Userinfo ui;
  auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  ui.username = *name;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    ui.password = *pass;
    ui.has_password = true;
  }
  u.user = ui;
  return {};
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = *path;
  u.raw_path = Escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

// The scheme of raw and the rest; no scheme when raw does not start with one.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Error Parse(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  auto sr = GetScheme(raw);
  if (!sr) return sr.error();
  auto [scheme, rest] = *sr;
  u.scheme = ToLowerASCII(scheme);
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = ParseAuthority(authority, u)) return e;
  }
  return SetPath(u, rest);
}

std::string RemoveDotSegments(std::string_view full) {
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  return RemoveDotSegments(full);
}

std::string UserinfoString(const Userinfo& u) {
  std::string s = Escape(u.username, Mode::kUserPassword);
  if (u.has_password) s += ":" + Escape(u.password, Mode::kUserPassword);
  return s;
}

std::string Format(const URL& u, bool redact) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (!u.opaque.empty()) {
    s += u.opaque;
  } else {
    std::string path = u.EscapedPath();
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!u.host.empty() || !path.empty() || u.user) s += "//";
      if (u.user) {
        if (redact && u.user->has_password) {
          s += Escape(u.user->username, Mode::kUserPassword) + ":xxxxx";
        } else {
          s += UserinfoString(*u.user);
        }
        s += "@";
      }
      s += Escape(u.host, Mode::kHost);
    }
    if (!path.empty() && path[0] != '/' && !u.host.empty()) s += "/";
    // Without scheme and host, a path that starts with "//" would read back as a host and one
    // whose first segment holds a colon as a scheme: "/." and "./" keep them paths.
    if (u.scheme.empty() && u.host.empty() && !u.user) {
      if (path.starts_with("//")) {
        s += "/.";
      } else if (std::string_view(path).substr(0, path.find('/')).find(':') !=
                 std::string_view::npos) {
        s += "./";
      }
    }
    s += path;
  }
  if (u.force_query || !u.raw_query.empty()) s += "?" + u.raw_query;
  if (!u.fragment.empty()) s += "#" + Escape(u.fragment, Mode::kFragment);
  return s;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String() const {
  return Format(*this, false);
}
std::string URL::Redacted() const {
  return Format(*this, true);
}

std::string EscapePath(std::string_view path) {
  return Escape(path, Mode::kPath);
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view u = raw, frag;
  bool has_frag = false;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    u = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  URL out;
  if (Error e = Parse(u, out)) {
    return Unexpected(Wrap(e, "parse " + Quote(u)));
  }
  if (has_frag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return Unexpected(Wrap(f.error(), "parse " + Quote(raw)));
    out.fragment = *f;
  }
  return out;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An escaped path always unescapes.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    if (ref.fragment.empty()) url.fragment = base.fragment;
  }
  url.host = base.host;
  url.user = base.user;
  (void)SetPath(url, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      return Unexpected(Error("invalid semicolon separator in query"));
    }
    std::size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), Mode::kQueryComponent);
    if (!key) return Unexpected(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(part.substr(eq + 1), Mode::kQueryComponent);
      if (!v) return Unexpected(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

}  // namespace qel::netutil
