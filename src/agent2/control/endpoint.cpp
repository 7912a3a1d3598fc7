#include "agent2/control/endpoint.h"

#include "agent2/tasks/util.h"
#include "desktop/config/agent.h"
#include "endpoints/endpoints.h"
#include "netutil/policy.h"
#include "netutil/url.h"

namespace qel::agent2 {

std::string canonicalServer(std::string_view raw) {
  std::string s = netutil::CleanServerURL(raw);
  if (s.empty()) return s;
  if (netutil::IsLegacyServer(s)) return netutil::DefaultServerURL();
  return s;
}

AgentEndpoint resolveAgentEndpoint(const Context& ctx, const Logger& log,
                                   const std::string& server_in, bool insecure,
                                   TimePoint& sticky_reset, const Clock& clock) {
  std::string server = canonicalServer(server_in);
  std::vector<std::string> servers;
  std::string sticky;
  if (auto cfg = config::LoadAgent()) {
    if (!cfg->server.empty()) servers.push_back(canonicalServer(cfg->server));
    for (const auto& s : cfg->servers) servers.push_back(canonicalServer(s));
    sticky = canonicalServer(cfg->active_url);
  }
  if (!server.empty()) servers.insert(servers.begin(), server);
  endpoints::Bundle bundle = endpoints::FromList(servers, "/ready");

  std::string seed = sticky;
  if (seed.empty()) {
    auto c = bundle.Candidates();
    seed = c.empty() ? server : c.front();
  }
  bool probe_untrusted = insecure || netutil::NeedsTLSSkipVerify(seed);
  if (!seed.empty()) {
    auto fetched = endpoints::FetchBundle(ctx, seed, insecure);
    if (fetched && !fetched->Candidates().empty()) bundle = endpoints::Trusted(*fetched);
  }
  TimePoint now = clock.Now();
  if (now - sticky_reset >= std::chrono::seconds(900)) {
    sticky_reset = now;
    sticky.clear();
  }
  std::string chosen =
      endpoints::SelectWorking(ctx, sticky, probe_untrusted, insecure, bundle).chosen;
  if (chosen.empty()) chosen = server;
  chosen = trimTrailingSlashes(chosen);

  std::vector<std::string> candidates = bundle.Candidates();
  if (auto cfg = config::LoadAgent()) {
    cfg->active_url = chosen;
    cfg->servers = candidates;
    if (cfg->server.empty()) cfg->server = bundle.Primary.empty() ? chosen : bundle.Primary;
    (void)config::SaveAgent(*cfg);
  }

  // A chosen URL that does not parse is used as it is; the dial then reports it.
  std::string http_base = chosen;
  if (auto u = netutil::ParseURL(chosen)) http_base = trimTrailingSlashes(u->String());
  std::string ws_base = http_base;
  if (auto p = ws_base.find("http://"); p != std::string::npos) {
    ws_base.replace(p, 7, "ws://");
  }
  if (auto p = ws_base.find("https://"); p != std::string::npos) {
    ws_base.replace(p, 8, "wss://");
  }
  log.Info("endpoint selected", {{"server", http_base},
                                 {"primary", bundle.Primary},
                                 {"candidates", static_cast<std::int64_t>(candidates.size())}});
  return {http_base, ws_base, insecure};
}

}  // namespace qel::agent2
