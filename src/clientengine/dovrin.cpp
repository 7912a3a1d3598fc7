#include "clientengine/dovrin.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qel::clientengine {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSignInFirst = "сначала войдите";

std::pair<int, std::string> reply(int status, const ojson& j) {
  return {status, DumpJson(j)};
}

}  // namespace

std::pair<int, std::string> DovrinSeatRoute(Engine& e, const Context& ctx) {
  if (!e.SnapshotClient()) return reply(401, ojson{{"error", kSignInFirst}});
  const auto& h = e.dovrin_hooks;
  dovrinpkg::Seat s = h.seat_source ? h.seat_source(ctx) : dovrinpkg::LocalDovrinSeat(ctx);
  ojson j{{"installed", s.installed}, {"enabled", s.enabled}};
  if (!s.state.empty()) j["state"] = s.state;
  if (!s.organization.empty()) j["organization"] = s.organization;
  return reply(200, j);
}

std::pair<int, std::string> DovrinSetupState(Engine& e, const Context& ctx) {
  if (!e.SnapshotClient()) return reply(401, ojson{{"error", kSignInFirst}});
  const auto& h = e.dovrin_hooks;
  dovrinpkg::Local local = h.local ? h.local() : dovrinpkg::InstalledDovrin();
  auto release = h.published ? h.published(ctx) : dovrinpkg::FetchDovrinRelease(ctx);
  bool published = release && release->Published();
  if (published && !release->engine_sha256.empty() && local.Installed && !h.local) {
    if (auto engine = dovrinpkg::localEnginePath()) {
      local.EngineSHA256 = dovrinpkg::fileSHA256(*engine);
    }
  }
  dovrinpkg::Release none;
  const dovrinpkg::Release& r = published ? *release : none;
  return reply(200, ojson{{"installed", local.Installed},
                          {"version", local.Version},
                          {"published_version", r.version},
                          {"action", dovrinpkg::Action(local, r, published)}});
}

std::pair<int, std::string> DovrinSetupLaunch(Engine& e, const Context& ctx) {
  if (!e.SnapshotClient()) return reply(401, ojson{{"error", kSignInFirst}});
  const auto& h = e.dovrin_hooks;
  Error err = h.launcher ? h.launcher(ctx) : dovrinpkg::LaunchDovrinSetup(ctx);
  if (err) return reply(502, ojson{{"error", err.Message()}});
  return reply(200, ojson{{"ok", true}});
}

}  // namespace qel::clientengine
