#include "autoupdate/updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "autoupdate/stage.h"
#include "autoupdate/status.h"
#include "base/fileutil.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::autoupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controlserver::AgentRelease;
using controlserver::AgentReleaseSpec;
using controlserver::MakeChannelRelease;
using controlserver::TestBuildReleaseKey;

const std::map<std::string, std::string> kRelease = {
    {"qel-agent2.exe", "agent v2"},
    {"qel-gateway2.exe", "gateway v2"},
    {"qel-updater.exe", "updater v2"},
};

// The machine of the tests: a program folder, a settable running build, the test clock and the
// local control server with a device.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    auto d = server->CreateDevice({.name = "host"});
    ASSERT_TRUE(d);
    token = d->token;
    device = d->id;
    progdir = root.path() / "prog";
    fs::create_directories(progdir);
    host.clock = &clock;
    host.program_dir = progdir;
    host.current_build = [this]() -> Result<std::string> { return build; };
    host.gateway_running = [this] { return gateway_open; };
    setProgram("qel-gateway2.exe", "gateway v1");
    setProgram("qel-updater.exe", "updater v1");
  }
  void TearDown() override { product::UseClassic(); }

  void setProgram(const std::string& name, const std::string& data) {
    ASSERT_FALSE(WriteFileAtomic(progdir / name, data));
  }
  AgentRelease publish(AgentReleaseSpec spec = {},
                       const std::function<void(nlohmann::json&)>& edit = nullptr,
                       const std::string& route_channel = "") {
    AgentRelease r = MakeChannelRelease(TestBuildReleaseKey(), kRelease, spec);
    if (edit) {
      auto m = nlohmann::json::parse(r.manifest);
      edit(m);
      r.manifest = m.dump();
      r.signature = TestBuildReleaseKey().Sign(r.manifest);
    }
    server->Updates().Publish(route_channel.empty() ? spec.channel : route_channel, r);
    return r;
  }
  Result<std::optional<Manifest>> check(const std::string& channel = "stable") {
    netutil::Client client = UpdateClient(false);
    return CheckAndStage(Context(), client, server->HTTPURL(), channel, false, host);
  }
  int downloads(const std::string& path = "/downloads/agent-stable.zip") {
    int n = 0;
    for (const auto& r : server->Requests()) n += r.path == path;
    return n;
  }
  Status status() {
    auto s = ReadStatus();
    return s ? *s : Status{.State = "<none>"};
  }
  fs::path pending() { return UpdateDir() / "pending"; }

  fixtures::TempRoot root;
  FakeClock clock;
  std::unique_ptr<controlserver::ControlServer> server;
  std::string token, device;
  fs::path progdir;
  std::string build = std::string(64, '1');
  bool gateway_open = false;
  UpdateHost host;
};

TEST(Channel, OnlyExactPreviewStaysPreview) {
  for (auto [in, want] : {std::pair{"preview", "preview"},
                          {"Preview", "stable"},
                          {"", "stable"},
                          {"beta", "stable"},
                          {" preview", "stable"},
                          {"stable", "stable"}}) {
    EXPECT_EQ(NormalizeChannel(in), want) << in;
  }
}

TEST(Pinning, LocalVersionNewerOrUncomparableIsPinned) {
  struct Case {
    const char *local, *channel, *cur, *want;
    bool pinned;
  } cases[] = {
      {"2026.03.01-q2", "2026.02.15-q1", "aa", "bb", true},
      {"2026.01.01-q1", "2026.02.01-q1", "aa", "bb", false},
      {"0123456789abcdef", "2026.02.01-q1", "aa", "bb", true},
      {"2026.03.01-q2", "2026.02.15-q1", "aa", "aa", false},
      {"", "2026.02.15-q1", "aa", "bb", false},
      {"2026.02.15-q1", " 2026.02.15-q1 ", "aa", "bb", false},
      {"2026.03.01-q2", "", "aa", "bb", false},
      {"2026.03.01-q2", "2026.02.15-q1", "", "bb", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pinnedAwayFromChannel(c.local, c.channel, c.cur, c.want), c.pinned)
        << c.local << " vs " << c.channel;
  }
}

TEST(Downgrade, EarlierOrSameInstantWithOtherBuildIsRefused) {
  Manifest installed{.Build = "a", .PublishedAt = WallTime{} + 100s};
  EXPECT_TRUE(isDowngrade(installed, {.Build = "b", .PublishedAt = WallTime{} + 99s}));
  EXPECT_TRUE(isDowngrade(installed, {.Build = "b", .PublishedAt = WallTime{} + 100s}));
  EXPECT_FALSE(isDowngrade(installed, {.Build = "a", .PublishedAt = WallTime{} + 100s}));
  EXPECT_FALSE(isDowngrade(installed, {.Build = "b", .PublishedAt = WallTime{} + 101s}));
}

TEST_F(Updater, PolicyRepliesAndTheirChannels) {
  netutil::Client client = UpdateClient(false);
  auto fetch = [&](std::string_view tok = {}) {
    return FetchUpdatePolicy(Context(), client, server->HTTPURL() + "/some/path",
                             tok.empty() ? token : tok);
  };
  struct Case {
    controlserver::UpdatePolicySpec spec;
    std::string want;  // "enabled/channel" or the error
  } cases[] = {
      {{.auto_update_enabled = true, .channel = "preview"}, "1/preview"},
      {{.auto_update_enabled = false, .channel = "Preview"}, "0/stable"},
      {{.auto_update_enabled = true, .channel = "nightly"}, "1/stable"},
      {{.status = 503}, "update-policy: 503 Service Unavailable"},
      // An object that ends after the first 8,192 bytes does not decode.
      {{.raw_body = R"({"channel":"preview","pad":")" + std::string(10000, 'x') + "\"}"},
       "<decode error>"},
  };
  for (const Case& c : cases) {
    server->Updates().SetPolicy(device, c.spec);
    auto p = fetch();
    std::string got =
        p ? fmt::format("{}/{}", p->AutoUpdateEnabled ? 1 : 0, p->Channel) : p.error().Message();
    if (c.want == "<decode error>") {
      EXPECT_FALSE(p) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(FetchUpdatePolicy(Context(), client, "  ", token).error().Message(), "empty server");
  EXPECT_FALSE(fetch("wrong-token"));
}

TEST_F(Updater, StagesAVerifiedReleaseAndDoesNotDownloadItTwice) {
  AgentRelease r = publish();
  auto m = check();
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(*m);
  EXPECT_EQ(*ReadFileLimited(pending() / "manifest.json", 1 << 20), r.manifest);
  EXPECT_EQ(*ReadFileLimited(pending() / "manifest.sig", 1 << 20), r.signature);
  EXPECT_EQ(*ReadFileLimited(pending() / "agent-update.zip", 1 << 20), r.package);
  EXPECT_FALSE(fs::exists(UpdateDir() / "incoming"));
  EXPECT_FALSE(fs::exists(UpdateDir() / "pending.old"));
  Status s = status();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Message, "Update ready");
  EXPECT_EQ(s.Version, "2026.12.01-t1");
  EXPECT_EQ(s.UpdatedAt, clock.WallNow());
  EXPECT_EQ(downloads(), 1);
  ASSERT_TRUE(check());
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(status().Message, "Update ready");
  // Damaged after staging: downloaded and staged afresh.
  ASSERT_FALSE(WriteFileAtomic(pending() / "agent-update.zip", std::string("broken")));
  ASSERT_TRUE(check());
  EXPECT_EQ(downloads(), 2);
  EXPECT_EQ(*ReadFileLimited(pending() / "agent-update.zip", 1 << 20), r.package);
}

TEST_F(Updater, RefusedReleasesStageNothing) {
  AgentRelease good = publish();
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string err, code;
  } cases[] = {
      {"tampered package",
       [&] {
         AgentRelease t = good;
         t.package[t.package.size() / 2] ^= 1;
         server->Updates().Publish("stable", t);
       },
       "update package SHA-256 mismatch", "HASH_MISMATCH"},
      {"foreign signature",
       [&] {
         controlserver::ReleaseKey other;
         AgentRelease t = good;
         t.signature = other.Sign(t.manifest);
         server->Updates().Publish("stable", t);
       },
       "invalid update manifest signature", "SIG_INVALID"},
      {"stable manifest on the preview route", [&] { publish({}, nullptr, "preview"); },
       "update manifest channel mismatch", "SIG_INVALID"},
  };
  for (const Case& c : cases) {
    c.serve();
    std::string channel = c.name.find("preview") != std::string::npos ? "preview" : "stable";
    netutil::Client client = UpdateClient(false);
    Error e = ForceCheckAndApply(Context(), server->HTTPURL(), channel, "", false,
                                 Logger(DiscardWriter()), host);
    EXPECT_EQ(e.Message(), c.err) << c.name;
    EXPECT_FALSE(fs::exists(pending())) << c.name;
    EXPECT_FALSE(fs::exists(UpdateDir() / "incoming")) << c.name;
    EXPECT_EQ(status().State, "check_error") << c.name;
    EXPECT_EQ(status().ErrorCode, c.code) << c.name;
    EXPECT_TRUE(status().NotifyUser) << c.name;
  }
}

TEST_F(Updater, ReplayedOrDowngradedReleaseIsRefused) {
  AgentRelease old = publish({.published_at = "2026-12-01T10:00:00Z"});
  ASSERT_FALSE(recordInstalledManifest(old.manifest, old.signature));
  publish({.published_at = "2026-12-01T09:59:59Z"},
          [](nlohmann::json& m) { m["build"] = std::string(64, 'b'); });
  EXPECT_EQ(check().error().Message(), "refusing replayed or downgraded agent update");
  publish({.published_at = "2026-12-01T10:00:00Z"},
          [](nlohmann::json& m) { m["build"] = std::string(64, 'b'); });
  EXPECT_EQ(check().error().Message(), "refusing replayed or downgraded agent update");
}

TEST_F(Updater, InstalledReleaseIsRecognisedFromTheHashes) {
  AgentRelease r = publish();
  auto m = ParseAndVerifyManifest(AsBytes(r.manifest), r.signature);
  ASSERT_TRUE(m);
  build = m->Agent2SHA256;
  setProgram("qel-gateway2.exe", kRelease.at("qel-gateway2.exe"));
  // No installed manifest yet, updater still old: the core is recorded, the release is staged
  // for the updater.
  auto staged = check();
  ASSERT_TRUE(staged && *staged);
  EXPECT_TRUE(fs::exists(UpdateDir() / "current" / "manifest.json"));
  EXPECT_EQ(downloads(), 1);
  // Installed manifest of this build, updater old: current, updater applies on reboot.
  auto again = check();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(status().Message, "Agent is up to date (updater applies on reboot)");
  EXPECT_FALSE(fs::exists(pending()));
  // An updater that left its replacement beside itself counts as current.
  setProgram("qel-updater.exe.next", "x");
  ASSERT_TRUE(check());
  EXPECT_EQ(status().State, "current");
  EXPECT_EQ(status().Message, "Agent is up to date");
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(readDisplayVersionFileOnly(), "2026.12.01-t1");
}

TEST_F(Updater, LocalBuildNewerThanTheChannelIsPinned) {
  ASSERT_FALSE(WriteDisplayVersion("2026.12.05-q1"));
  publish();
  auto m = check();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  EXPECT_EQ(status().State, "current");
  EXPECT_EQ(status().Message,
            "Local build (2026.12.05-q1) differs from channel 2026.12.01-t1; auto-update skipped");
  EXPECT_EQ(status().Version, "2026.12.05-q1");
  EXPECT_EQ(downloads(), 0);
}

TEST_F(Updater, StaleApplyIsRepaired) {
  publish();
  ASSERT_TRUE(check());
  auto write_applying = [&](Duration ago) {
    Status s{.State = "applying", .Build = "b0", .Version = "v0"};
    s.UpdatedAt = clock.WallNow() - ago;
    ASSERT_FALSE(WriteStatus(s));
  };
  write_applying(179s);
  RecoverStaleApplyStatus(host);
  EXPECT_EQ(status().State, "applying");
  write_applying(180s);
  RecoverStaleApplyStatus(host);
  EXPECT_EQ(status().State, "ready");
  EXPECT_EQ(status().Message, "Update ready (previous install did not finish — will retry)");
  gateway_open = true;
  write_applying(181s);
  RecoverStaleApplyStatus(host);
  EXPECT_EQ(status().Message, "Close QEL Gateway to install update");
  // Nothing staged any more: the apply timed out, the old build and version kept.
  clearPending();
  write_applying(200s);
  RecoverStaleApplyStatus(host);
  EXPECT_EQ(status().State, "error");
  EXPECT_EQ(status().Message, "Update apply timed out");
  EXPECT_EQ(status().Build, "b0");
  EXPECT_TRUE(status().NotifyUser);
}

TEST_F(Updater, ApplyGuardsHoldThePendingStepUntilTheyAreStale) {
  publish();
  ASSERT_TRUE(check());
  ASSERT_FALSE(WriteStatus({.State = "ready", .Message = "Update ready"}));
  auto lock = UpdateDir() / "apply.lock";
  auto touch = [&](Duration age) {
    ASSERT_FALSE(WriteFileAtomic(lock, std::string("1")));
    auto wall = clock.WallNow() - age;
    fs::last_write_time(lock, std::chrono::file_clock::from_sys(wall));
  };
  touch(119s);
  pendingStep(Logger(DiscardWriter()), host);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(status().Message, "Update ready");
  touch(120s);
  pendingStep(Logger(DiscardWriter()), host);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(status().Message, "Имеется обновление для QEL.GATEWAY");
}

TEST_F(Updater, StagingKeepsThePreviousStageAndFollowsNoLinks) {
  fs::path base = root.path() / "upd";
  ASSERT_FALSE(stagePendingDir(base, "m1", "s1", "p1"));
  // A link placed at the transient folder's name is removed, not followed.
  fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  ASSERT_FALSE(WriteFileAtomic(outside / "keep", std::string("k")));
  fs::create_directory_symlink(outside, base / "pending.old");
  fs::create_directory_symlink(outside, base / "incoming");
  ASSERT_FALSE(stagePendingDir(base, "m2", "s2", "p2"));
  EXPECT_EQ(*ReadFileLimited(base / "pending" / "manifest.json", 100), "m2");
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(fs::exists(base / "pending.old"));
  // The update folder itself may not be a link.
  fs::path linked = root.path() / "linked";
  fs::create_directory_symlink(outside, linked);
  EXPECT_TRUE(stagePendingDir(linked, "m3", "s3", "p3"));
  EXPECT_FALSE(fs::exists(outside / "pending"));
}

TEST_F(Updater, CheckNowMarkerRunsAForcedCheckWithinTwoSeconds) {
  publish();
  Options o{.Server = server->HTTPURL(), .Channel = "stable", .Token = token};
  o.Log = Logger(DiscardWriter());
  o.Host = host;
  Context ctx;
  auto [run_ctx, cancel] = WithCancel(ctx);
  std::thread loop([&, c = run_ctx] { autoupdate::Run(c, o); });
  ASSERT_TRUE(clock.WaitForTimers(4));
  ASSERT_FALSE(RequestCheckNow());
  EXPECT_EQ(*ReadFileLimited(CheckNowRequestFile(), 10), "1\n");
  clock.Advance(2s);
  bool staged = false;
  for (int i = 0; i < 3000 && !staged; ++i) {
    // The status reads "Update ready" once the package is staged, then the user's notice.
    staged = fs::exists(pending() / "agent-update.zip") && !fs::exists(CheckNowRequestFile()) &&
             status().State == "ready" && status().Message == "Имеется обновление для QEL.GATEWAY";
    if (!staged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(staged);
  EXPECT_EQ(status().Message, "Имеется обновление для QEL.GATEWAY");
  cancel();
  loop.join();
}

TEST_F(Updater, PausedPolicyPausesTheCheckButNotACheckNow) {
  publish();
  server->Updates().SetPolicy(device, {.auto_update_enabled = false});
  Options o{.Server = server->HTTPURL(), .Channel = "stable", .Token = token};
  o.Log = Logger(DiscardWriter());
  o.Host = host;
  auto [run_ctx, cancel] = WithCancel(Context());
  std::thread loop([&, c = run_ctx] { autoupdate::Run(c, o); });
  ASSERT_TRUE(clock.WaitForTimers(4));
  clock.Advance(30s);
  bool paused = false;
  for (int i = 0; i < 3000 && !paused; ++i) {
    paused = status().State == "paused";
    if (!paused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(paused);
  EXPECT_EQ(status().Message, "Auto-update paused by admin");
  EXPECT_FALSE(fs::exists(pending()));
  cancel();
  loop.join();
  EXPECT_FALSE(ForceCheckAndApply(Context(), server->HTTPURL(), "stable", token, false,
                                  Logger(DiscardWriter()), host));
  EXPECT_TRUE(fs::exists(pending() / "agent-update.zip"));
}

TEST_F(Updater, ReportedGatewayHashIsTheProductLinesProgram) {
  // Line 2: qel-gateway2.exe, else the display-named copy; the line-1 names do not count.
  setProgram("qel-gateway.exe", "line one");
  EXPECT_EQ(collectLocalVersionsIn(progdir, build).GatewaySHA256,
            SHA256Hex(AsBytes(std::string("gateway v1"))));
  fs::remove(progdir / "qel-gateway2.exe");
  EXPECT_EQ(collectLocalVersionsIn(progdir, build).GatewaySHA256, "");
  setProgram("QEL.GATEWAY 2.0.exe", "display copy");
  EXPECT_EQ(collectLocalVersionsIn(progdir, build).GatewaySHA256,
            SHA256Hex(AsBytes(std::string("display copy"))));
}

TEST(UpdateLoop, BlankServerReturnsAtOnce) {
  FakeClock clock;
  Options o{.Server = "   "};
  o.Host.clock = &clock;
  autoupdate::Run(Context(), o);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace qel::autoupdate
