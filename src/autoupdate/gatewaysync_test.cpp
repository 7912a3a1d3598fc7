#include "autoupdate/gatewaysync.h"

#include <gtest/gtest.h>

#include <thread>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "controlserver/release.h"
#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::autoupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GatewaySync : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    dir = root.path() / "install";
    fs::create_directories(dir);
    put(dir / "qel-agent2.exe", "agent");
    put(dir / "qel-gateway2.exe", "gateway new");
    put(dir / "QEL.GATEWAY 2.0.exe", "gateway old");
    put(dir / "release-version.txt", "2026.01.01-q1\n");
    auto r = controlserver::MakeChannelRelease(
        controlserver::TestBuildReleaseKey(),
        {{"qel-agent2.exe", "agent"}, {"qel-gateway2.exe", "gateway new"}},
        {.version = "2026.12.01-q3"});
    fs::create_directories(UpdateDir() / "current");
    put(UpdateDir() / "current" / "manifest.sig", r.signature);
    put(UpdateDir() / "current" / "manifest.json", r.manifest);
  }
  void TearDown() override { product::UseClassic(); }
  void put(const fs::path& p, const std::string& d) { ASSERT_FALSE(WriteFileAtomic(p, d)); }
  void age(const fs::path& p, Duration d) {
    fs::last_write_time(
        p, fs::last_write_time(p) - std::chrono::duration_cast<fs::file_time_type::duration>(d));
  }
  std::string read(const fs::path& p) { return ReadFileLimited(p, 1 << 20).value_or("<none>"); }

  fixtures::TempRoot root;
  fs::path dir;
};

TEST_F(GatewaySync, ReplacesTheDisplayCopyAfterTheRecordedInstall) {
  age(dir / "QEL.GATEWAY 2.0.exe", 60s);
  ASSERT_FALSE(SyncGatewayApp(dir));
  EXPECT_EQ(read(dir / "QEL.GATEWAY 2.0.exe"), "gateway new");
  EXPECT_EQ(read(UpdateDir() / "backup" / "QEL.GATEWAY 2.0.exe"), "gateway old");
  EXPECT_FALSE(fs::exists(dir / "QEL.GATEWAY 2.0.exe.old"));
  EXPECT_EQ(read(dir / "release-version.txt"), "2026.12.01-q3\n");
}

TEST_F(GatewaySync, LeavesTheCopyAloneUnlessEveryTestHolds) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"copy newer than the recorded manifest",
       [&] { age(UpdateDir() / "current" / "manifest.json", 120s); }},
      {"agent is not the installed release", [&] { put(dir / "qel-agent2.exe", "other"); }},
      {"canonical program is not the release", [&] { put(dir / "qel-gateway2.exe", "other"); }},
      {"no installed manifest", [&] { fs::remove(UpdateDir() / "current" / "manifest.sig"); }},
      {"product line 1", [&] { product::UseClassic(); }},
  };
  for (const Case& c : cases) {
    SetUp();
    age(dir / "QEL.GATEWAY 2.0.exe", 60s);
    c.arrange();
    EXPECT_FALSE(SyncGatewayApp(dir)) << c.name;
    EXPECT_EQ(read(dir / "QEL.GATEWAY 2.0.exe"), "gateway old") << c.name;
    product::UseV2();
  }
}

TEST_F(GatewaySync, LoopLogsAFailureOnceUntilARunSucceeds) {
  age(dir / "QEL.GATEWAY 2.0.exe", 60s);
  put(UpdateDir() / "backup", "a file where the folder belongs");
  FakeClock clock;
  auto buf = std::make_shared<BytesWriter>();
  Logger log(buf);
  Signal stop;
  std::thread loop([&] { syncGatewayAppLoop(dir, log, stop, false, clock); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(300s);
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  fs::remove(UpdateDir() / "backup");
  clock.Advance(300s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  stop.Close();
  loop.join();
  std::string text(AsString(buf->data()));
  auto count = [&](std::string_view s) {
    std::size_t n = 0;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("broker: gateway app synced"), 1u) << text;
  EXPECT_EQ(count("broker: gateway app sync") - count("broker: gateway app synced"), 1u) << text;
  EXPECT_EQ(read(dir / "QEL.GATEWAY 2.0.exe"), "gateway new");
}

}  // namespace
}  // namespace qel::autoupdate
