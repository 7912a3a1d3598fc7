#include "dovrinpkg/dovrin.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "controlserver/companion.h"
#include "controlserver/server.h"
#include "desktop/config/agent.h"
#include "fixtures/environment.h"
#include "platform/codesign.h"
#include "platform/elevation.h"
#include "platform/knownfolders.h"
#include "platform/machinefile.h"
#include "platform/registry.h"
#include "platform/sim/elevation.h"
#include "product/product.h"

namespace qel::dovrinpkg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  auto t = ReadFileLimited(p, std::size_t{1} << 30);
  return t ? *t : std::string("<missing>");
}

void writeFile(const fs::path& p, std::string_view data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  ASSERT_FALSE(WriteFileAtomic(p, data, static_cast<unsigned>(perms)));
}

TEST(Version, OlderTable) {
  struct Case {
    std::string installed, published;
    bool older;
  } cases[] = {
      {"1.2.0", "1.10.0", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.a", "1.3", true},
      {"1.3", "1.b", false},
      {"", "1.0", true},
      {"1.0", "", false},
      {" 2.0 ", "2.0", false},
      {"2.1", "2.0.9", false},
      {"08", "9", true},
      {"+1.5", "1.6", true},
      {"1..2", "1.3", true},
      {"-1", "0", true},
      {"1.2.3", "1.2.3.1", true},
      {"9223372036854775807", "1", false},
      {"1", "99999999999999999999", false},  // the published version does not fit: unparsable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionOlder(c.installed, c.published), c.older)
        << c.installed << " vs " << c.published;
  }
}

TEST(Version, SplitTable) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(splitVersion("1.02.+3"), (V{1, 2, 3}));
  EXPECT_EQ(splitVersion("0"), (V{0}));
  for (std::string bad : {"", ".", "1.", ".1", "1.x", "1.-2", "1. 2", "++1", "1.2.3a", "0x10"}) {
    EXPECT_FALSE(splitVersion(bad)) << bad;
  }
}

TEST(Action, Table) {
  struct Case {
    Local installed;
    Release published;
    bool is_published;
    std::string action;
  } cases[] = {
      {{false, "", ""}, {}, false, "install"},
      {{false, "", ""}, {"1.0", ""}, true, "install"},
      {{true, "1.0", ""}, {}, false, "ready"},
      {{true, "1.0", "ABCD"}, {"2.0", "abcd"}, true, "ready"},  // equal hashes beat versions
      {{true, "2.0", "ab12"}, {"2.0", "cd34"}, true, "update"},
      {{true, "1.2.0", ""}, {"1.10.0", "cd34"}, true, "update"},
      {{true, "1.2", ""}, {"1.2.0", ""}, true, "ready"},
      {{true, "", ""}, {"1.0", ""}, true, "update"},
      {{true, "1.0", "ab12"}, {"1.0", ""}, true, "ready"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Action(c.installed, c.published, c.is_published), c.action)
        << c.installed.Version << "/" << c.installed.EngineSHA256 << " vs " << c.published.version
        << "/" << c.published.engine_sha256;
  }
  EXPECT_TRUE(sameHash(" AbC ", "abc"));
  EXPECT_FALSE(sameHash("abc", "abd"));
}

TEST(Release, ParseTable) {
  auto r = parseRelease(R"({"version":" 3.1 ","engine_sha256":" ABCDEF ","extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "3.1");
  EXPECT_EQ(r->engine_sha256, "abcdef");
  EXPECT_TRUE(parseRelease(R"({"engine_sha256":"ab"})"));
  for (std::string none :
       {R"({"version":" ","engine_sha256":""})", "{}", "[1]", "not json", R"({"version":5})"}) {
    EXPECT_FALSE(parseRelease(none)) << none;
  }
}

struct Elevated {
  Elevated() { EXPECT_FALSE(platform::SetElevatedForTests(true)); }
  ~Elevated() { (void)platform::SetElevatedForTests(false); }
};

TEST(Installed, EngineProgramReleaseFileAndUninstallEntries) {
  fixtures::TempRoot root;
  EXPECT_FALSE(InstalledDovrin().Installed);
  fs::path x86 = root.path() / "Program Files (x86)" / "QEL.Dovrin" / "dovrin-engine.exe";
  writeFile(x86, "engine");
  // A folder of the program's name does not count; the 32-bit place is looked at next.
  fs::create_directories(root.path() / "Program Files" / "QEL.Dovrin" / "dovrin-engine.exe");
  Local l = InstalledDovrin();
  EXPECT_TRUE(l.Installed);
  EXPECT_EQ(localEnginePath(), x86);
  EXPECT_EQ(l.Version, "");

  writeFile(x86.parent_path() / "dovrin-release.txt", "  3.4.5 \r\nbuilt by someone\n");
  EXPECT_EQ(InstalledDovrin().Version, "3.4.5");

  // An empty release file falls back to the uninstall entries: the first listed one whose name
  // begins with the product and that has both values, native view before the 32-bit one.
  writeFile(x86.parent_path() / "dovrin-release.txt", " \n");
  {
    Elevated admin;
    std::string native(kUninstallRoot), wow(kUninstallRoot32);
    ASSERT_FALSE(platform::SetMachineString(wow + "\\{A}", "DisplayName", "QEL.Dovrin"));
    ASSERT_FALSE(platform::SetMachineString(wow + "\\{A}", "DisplayVersion", " 1.0.32 "));
    EXPECT_EQ(InstalledDovrin().Version, "1.0.32");
    ASSERT_FALSE(platform::SetMachineString(native + "\\aa", "DisplayName", "Other product"));
    ASSERT_FALSE(platform::SetMachineString(native + "\\aa", "DisplayVersion", "9"));
    ASSERT_FALSE(platform::SetMachineString(native + "\\Bb", "DisplayName", " QEL.Dovrin x64"));
    ASSERT_FALSE(platform::SetMachineString(native + "\\cc", "DisplayName", "QEL.Dovrin"));
    ASSERT_FALSE(platform::SetMachineString(native + "\\cc", "DisplayVersion", "2.0"));
    ASSERT_FALSE(platform::SetMachineString(native + "\\Dd", "DisplayName", "QEL.Dovrin"));
    ASSERT_FALSE(platform::SetMachineString(native + "\\Dd", "DisplayVersion", "3.0"));
  }
  EXPECT_EQ(dovrinDisplayVersion(), "2.0");  // Bb has no version, cc comes before Dd
  EXPECT_EQ(InstalledDovrin().Version, "2.0");
}

// The host agent installed on this PC with credentials for the server.
void installAgent(const std::string& server, const std::string& token) {
  writeFile(product::InstallDir() / product::AgentExe(), "agent");
  writeFile(config::AgentConfigFile(), nlohmann::json{{"server", server}, {"token", token}}.dump());
}

class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    cs_ = std::move(*s);
    auto d = cs_->CreateDevice({"dev-1", "agent-token", "PC-1"});
    ASSERT_TRUE(d);
  }
  std::size_t Count(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : cs_->Requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
};

TEST_F(CompanionTest, SeatStates) {
  Context ctx;
  Seat s = LocalDovrinSeat(ctx);
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.state, "");

  // Installed with credentials that cannot be read, or incomplete ones: unbound, no query.
  writeFile(product::InstallDir() / product::AgentExe(), "agent");
  writeFile(config::AgentConfigFile(), "{broken");
  EXPECT_EQ(LocalDovrinSeat(ctx).state, "unbound");
  writeFile(config::AgentConfigFile(), R"({"server":"http://127.0.0.1:1"})");
  EXPECT_EQ(LocalDovrinSeat(ctx).state, "unbound");
  EXPECT_EQ(Count(std::string(kBootstrapPath)), 0u);

  installAgent(cs_->HTTPURL() + "//", "agent-token");
  s = LocalDovrinSeat(ctx);
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.state, "disabled");

  cs_->Companion().SetSeat("dev-1", " enabled ", " Ромашка ");
  s = LocalDovrinSeat(ctx);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.state, "enabled");
  EXPECT_EQ(s.organization, "Ромашка");
  auto req = cs_->Requests().back();
  EXPECT_EQ(req.path, "/api/agent/dovrin/bootstrap");
  EXPECT_EQ(req.header.Get("X-Agent-Token"), "agent-token");

  cs_->Companion().SetSeat("dev-1", "Enabled", "");
  s = LocalDovrinSeat(ctx);
  EXPECT_FALSE(s.enabled);  // exact comparison
  EXPECT_EQ(s.state, "Enabled");
  EXPECT_TRUE(cs_->Faults().empty()) << cs_->Faults()[0];

  // Refused, failing or garbled answers are "unreachable".
  for (auto [status, body] :
       {std::pair{500, std::string(R"({"state":"enabled"})")},
        std::pair{200, std::string("<html>")}, std::pair{200, std::string(R"({"state":1})")}}) {
    cs_->Script({"GET", std::string(kBootstrapPath), status, body, "application/json", 1});
    s = LocalDovrinSeat(ctx);
    EXPECT_TRUE(s.installed);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.state, "unreachable") << status << " " << body;
  }
  installAgent(cs_->HTTPURL(), "wrong-token");
  EXPECT_EQ(LocalDovrinSeat(ctx).state, "unreachable");
  EXPECT_EQ(QueryDovrinSeat(ctx, {"http://127.0.0.1:1", " ", false}).error().Message(),
            "missing agent endpoint");
  cs_->Script({"GET", std::string(kBootstrapPath), 503, "", "", 1});
  EXPECT_EQ(QueryDovrinSeat(ctx, {cs_->HTTPURL(), "agent-token", false}).error().Message(),
            "bootstrap status 503");
}

TEST_F(CompanionTest, PublishedRelease) {
  Context ctx;
  EXPECT_FALSE(FetchDovrinRelease(ctx));  // no agent credentials: not even asked
  EXPECT_EQ(Count(std::string(kVersionPath)), 0u);
  installAgent(cs_->HTTPURL(), "agent-token");
  EXPECT_FALSE(FetchDovrinRelease(ctx));  // nothing published
  cs_->Companion().Publish(controlserver::MakeCompanionRelease(
      controlserver::TestBuildCompanionKey(), "setup", " 2.5 ", "ABC"));
  auto r = FetchDovrinRelease(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "2.5");
  EXPECT_EQ(r->engine_sha256, "abc");
  EXPECT_EQ(cs_->Requests().back().header.Get("X-Agent-Token"), "");
}

// The installer: a script that leaves a mark beside itself when it runs, padded to size bytes.
std::string installerOfSize(std::size_t size) {
  std::string s = "#!/bin/sh\n: > \"$0.ran\"\nexit 0\n";
  while (s.size() + 64 <= size) s += "#" + std::string(62, 'x') + "\n";
  s += std::string(size - s.size(), '#');
  return s;
}

class LaunchTest : public CompanionTest {
 protected:
  void SetUp() override {
    CompanionTest::SetUp();
    installAgent(cs_->HTTPURL(), "agent-token");
  }
  fs::path Download() {
    return *platform::KnownFolderPath(platform::KnownFolder::kTemp) / kInstallerName;
  }
  fs::path Checked() { return CheckedInstallerDir() / kInstallerName; }
  std::string Starts() {
    auto t = ReadFileLimited(root_.path() / "Windows/Elevation/starts.log", 1 << 16);
    return t ? *t : "";
  }
  bool WaitRan(const fs::path& program) {
    fs::path mark = program;
    mark += ".ran";
    for (int i = 0; i < 1000; i++) {
      if (fs::exists(mark)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void ExpectNothingLeft() {
    EXPECT_FALSE(fs::exists(Download()));
    EXPECT_FALSE(fs::exists(fs::path(Download()) += ".sig"));
    EXPECT_FALSE(fs::exists(Checked()));
    EXPECT_EQ(Starts(), "");
  }
};

TEST_F(LaunchTest, InstallerOfExactlyTheLimitIsCheckedAndItsCheckedCopyStarted) {
  ASSERT_EQ(PublisherKey(), HexEncode(controlserver::TestBuildCompanionKey().Public()));
  std::string installer = installerOfSize(static_cast<std::size_t>(kInstallerLimit));
  cs_->Companion().Publish(controlserver::MakeCompanionRelease(
      controlserver::TestBuildCompanionKey(), installer, "1.0"));
  Error launched = LaunchDovrinSetup(Context());
  ASSERT_FALSE(launched) << launched.Message();
  // The copy in the administrators' folder is the one started, through the elevation prompt.
  EXPECT_EQ(Starts(), Checked().string() + "\t\n");
  EXPECT_TRUE(WaitRan(Checked()));
  EXPECT_TRUE(platform::OnlyAdminsMayWrite(Checked()));
  EXPECT_EQ(fs::file_size(Checked()), static_cast<std::uintmax_t>(kInstallerLimit));
  // The download stays where it was put.
  EXPECT_EQ(fs::file_size(Download()), static_cast<std::uintmax_t>(kInstallerLimit));
  EXPECT_TRUE(cs_->Faults().empty()) << cs_->Faults()[0];
}

TEST_F(LaunchTest, RefusedInstallersLeaveNoFileAndStartNothing) {
  const auto& key = controlserver::TestBuildCompanionKey();
  controlserver::ReleaseKey other;
  struct Case {
    std::string name;
    std::optional<controlserver::CompanionRelease> release;
    std::optional<controlserver::ScriptedAnswer> script;
    std::string error;
  } cases[] = {
      {"one byte over the limit",
       controlserver::MakeCompanionRelease(
           key, installerOfSize(static_cast<std::size_t>(kInstallerLimit) + 1), "1.0"),
       std::nullopt, std::string(kDownloadFailed)},
      {"empty body", controlserver::MakeCompanionRelease(key, "", "1.0"), std::nullopt,
       std::string(kDownloadFailed)},
      {"signed by another publisher",
       controlserver::MakeCompanionRelease(other, "#!/bin/sh\n", "1"), std::nullopt,
       std::string(kDownloadFailed)},
      {"signature of other bytes",
       controlserver::CompanionRelease{"1", "", "#!/bin/sh\n", key.Sign("#!/bin/sh\n\n")},
       std::nullopt, std::string(kDownloadFailed)},
      {"no signature", controlserver::MakeCompanionRelease(key, "#!/bin/sh\n", "1"),
       controlserver::ScriptedAnswer{"GET", "/api/public/dovrin-setup.sig", 404, "", "", 1},
       std::string(kDownloadFailed)},
      {"garbled signature", controlserver::MakeCompanionRelease(key, "#!/bin/sh\n", "1"),
       controlserver::ScriptedAnswer{"GET", "/api/public/dovrin-setup.sig", 200, "!!", "", 1},
       std::string(kDownloadFailed)},
      {"not published", std::nullopt, std::nullopt, std::string(kNotPublished)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cs_->Companion().Publish(c.release);
    if (c.script) cs_->Script(*c.script);
    EXPECT_EQ(LaunchDovrinSetup(Context()).Message(), c.error);
    ExpectNothingLeft();
  }
}

TEST_F(LaunchTest, DeclinedPromptAndMissingCredentials) {
  cs_->Companion().Publish(controlserver::MakeCompanionRelease(
      controlserver::TestBuildCompanionKey(), installerOfSize(100), "1.0"));
  writeFile(root_.path() / "Windows/Elevation/prompt", "no");
  EXPECT_EQ(LaunchDovrinSetup(Context()).Message(), kLaunchRefused);
  EXPECT_EQ(Starts(), Checked().string() + "\t\n");
  EXPECT_FALSE(fs::exists(fs::path(Checked()) += ".ran"));

  // The start hook sees the checked copy, never the download.
  fs::remove(root_.path() / "Windows/Elevation/prompt");
  fs::path started;
  LaunchOptions o;
  o.start = [&](const fs::path& p) {
    started = p;
    return Error();
  };
  EXPECT_FALSE(LaunchDovrinSetup(Context(), o));
  EXPECT_EQ(started, Checked());
  EXPECT_EQ(readFile(started), installerOfSize(100));

  // A checked folder that others may write is refused before anything is checked or started.
  fs::permissions(CheckedInstallerDir(), fs::perms(0777));
  started.clear();
  EXPECT_EQ(LaunchDovrinSetup(Context(), o).Message(), kPrepareFailed);
  EXPECT_TRUE(started.empty());
  fs::permissions(CheckedInstallerDir(), fs::perms(0755));

  // A build without a publisher key refuses every installer.
  o.publisher = "not-a-key";
  EXPECT_EQ(LaunchDovrinSetup(Context(), o).Message(), kDownloadFailed);
  EXPECT_TRUE(started.empty());

  fs::remove(config::AgentConfigFile());
  EXPECT_EQ(LaunchDovrinSetup(Context(), o).Message(), kDownloadFailed);
}

}  // namespace
}  // namespace qel::dovrinpkg
