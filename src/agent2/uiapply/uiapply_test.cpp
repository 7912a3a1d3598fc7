#include "agent2/uiapply/uiapply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "clientupdate/uiupdate.h"
#include "controlserver/release.h"
#include "fixtures/environment.h"

#include "platform/programfiles.h"

namespace {
// The programs' file names on this platform.
const std::string kUiProgramFile = qel::platform::ProgramFile(qel::platform::kRunnerProgram);
const std::string kEngineProgramFile = qel::platform::ProgramFile(qel::platform::kEngineProgram);
}  // namespace

namespace qel::agent2 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kFiles = {
    {kUiProgramFile, "new ui"}, {kEngineProgramFile, "engine"}, {"web/index.html", "<html>"}};

class UiApply : public ::testing::Test {
 protected:
  void SetUp() override {
    install = root.path() / "Program Files" / "QELGateway2" / "client";
    host.install_dir = install;
    stage = clientupdate::uiUpdateDir();
    release = controlserver::MakeClientRelease(controlserver::TestBuildReleaseKey(), kFiles);
  }
  // A complete stage as the operator's programs leave it, its manifest changed by edit.
  void stageRelease(const std::function<void(nlohmann::json&)>& edit = nullptr) {
    std::string manifest = release.manifest, sig = release.signature;
    if (edit) {
      auto j = nlohmann::json::parse(manifest);
      edit(j);
      manifest = j.dump();
      sig = controlserver::TestBuildReleaseKey().Sign(manifest);
    }
    auto m = clientupdate::verifyManifest(AsBytes(manifest), sig);
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_FALSE(clientupdate::stageUiPackage(release.package, *m, manifest, sig));
    ASSERT_TRUE(fs::exists(stage / "ready"));
  }
  void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(WriteFileAtomic(p, data));
  }
  std::string lastError() {
    return ReadFileLimited(stage / "last-error.txt", 4096).value_or("<none>");
  }

  fixtures::TempRoot root;
  fs::path install, stage;
  controlserver::AgentRelease release;
  UiApplyHost host;
};

TEST_F(UiApply, NoStagingFolderIsNothingToDo) {
  EXPECT_FALSE(ApplyStagedUiInstall(host));
  EXPECT_FALSE(fs::exists(install));
}

TEST_F(UiApply, CompleteStageIsInstalledAndTheStageRemoved) {
  stageRelease();
  ASSERT_FALSE(ApplyStagedUiInstall(host));
  EXPECT_EQ(*ReadFileLimited(install / kUiProgramFile, 100), "new ui");
  EXPECT_EQ(*ReadFileLimited(install / "web" / "index.html", 100), "<html>");
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(UiApply, StageStillBeingWrittenIsLeftAlone) {
  // Every file of a stage but the marker: nothing is read, rejected or removed.
  stageRelease();
  fs::remove(stage / "ready");
  put(stage / "next" / "client.zip", "half written");
  ASSERT_FALSE(ApplyStagedUiInstall(host));
  EXPECT_TRUE(fs::exists(stage / "next" / "manifest.json"));
  EXPECT_EQ(*ReadFileLimited(stage / "next" / "client.zip", 100), "half written");
  EXPECT_FALSE(fs::exists(stage / "last-error.txt"));
  EXPECT_FALSE(fs::exists(install));
  // A signature not yet written, and no package yet: also left.
  fs::remove(stage / "next" / "manifest.sig");
  fs::remove(stage / "next" / "client.zip");
  ASSERT_FALSE(ApplyStagedUiInstall(host));
  EXPECT_TRUE(fs::exists(stage / "next" / "manifest.json"));
}

TEST_F(UiApply, BadCompleteStagesAreRejectedWithTheReason) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // last-error.txt; "<none>" for a silent discard
  } cases[] = {
      {"package one byte longer",
       [&] { put(stage / "next" / "client.zip", release.package + "x"); }, "ui package rejected"},
      {"package of the right size, other bytes",
       [&] {
         std::string p = release.package;
         p[p.size() / 2] ^= 1;
         put(stage / "next" / "client.zip", p);
       },
       "ui package rejected"},
      {"signed by another key",
       [&] {
         controlserver::ReleaseKey other;
         put(stage / "next" / "manifest.sig", other.Sign(release.manifest));
       },
       "invalid update manifest signature"},
      {"no signature", [&] { fs::remove(stage / "next" / "manifest.sig"); }, "<none>"},
      {"no package", [&] { fs::remove(stage / "next" / "client.zip"); }, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(stage);
    stageRelease();
    c.arrange();
    Error e = ApplyStagedUiInstall(host);
    EXPECT_FALSE(fs::exists(stage / "next")) << c.name;
    EXPECT_FALSE(fs::exists(stage / "ready")) << c.name;
    EXPECT_FALSE(fs::exists(stage / "next.meta")) << c.name;
    EXPECT_FALSE(fs::exists(install)) << c.name;
    if (c.want == "<none>") {
      EXPECT_FALSE(e) << c.name;
      EXPECT_EQ(lastError(), "<none>") << c.name;
    } else if (c.want.empty()) {
      EXPECT_TRUE(Is(e, ErrNotExist)) << c.name << ": " << e.Message();
      EXPECT_EQ(lastError(), e.Message()) << c.name;
    } else {
      EXPECT_EQ(e.Message(), c.want) << c.name;
      EXPECT_EQ(lastError(), c.want) << c.name;
    }
  }
}

TEST_F(UiApply, SignedStageOfAnotherProductIsRejected) {
  stageRelease([](nlohmann::json& m) { m["product"] = "gateway"; });
  EXPECT_EQ(ApplyStagedUiInstall(host).Message(), "staged manifest is not the ui client");
  EXPECT_EQ(lastError(), "staged manifest is not the ui client");
  EXPECT_FALSE(fs::exists(stage / "next"));
}

TEST_F(UiApply, AlreadyInstalledProgramOnlyClearsTheStage) {
  stageRelease([](nlohmann::json& m) {
    std::string h = m["exe_sha256"];
    for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    m["exe_sha256"] = h;
  });
  put(install / kUiProgramFile, "new ui");
  ASSERT_FALSE(ApplyStagedUiInstall(host));
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(install / "web"));
}

TEST_F(UiApply, OldWindowsNeverLooksAtTheStage) {
  stageRelease();
  fs::remove(stage / "next" / "manifest.sig");
  host.client_os = [] { return false; };
  ASSERT_FALSE(ApplyStagedUiInstall(host));
  EXPECT_TRUE(fs::exists(stage / "next"));
}

TEST_F(UiApply, LoopLogsEachDistinctFailureOnce) {
  // An install folder that is a file: the install fails and the stage is kept for the retry.
  put(install, "a file where the folder belongs");
  stageRelease();
  FakeClock clock;
  auto out = std::make_shared<BytesWriter>();
  Logger log(out);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread loop([&, c = ctx] { applyStagedUiLoop(c, log, clock, host); });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(5s);
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  std::string text(AsString(out->data()));
  std::size_t n = 0;
  for (auto at = text.find("ui client install"); at != std::string::npos;
       at = text.find("ui client install", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << text;
  EXPECT_TRUE(fs::exists(stage / "ready"));
  // Fixed: the next attempt installs.
  fs::remove(install);
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  loop.join();
  EXPECT_EQ(*ReadFileLimited(install / kUiProgramFile, 100), "new ui");
}

}  // namespace
}  // namespace qel::agent2
