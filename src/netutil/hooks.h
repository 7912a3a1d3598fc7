// The replaceable lookups behind proxy detection and the constrained-network test, so tests and
// platforms can stand in their own. Every setter returns the previous function.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "netutil/proxy.h"
#include "platform/routes.h"

namespace qel::netutil::hooks {

// What the platform's proxy settings say: a proxy, and whether only an autoconfig (PAC)
// address is set.
struct PlatformProxy {
  std::optional<URL> proxy;
  bool pac_only = false;
};

// lookupProxy: the whole detection for one request (target may be null: a placeholder).
using LookupProxyFn = std::function<Result<std::optional<URL>>(const URL* target)>;
// platformProxy: the platform's settings.
using PlatformProxyFn = std::function<PlatformProxy()>;
// pathConstrained.
using PathConstrainedFn = std::function<bool()>;

LookupProxyFn SetLookupProxy(LookupProxyFn fn);
PlatformProxyFn SetPlatformProxy(PlatformProxyFn fn);
PathConstrainedFn SetPathConstrained(PathConstrainedFn fn);

// The defaults.
Result<std::optional<URL>> DefaultLookupProxy(const URL* target);
// The WinHTTP lookup over the platform's records.
PlatformProxy WinHTTPProxy();
bool DefaultPathConstrained();

// The constrained-network test over the given sources.
using BestRouteFn = std::function<Result<platform::Route>()>;
using AdaptersFn = std::function<Result<std::vector<platform::Adapter>>()>;
bool DetectConstrained(const LookupProxyFn& lookup, const BestRouteFn& route,
                       const AdaptersFn& adapters);

// Forgets the proxy environment variables read so far (they are read once per process).
void ResetEnvProxy();

}  // namespace qel::netutil::hooks
