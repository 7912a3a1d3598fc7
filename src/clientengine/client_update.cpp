#include "clientengine/client_update.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "clientupdate/release.h"
#include "clientupdate/uiapply.h"
#include "clientupdate/uiupdate.h"
#include "desktop/config/client.h"
#include "netutil/http.h"
#include "netutil/policy.h"

namespace qel::clientengine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::pair<int, std::string> ClientUpdateRoute(Engine& e, const Context& ctx, std::string_view body,
                                              const fs::path& program) {
  std::string server;
  bool probe = false, apply = false;
  if (auto j = ParseJson(body); j && j->is_object()) {
    if (ReadField(*j, "server", server) || ReadField(*j, "probe", probe) ||
        ReadField(*j, "apply", apply)) {
      server.clear(), probe = false, apply = false;
    }
  }
  server = std::string(TrimSpaceASCII(server));
  if (server.empty()) server = std::string(TrimSpaceASCII(e.Login().server));
  if (server.empty()) {
    if (auto cfg = config::LoadClient()) server = std::string(TrimSpaceASCII(cfg->server));
  }
  auto reply = [](const clientupdate::Outcome& o) {
    nlohmann::ordered_json j{{"state", o.state}};
    if (!o.version.empty()) j["version"] = o.version;
    j["message"] = o.message;
    return std::pair{200, j.dump()};
  };
  std::error_code ec;
  if (program.empty() || !fs::is_regular_file(program, ec) ||
      clientupdate::readLocalVersion(program).empty() || server.empty()) {
    return reply({"current", "", ""});
  }
  netutil::Client client = netutil::HTTPClient(netutil::NeedsTLSSkipVerify(server), 600s);
  auto run = (!probe || apply) ? clientupdate::Check : clientupdate::Describe;
  auto out = run(ctx, client, server, "ui", "stable", program);
  if (!out) return reply({"current", "", out.error().Message()});
  // The UI ends itself on "staged"; the staged engine, started outside the runner's job,
  // installs once this engine has ended.
  if (apply && out->state == "staged") clientupdate::RestartUiClient(program);
  return reply(*out);
}

}  // namespace qel::clientengine
