// The update routes and their admin calls: a signed release published through the admin API is
// served on its channel's routes, the policy follows the device, uploads are listed.
#include "controlserver/updates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controlserver/client_testutil.h"
#include "controlserver/release.h"
#include "controlserver/server.h"

namespace qel::controlserver {
namespace {

using json = nlohmann::json;
using testutil::AgentHeader;
using testutil::Call;

TEST(UpdateRoutes, AdminPublishesASignedReleaseAndSetsPolicies) {
  auto s = ControlServer::Start({.admin = true});
  ASSERT_TRUE(s) << s.error().Message();
  auto& server = **s;
  auto dev = server.CreateDevice({.name = "h"});
  ASSERT_TRUE(dev);
  std::string admin = server.AdminURL(), http = server.HTTPURL();

  json files = {{"qel-agent2.exe", "a2"}, {"qel-gateway2.exe", "g2"}, {"qel-updater.exe", "u"}};
  auto pub = Call("POST", admin + "/updates/preview", {},
                  json{{"files", files}, {"version", "2026.12.02-q1"}}.dump());
  ASSERT_EQ(pub.status, 200) << pub.body;
  auto manifest = Call("GET", http + "/api/agent-updates/preview/manifest");
  auto sig = Call("GET", http + "/api/agent-updates/preview/signature");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(sig.body, TestBuildReleaseKey().Sign(manifest.body));
  auto m = json::parse(manifest.body);
  EXPECT_EQ(m["channel"], "preview");
  EXPECT_EQ(m["version"], "2026.12.02-q1");
  EXPECT_EQ(m["gateway_sha256"], m["gateway2_sha256"]);
  EXPECT_NE(m["gateway_sha256"], std::string(64, '0'));
  auto pkg = Call("GET", http + m["url"].get<std::string>());
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(static_cast<std::int64_t>(pkg.body.size()), m["size"].get<std::int64_t>());
  EXPECT_EQ(Call("GET", http + "/api/agent-updates/stable/manifest").status, 404);

  // The policy: every device's, then one device's own; an unknown token is refused.
  auto policy = [&] {
    auto a = Call("GET", http + "/api/agent/update-policy", AgentHeader(dev->token));
    return a.status == 200 ? json::parse(a.body) : json{{"status", a.status}};
  };
  EXPECT_EQ(policy()["auto_update_enabled"], true);
  ASSERT_EQ(
      Call("POST", admin + "/updates/policy", {},
           json{{"device_id", dev->id}, {"auto_update_enabled", false}, {"channel", "preview"}}
               .dump())
          .status,
      200);
  EXPECT_EQ(policy(),
            (json{{"auto_update_enabled", false}, {"channel", "preview"}, {"device_id", dev->id}}));
  EXPECT_EQ(Call("GET", http + "/api/agent/update-policy", AgentHeader("nope")).status, 401);

  ASSERT_EQ(Call("DELETE", admin + "/updates/preview").status, 200);
  EXPECT_EQ(Call("GET", http + "/api/agent-updates/preview/manifest").status, 404);
  auto listed = Call("GET", admin + "/updates/diagnostics");
  EXPECT_EQ(json::parse(listed.body)["uploads"], json::array());
}

}  // namespace
}  // namespace qel::controlserver
