// The control server's endpoint bundle (a primary URL and fallbacks), the trust test of an
// address, health probes and the choice of a working server URL.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "base/context.h"
#include "base/error.h"

namespace qel::endpoints {

inline constexpr std::string_view kDefaultHealthPath = "/ready";

struct Bundle {
  int Version = 0;
  std::string Primary;
  std::vector<std::string> Fallbacks;
  std::string HealthPath;

  // The cleaned primary when non-empty, then each cleaned non-empty fallback not yet listed.
  std::vector<std::string> Candidates() const;
  // HealthPath trimmed, "/ready" when empty, with a leading "/".
  std::string healthPath() const;
  bool operator==(const Bundle&) const = default;
};

// The first non-empty cleaned URL is the primary, the later ones fallbacks (duplicates kept).
Bundle FromList(const std::vector<std::string>& urls, std::string_view health_path);

// Whether an address may be used without explicit insecure mode: loopback hosts, or https/wss
// to a named (non-IP) host that is not a legacy server address.
bool TrustedDial(std::string_view raw);

// The bundle reduced to trusted addresses (an untrusted primary becomes empty; a legacy one the
// default server).
Bundle Trusted(const Bundle& b);

struct ProbeResult {
  bool ok = false;
  std::int64_t millis = 0;
  std::string error;
};
// GET base + path (and "/health" after "/ready"); a status 200..299 counts as working.
ProbeResult Probe(const Context& ctx, std::string_view base_url, std::string_view path,
                  bool insecure_tls);

struct Selection {
  std::string chosen;
  bool from_sticky = false;
};
// The sticky URL when it works, else the first working candidate; when none works the sticky
// URL, else the first candidate, else empty.
Selection SelectWorking(const Context& ctx, std::string_view sticky_preferred, bool probe_untrusted,
                        bool insecure, const Bundle& bundle);

// GET base + "/api/endpoints" (6 s), decoded with keys matched without regard to case.
Result<Bundle> FetchBundle(const Context& ctx, std::string_view base_url, bool insecure_tls);

}  // namespace qel::endpoints
