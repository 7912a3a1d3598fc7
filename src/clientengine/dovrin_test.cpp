#include "clientengine/dovrin.h"

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "clientengine/api_testutil.h"
#include "desktop/config/agent.h"
#include "product/product.h"

namespace qel::clientengine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_FALSE(WriteFileAtomic(p, data, 0644));
}

using DovrinAPI = EngineAPI;

TEST_F(DovrinAPI, RoutesNeedASignIn) {
  bool asked = false;
  engine_->dovrin_hooks.launcher = [&](const Context&) {
    asked = true;
    return Error();
  };
  for (auto [method, path] :
       {std::pair{"GET", "/v1/dovrin/seat"}, std::pair{"GET", "/v1/dovrin/setup"},
        std::pair{"POST", "/v1/dovrin/setup"}}) {
    Answer a = Call(method, path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.Error(), "сначала войдите") << path;
  }
  EXPECT_FALSE(asked);
  // The runner's probe: Host without a port, answered (not 404) before sign-in.
  EXPECT_EQ(Call("GET", "/v1/dovrin/seat", "", "Host: 127.0.0.1\r\n").status, 401);
}

TEST_F(DovrinAPI, HooksReplaceTheLookupsAndTheStart) {
  ASSERT_EQ(Login().status, 200);
  auto& h = engine_->dovrin_hooks;
  h.seat_source = [](const Context&) { return dovrinpkg::Seat{true, true, "enabled", "Ромашка"}; };
  h.local = [] { return dovrinpkg::Local{true, "1.2", ""}; };
  h.published = [](const Context&) {
    return std::optional<dovrinpkg::Release>(dovrinpkg::Release{"1.10", ""});
  };
  h.launcher = [](const Context&) { return Error(std::string(dovrinpkg::kLaunchRefused)); };
  EXPECT_EQ(Call("GET", "/v1/dovrin/seat").body,
            R"({"installed":true,"enabled":true,"state":"enabled","organization":"Ромашка"})"
            "\n");
  Answer st = Call("GET", "/v1/dovrin/setup");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body,
            R"({"installed":true,"version":"1.2","published_version":"1.10","action":"update"})"
            "\n");
  Answer go = Call("POST", "/v1/dovrin/setup", "{ignored");
  EXPECT_EQ(go.status, 502);
  EXPECT_EQ(go.Error(), "запуск установщика отклонён");
  h.launcher = [](const Context&) { return Error(); };
  EXPECT_EQ(Call("POST", "/v1/dovrin/setup").body, "{\"ok\":true}\n");
  h.published = [](const Context&) { return std::optional<dovrinpkg::Release>(); };
  EXPECT_EQ(Call("GET", "/v1/dovrin/setup").j["action"], "ready");
  EXPECT_EQ(Call("GET", "/v1/dovrin/setup").j["published_version"], "");
}

TEST_F(DovrinAPI, SetupStateComparesTheInstalledEngineHash) {
  ASSERT_EQ(Login().status, 200);
  // Nothing installed, no agent: "install" with nothing published.
  EXPECT_EQ(Call("GET", "/v1/dovrin/setup").body,
            R"({"installed":false,"version":"","published_version":"","action":"install"})"
            "\n");
  ASSERT_TRUE(cs_->CreateDevice({"dev-9", "agent-token", "THIS-PC"}));
  writeFile(product::InstallDir() / product::AgentExe(), "agent");
  writeFile(config::AgentConfigFile(),
            json{{"server", cs_->HTTPURL()}, {"token", "agent-token"}}.dump());
  fs::path engine = root_.path() / "Program Files" / "QEL.Dovrin" / "dovrin-engine.exe";
  writeFile(engine, "engine v1");
  writeFile(engine.parent_path() / "dovrin-release.txt", "1.0\n");
  std::string hash = "d5e5c9a1c5bd4ff4b5a4bc4cf5b0b1f0e1b5e3c1d3f4a5b6c7d8e9f0a1b2c3d4";
  auto own = autoupdate::fileSHA256(engine);
  ASSERT_TRUE(own);
  std::string upper = *own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same engine under a newer version is ready; another engine under the same version is
  // an update.
  cs_->Companion().Publish(controlserver::MakeCompanionRelease(
      controlserver::TestBuildCompanionKey(), "x", "2.0", " " + upper));
  EXPECT_EQ(Call("GET", "/v1/dovrin/setup").body,
            R"({"installed":true,"version":"1.0","published_version":"2.0","action":"ready"})"
            "\n");
  cs_->Companion().Publish(controlserver::MakeCompanionRelease(
      controlserver::TestBuildCompanionKey(), "x", "1.0", hash));
  EXPECT_EQ(Call("GET", "/v1/dovrin/setup").j["action"], "update");
  // Without a hash the versions decide.
  cs_->Companion().Publish(
      controlserver::MakeCompanionRelease(controlserver::TestBuildCompanionKey(), "x", "1.0.1"));
  EXPECT_EQ(Call("GET", "/v1/dovrin/setup").j["action"], "update");
  // The seat of this PC, asked with the agent's token.
  cs_->Companion().SetSeat("dev-9", "enabled", "Ромашка");
  EXPECT_EQ(Call("GET", "/v1/dovrin/seat").body,
            R"({"installed":true,"enabled":true,"state":"enabled","organization":"Ромашка"})"
            "\n");
  EXPECT_TRUE(cs_->Faults().empty()) << cs_->Faults()[0];
}

}  // namespace
}  // namespace qel::clientengine
