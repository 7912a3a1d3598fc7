#include "netutil/proxy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/log.h"
#include "base/strings.h"
#include "netutil/hooks.h"
#include "netutil/policy.h"
#include "platform/env.h"
#include "platform/proxy.h"

namespace qel::netutil {

namespace {

// The placeholder request of lookups without one (any https URL of a public host).
constexpr std::string_view kPlaceholderURL = "https://example.com/";

std::string Env(std::string_view name) {
  return platform::Getenv(name).value_or("");
}

std::string EnvAny(std::string_view upper, std::string_view lower) {
  if (std::string v = Env(upper); !v.empty()) return v;
  return Env(lower);
}

// An IP literal as 16 bytes (IPv4 in its mapped form), or nullopt.
std::optional<std::array<std::uint8_t, 16>> ParseIP(const std::string& s) {
  std::array<std::uint8_t, 16> out{};
  if (auto v4 = ParseIPv4(s)) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], v4->data(), 4);
    return out;
  }
  if (auto v6 = ParseIPv6(s)) return *v6;
  return std::nullopt;
}

bool IsV4(const std::array<std::uint8_t, 16>& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

// host:port of a URL with the scheme's default port.
std::pair<std::string, std::string> CanonicalAddr(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) {
    if (u.scheme == "http" || u.scheme == "ws") port = "80";
    if (u.scheme == "https" || u.scheme == "wss") port = "443";
    if (u.scheme == "socks5") port = "1080";
  }
  return {ToLowerASCII(u.Hostname()), port};
}

// Go-style parse of a proxy variable: a value without scheme or host is read as http://value.
std::optional<URL> ParseEnvProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = ParseURL(value);
  if (!u || u->scheme.empty() || u->host.empty()) {
    if (auto v = ParseURL("http://" + value)) return *v;
  }
  if (!u) return std::nullopt;
  return *u;
}

// The proxy environment variables, read once per process.
struct EnvProxy {
  std::optional<URL> http, https;
  bool cgi = false;
  bool all = false;  // NO_PROXY=*
  struct CIDR {
    std::array<std::uint8_t, 16> ip;
    int bits;
  };
  struct IPMatch {
    std::array<std::uint8_t, 16> ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // with a leading dot
    std::string port;
    bool match_host;
  };
  std::vector<CIDR> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  void ParseNoProxy(const std::string& list) {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string p =
          ToLowerASCII(TrimSpaceASCII(std::string_view(list).substr(start, comma - start)));
      start = comma + 1;
      if (p.empty()) continue;
      if (p == "*") {
        all = true;
        return;
      }
      if (auto slash = p.find('/'); slash != std::string::npos) {
        auto ip = ParseIP(p.substr(0, slash));
        int bits = -1;
        try {
          std::size_t used = 0;
          bits = std::stoi(p.substr(slash + 1), &used);
          if (used != p.size() - slash - 1) bits = -1;
        } catch (...) {
        }
        if (ip && bits >= 0) {
          int max = IsV4(*ip) && p.find(':') == std::string::npos ? 32 : 128;
          if (bits <= max) {
            cidrs.push_back({*ip, max == 32 ? bits + 96 : bits});
            continue;
          }
        }
      }
      std::string host = p, port;
      if (auto hp = SplitHostPortLoose(p)) {
        host = hp->first;
        port = hp->second;
        if (host.empty()) continue;
      }
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      if (auto ip = ParseIP(host)) {
        ips.push_back({*ip, port});
        continue;
      }
      if (host.empty()) continue;
      if (host.rfind("*.", 0) == 0) host = host.substr(1);
      bool match_host = false;
      if (host[0] != '.') {
        match_host = true;
        host = "." + host;
      }
      domains.push_back({host, port, match_host});
    }
  }

  // host:port split as the standard library does it for NO_PROXY entries.
  static std::optional<std::pair<std::string, std::string>> SplitHostPortLoose(
      const std::string& s) {
    if (!s.empty() && s[0] == '[') {
      auto end = s.find(']');
      if (end == std::string::npos || end + 1 >= s.size() || s[end + 1] != ':') {
        return std::nullopt;
      }
      return std::pair{s.substr(1, end - 1), s.substr(end + 2)};
    }
    auto colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return std::nullopt;
    return std::pair{s.substr(0, colon), s.substr(colon + 1)};
  }

  bool UseProxy(const std::string& host, const std::string& port) const {
    if (host == "localhost") return false;
    auto ip = ParseIP(host);
    if (ip && IsLoopbackHost(host)) return false;
    if (all) return false;
    if (ip) {
      for (const auto& c : cidrs) {
        int full = c.bits / 8, rest = c.bits % 8;
        bool match = std::memcmp(ip->data(), c.ip.data(), full) == 0;
        if (match && rest) {
          std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
          match = ((*ip)[full] & mask) == (c.ip[full] & mask);
        }
        if (match) return false;
      }
      for (const auto& m : ips) {
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
      }
    }
    for (const auto& d : domains) {
      bool suffix = host.size() >= d.host.size() &&
                    host.compare(host.size() - d.host.size(), d.host.size(), d.host) == 0;
      if (suffix || (d.match_host && host == d.host.substr(1))) {
        if (d.port.empty() || d.port == port) return false;
      }
    }
    return true;
  }

  Result<std::optional<URL>> ProxyFor(const URL& target) const {
    std::optional<URL> proxy;
    if (target.scheme == "https" || target.scheme == "wss") {
      proxy = https;
    } else if (target.scheme == "http" || target.scheme == "ws") {
      proxy = http;
      if (proxy && cgi) {
        return Unexpected(Error("refusing to use HTTP_PROXY value in CGI environment"));
      }
    }
    if (!proxy) return std::optional<URL>();
    auto [host, port] = CanonicalAddr(target);
    if (!UseProxy(host, port)) return std::optional<URL>();
    return proxy;
  }
};

std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}

hooks::LookupProxyFn& LookupHook() {
  static hooks::LookupProxyFn fn = hooks::DefaultLookupProxy;
  return fn;
}

hooks::PlatformProxyFn& PlatformHook() {
  static hooks::PlatformProxyFn fn = hooks::WinHTTPProxy;
  return fn;
}

hooks::PathConstrainedFn& ConstrainedHook() {
  static hooks::PathConstrainedFn fn = hooks::DefaultPathConstrained;
  return fn;
}

template <class Fn>
Fn Swap(Fn& slot, Fn fn) {
  std::lock_guard lk(HooksMu());
  std::swap(slot, fn);
  return fn;
}

template <class Fn>
Fn Load(const Fn& slot) {
  std::lock_guard lk(HooksMu());
  return slot;
}

std::mutex env_mu;
std::optional<EnvProxy> env_proxy;

const EnvProxy& EnvProxyOnce() {
  std::lock_guard lk(env_mu);
  if (!env_proxy) {
    EnvProxy e;
    e.http = ParseEnvProxy(EnvAny("HTTP_PROXY", "http_proxy"));
    e.https = ParseEnvProxy(EnvAny("HTTPS_PROXY", "https_proxy"));
    e.cgi = !Env("REQUEST_METHOD").empty();
    e.ParseNoProxy(EnvAny("NO_PROXY", "no_proxy"));
    env_proxy = std::move(e);
  }
  return *env_proxy;
}

std::once_flag pac_log_once;

// Builds the proxy URL of one entry of a WinHTTP list.
std::optional<URL> ProxyURL(const std::string& scheme, const std::string& address) {
  if (address.empty()) return std::nullopt;
  if (address.find("://") != std::string::npos) {
    auto u = ParseURL(address);
    if (!u) return std::nullopt;
    return normalizeProxy(*u);
  }
  std::string prefix =
      (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") ? "socks5://" : "http://";
  auto u = ParseURL(prefix + address);
  if (!u || u->host.empty()) return std::nullopt;
  return *u;
}

}  // namespace

std::optional<URL> normalizeProxy(std::optional<URL> proxy) {
  if (!proxy || proxy->host.empty()) return std::nullopt;
  URL out = *proxy;
  std::string s = ToLowerASCII(out.scheme);
  if (s.empty() || s == "http" || s == "https") {
    out.scheme = "http";
  } else if (s == "socks" || s == "socks5" || s == "socks5h") {
    out.scheme = "socks5";
  }
  return out;
}

std::optional<URL> parseProxyList(std::string_view list) {
  std::string all = std::string(TrimSpaceASCII(list));
  if (all.empty()) return std::nullopt;
  std::optional<URL> https, http, socks, plain;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t semi = all.find(';', start);
    if (semi == std::string::npos) semi = all.size();
    std::string entry =
        std::string(TrimSpaceASCII(std::string_view(all).substr(start, semi - start)));
    start = semi + 1;
    if (entry.empty()) continue;
    std::string scheme, address = entry;
    if (auto eq = entry.find('='); eq != std::string::npos) {
      std::string before = entry.substr(0, eq);
      if (before.find("://") == std::string::npos) {
        scheme = ToLowerASCII(TrimSpaceASCII(before));
        address = std::string(TrimSpaceASCII(std::string_view(entry).substr(eq + 1)));
      }
    }
    auto u = ProxyURL(scheme, address);
    if (!u) continue;
    if (scheme == "https") {
      https = u;
    } else if (scheme == "http") {
      http = u;
    } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
      socks = u;
    } else if (!plain) {
      plain = u;
    }
  }
  if (https) return https;
  if (http) return http;
  if (socks) return socks;
  return plain;
}

Result<std::optional<URL>> AgentProxy(const URL& target) {
  return Load(LookupHook())(&target);
}

bool PathConstrained() {
  return Load(ConstrainedHook())();
}

std::pair<bool, bool> ConstrainUDP(bool direct, bool relay) {
  if (PathConstrained()) return {false, false};
  return {direct, relay};
}

namespace hooks {

LookupProxyFn SetLookupProxy(LookupProxyFn fn) {
  return Swap(LookupHook(), std::move(fn));
}
PlatformProxyFn SetPlatformProxy(PlatformProxyFn fn) {
  return Swap(PlatformHook(), std::move(fn));
}
PathConstrainedFn SetPathConstrained(PathConstrainedFn fn) {
  return Swap(ConstrainedHook(), std::move(fn));
}

void ResetEnvProxy() {
  std::lock_guard lk(env_mu);
  env_proxy.reset();
}

Result<std::optional<URL>> DefaultLookupProxy(const URL* target) {
  URL placeholder;
  if (!target) {
    placeholder = *ParseURL(kPlaceholderURL);
    target = &placeholder;
  }
  if (IsLoopbackHost(target->Hostname())) return std::optional<URL>();
  PlatformProxy platform = Load(PlatformHook())();
  if (platform.proxy) return platform.proxy;
  if (platform.pac_only) {
    std::call_once(pac_log_once, [] {
      DefaultLogger().Info("proxy autoconfig has no explicit address; dialing directly");
    });
  }
  auto env = EnvProxyOnce().ProxyFor(*target);
  if (!env) return env;
  if (*env) return normalizeProxy(**env);
  for (const char* name : {"ALL_PROXY", "all_proxy"}) {
    std::string v = std::string(TrimSpaceASCII(Env(name)));
    if (v.empty()) continue;
    auto u = ParseURL(v);
    if (!u) return Unexpected(u.error());
    return normalizeProxy(*u);
  }
  return std::optional<URL>();
}

PlatformProxy WinHTTPProxy() {
  PlatformProxy out;
  if (auto ie = platform::IEProxyConfigForCurrentUser()) {
    if (auto u = parseProxyList(ie->proxy)) {
      out.proxy = u;
      return out;
    }
    out.pac_only = !ie->auto_config_url.empty();
  }
  if (auto def = platform::DefaultProxyConfiguration()) {
    if (def->access_type == platform::kProxyAccessNamedProxy) {
      if (auto u = parseProxyList(def->proxy)) out.proxy = u;
    }
  }
  return out;
}

bool DetectConstrained(const LookupProxyFn& lookup, const BestRouteFn& route,
                       const AdaptersFn& adapters) {
  if (auto proxy = lookup(nullptr); proxy && *proxy) return true;
  auto best = route();
  if (!best || best->if_index == 0) return false;
  auto list = adapters();
  if (!list) return false;
  static constexpr std::string_view kMarkers[] = {"wintun", "wireguard", "amnezia", "tun", "tap"};
  for (const auto& a : *list) {
    if (a.if_index != best->if_index && a.ipv6_if_index != best->if_index) continue;
    std::string text = ToLowerASCII(a.friendly_name + " " + a.description);
    for (auto m : kMarkers) {
      if (text.find(m) != std::string::npos) return true;
    }
  }
  return false;
}

bool DefaultPathConstrained() {
  return DetectConstrained(
      Load(LookupHook()), [] { return platform::BestRoute(0, 0); },
      [] { return platform::Adapters(); });
}

}  // namespace hooks

}  // namespace qel::netutil
