#include "clientengine/client_update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "clientupdate/uiupdate.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "platform/commands.h"
#include "platform/process.h"

#include "platform/programfiles.h"
#include "platform/sim/simrunner.h"

namespace {
// The programs' file names on this platform.
const std::string kUiProgramFile = qel::platform::ProgramFile(qel::platform::kRunnerProgram);
const std::string kEngineProgramFile = qel::platform::ProgramFile(qel::platform::kEngineProgram);
}  // namespace

namespace qel::clientengine {
namespace {

namespace fs = std::filesystem;

class UpdateRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    cs = std::move(*s);
    cs->Engine().PublishClientRelease(controlserver::MakeClientRelease(
        controlserver::TestBuildReleaseKey(),
        {{kUiProgramFile, "new ui"}, {kEngineProgramFile, "new engine"}}));
    dir = root.path() / "ui";
    fs::create_directories(dir);
    ASSERT_FALSE(WriteFileAtomic(dir / kUiProgramFile, std::string_view("old ui")));
    ASSERT_FALSE(WriteFileAtomic(dir / "release-version.txt", std::string_view("2026.11.01-q1")));
  }
  nlohmann::json post(const std::string& body) {
    auto [status, text] = ClientUpdateRoute(engine, Context(), body, dir / kUiProgramFile);
    EXPECT_EQ(status, 200);
    return nlohmann::json::parse(text);
  }
  std::string server() { return cs->HTTPURL(); }

  fixtures::TempRoot root;
  std::unique_ptr<controlserver::ControlServer> cs;
  Engine engine{[](auto...) { return Error(); }};
  fs::path dir;
};

TEST_F(UpdateRoute, ProbeOnlyDescribesAndAnEmptyProbeStages) {
  auto p = post(R"({"server":")" + server() + R"(","probe":true})");
  EXPECT_EQ(p["state"], "available");
  EXPECT_EQ(p["version"], "2026.12.01-q2");
  EXPECT_FALSE(fs::exists(clientupdate::uiUpdateDir()));
  auto c = post(R"({"server":")" + server() + R"("})");
  EXPECT_EQ(c["state"], "staged");
  EXPECT_TRUE(fs::exists(clientupdate::uiUpdateDir() / "ready"));
}

TEST_F(UpdateRoute, FaultsAndMissingPiecesAnswerCurrent) {
  auto nohost = post(R"({"server":"http://127.0.0.1:1/","probe":true})");
  EXPECT_EQ(nohost["state"], "current");
  EXPECT_TRUE(nohost["message"].get<std::string>().starts_with("манифест обновления: "));
  EXPECT_FALSE(nohost.contains("version"));
  fs::remove(dir / "release-version.txt");
  auto nover = post(R"({"server":")" + server() + R"("})");
  EXPECT_EQ(nover, nlohmann::json::parse(R"({"state":"current","message":""})"));
  EXPECT_EQ(post("not json"), nover);
}

TEST_F(UpdateRoute, ApplyRelaunchesOnlyWhenStaged) {
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped(runner);
  runner->On("powershell", platform::AnyArgs(), {});
  auto a = post(R"({"server":")" + server() + R"(","probe":true,"apply":true})");
  EXPECT_EQ(a["state"], "staged");
  auto calls = runner->CallsOf("powershell");
  ASSERT_EQ(calls.size(), 1u);
  const std::string& script = calls[0].args.back();
  EXPECT_NE(script.find("next" + std::string(1, fs::path::preferred_separator) +
                        kEngineProgramFile + "\" --apply-ui-client=\"" + dir.string() +
                        "\" --wait-pid=" + std::to_string(platform::CurrentProcessId())),
            std::string::npos)
      << script;
  // Once the program is current, apply answers "current" and starts nothing.
  ASSERT_FALSE(WriteFileAtomic(dir / kUiProgramFile, std::string_view("new ui")));
  ASSERT_FALSE(WriteFileAtomic(dir / "release-version.txt", std::string_view("2026.12.01-q2")));
  runner->ClearCalls();
  EXPECT_EQ(post(R"({"server":")" + server() + R"(","apply":true})")["state"], "current");
  EXPECT_TRUE(runner->CallsOf("powershell").empty());
}

}  // namespace
}  // namespace qel::clientengine
