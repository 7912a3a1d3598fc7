// Proxy detection for connections to the control server (WinHTTP settings, then the proxy
// environment variables) and the constrained-network test (proxy or tunnelled default route).
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "netutil/url.h"

namespace qel::netutil {

// A proxy choice for one request: the proxy's URL, none (dial directly) or an error.
using ProxyFunc = std::function<Result<std::optional<URL>>(const URL& target)>;

// The agent's proxy for a request to target (http, https, ws or wss).
Result<std::optional<URL>> AgentProxy(const URL& target);

// The proxy named by a WinHTTP proxy list ("http=a:1;https=b:2", "host:port", "socks=h:p").
std::optional<URL> parseProxyList(std::string_view list);
// Scheme "", http and https become http; socks, socks5 and socks5h become socks5; none and
// URLs without a host give none.
std::optional<URL> normalizeProxy(std::optional<URL> proxy);

// True when the network path to the server is constrained (a proxy, or a default route over a
// tunnel adapter): sessions then stay on the websocket relay.
bool PathConstrained();
// (direct, relay) unchanged, or both false when the path is constrained.
std::pair<bool, bool> ConstrainUDP(bool direct, bool relay);

}  // namespace qel::netutil
