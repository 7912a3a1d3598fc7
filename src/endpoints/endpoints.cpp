#include "endpoints/endpoints.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "netutil/policy.h"
#include "netutil/url.h"

namespace qel::endpoints {
namespace {

// A dotted IPv4 literal or an IPv6 literal (the host as URL::Hostname gives it).
bool isIPLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

netutil::Client probeClient(bool insecure_tls, Duration timeout) {
  return netutil::HTTPClient(insecure_tls, timeout);
}

}  // namespace

std::vector<std::string> Bundle::Candidates() const {
  std::vector<std::string> out;
  std::string p = netutil::CleanServerURL(Primary);
  if (!p.empty()) out.push_back(p);
  for (const auto& f : Fallbacks) {
    std::string c = netutil::CleanServerURL(f);
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
  return out;
}

std::string Bundle::healthPath() const {
  std::string p(TrimSpaceASCII(HealthPath));
  if (p.empty()) return std::string(kDefaultHealthPath);
  if (p[0] != '/') p.insert(p.begin(), '/');
  return p;
}

Bundle FromList(const std::vector<std::string>& urls, std::string_view health_path) {
  Bundle b;
  for (const auto& u : urls) {
    std::string c = netutil::CleanServerURL(u);
    if (c.empty()) continue;
    if (b.Primary.empty()) {
      b.Primary = c;
    } else {
      b.Fallbacks.push_back(c);
    }
  }
  b.HealthPath = health_path.empty() ? std::string(kDefaultHealthPath) : std::string(health_path);
  return b;
}

bool TrustedDial(std::string_view raw) {
  auto u = netutil::ParseURL(TrimSpaceASCII(raw));
  if (!u || u->Hostname().empty()) return false;
  std::string host = u->Hostname();
  if (netutil::IsLoopbackHost(host)) return true;
  std::string scheme = ToLowerASCII(u->scheme);
  if ((scheme == "https" || scheme == "wss") && !isIPLiteral(host)) {
    return !netutil::IsLegacyServer(raw);
  }
  return false;
}

Bundle Trusted(const Bundle& b) {
  Bundle out;
  out.Version = b.Version;
  out.HealthPath = b.HealthPath;
  std::string p = netutil::CleanServerURL(b.Primary);
  if (!p.empty() && netutil::IsLegacyServer(p)) p = netutil::DefaultServerURL();
  if (!p.empty() && !TrustedDial(p)) p.clear();
  out.Primary = p;
  for (const auto& f : b.Fallbacks) {
    std::string c = netutil::CleanServerURL(f);
    if (c.empty() || netutil::IsLegacyServer(c) || !TrustedDial(c) || c == out.Primary) continue;
    out.Fallbacks.push_back(c);
  }
  return out;
}

ProbeResult Probe(const Context& ctx, std::string_view base_url, std::string_view path,
                  bool insecure_tls) {
  std::string base = netutil::CleanServerURL(base_url);
  if (base.empty()) return {false, 0, "empty url"};
  std::vector<std::string> paths{path.empty() ? std::string(kDefaultHealthPath)
                                              : std::string(path)};
  if (paths[0] == kDefaultHealthPath) paths.push_back("/health");
  netutil::Client client = probeClient(insecure_tls, std::chrono::seconds(4));
  ProbeResult last;
  for (const auto& p : paths) {
    auto req = netutil::NewRequest("GET", base + p);
    if (!req) return {false, 0, req.error().Message()};
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(ctx, std::move(*req));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (!resp) {
      last = {false, ms, resp.error().Message()};
      continue;
    }
    resp->body->Close();
    if (resp->status_code >= 200 && resp->status_code <= 299) return {true, ms, ""};
    last = {false, ms, resp->status};
  }
  return last;
}

Selection SelectWorking(const Context& ctx, std::string_view sticky_preferred, bool probe_untrusted,
                        bool insecure, const Bundle& bundle) {
  std::string path = bundle.healthPath();
  std::vector<std::string> candidates = bundle.Candidates();
  auto working = [&](std::string_view raw) {
    std::string c = netutil::CleanServerURL(raw);
    if (c.empty()) return false;
    if (!TrustedDial(c) && !probe_untrusted) return false;
    return Probe(ctx, c, path, insecure).ok;
  };
  std::string sticky = netutil::CleanServerURL(sticky_preferred);
  if (!sticky.empty() && working(sticky)) return {sticky, true};
  for (const auto& c : candidates) {
    if (working(c)) return {c, false};
  }
  if (!sticky.empty()) return {sticky, true};
  if (!candidates.empty()) return {candidates.front(), false};
  return {};
}

Result<Bundle> FetchBundle(const Context& ctx, std::string_view base_url, bool insecure_tls) {
  netutil::Client client = probeClient(insecure_tls, std::chrono::seconds(6));
  auto resp = client.Get(ctx, netutil::CleanServerURL(base_url) + "/api/endpoints");
  if (!resp) return Unexpected(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    resp->body->Close();
    return Unexpected(Errorf("endpoints: {}", resp->status));
  }
  auto body = resp->ReadBody(1 << 20);
  if (!body) return Unexpected(body.error());
  auto j = ParseJson(*body);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("endpoints: bundle is not a JSON object"));
  Bundle b;
  for (Error err :
       {ReadField(*j, "version", b.Version), ReadField(*j, "primary", b.Primary),
        ReadField(*j, "fallbacks", b.Fallbacks), ReadField(*j, "health_path", b.HealthPath)}) {
    if (err) return Unexpected(err);
  }
  if (b.HealthPath.empty()) b.HealthPath = std::string(kDefaultHealthPath);
  return b;
}

}  // namespace qel::endpoints
