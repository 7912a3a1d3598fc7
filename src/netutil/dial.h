// Connections to a server through the agent's proxy choice: TCP, an HTTP CONNECT or SOCKS5
// proxy, then TLS for https and wss. Used by the HTTP client and the websocket dialer.
#pragma once

#include <optional>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "netutil/proxy.h"
#include "netutil/tls.h"
#include "netutil/url.h"

namespace qel::netutil {

struct DialOptions {
  ProxyFunc proxy;  // null: always direct
  TLSConfig tls;
  Duration dial_timeout{};           // TCP connect limit (0: none beyond the deadline)
  Duration tls_handshake_timeout{};  // TLS limit (0: none beyond the deadline)
  // For plain http through an HTTP proxy: skip CONNECT, the caller sends absolute-form requests.
  bool http_proxy_forward = false;
};

struct DialedConn {
  ConnPtr conn;
  std::optional<URL> proxy;  // the proxy in use
  bool forward = false;      // requests go to the HTTP proxy in absolute form
};

// "host:port" of a URL with the scheme's default port (http/ws 80, https/wss 443).
std::string HostPortOf(const URL& u);

// Connects to target within ctx and deadline (kNoDeadline: none). On success the connection's
// deadline is still set to deadline; the caller clears it when done.
Result<DialedConn> DialTarget(const Context& ctx, const URL& target, const DialOptions& options,
                              TimePoint deadline);

// A Conn that returns prefix before reading from the wrapped connection (bytes a parser read
// past the end of a header).
ConnPtr WithPrefix(ConnPtr conn, std::string prefix);

}  // namespace qel::netutil
