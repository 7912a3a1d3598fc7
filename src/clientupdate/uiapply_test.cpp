#include "clientupdate/uiapply.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "controlserver/release.h"
#include "fixtures/environment.h"
#include "fixtures/flood.h"
#include "platform/commands.h"
#include "platform/filemove.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "setup/setup.h"

#include "platform/programfiles.h"
#include "platform/sim/simrunner.h"

namespace {
// The programs' file names on this platform.
const std::string kUiProgramFile = qel::platform::ProgramFile(qel::platform::kRunnerProgram);
const std::string kEngineProgramFile = qel::platform::ProgramFile(qel::platform::kEngineProgram);
}  // namespace

namespace qel::clientupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controlserver::MakeClientRelease;
using controlserver::TestBuildReleaseKey;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes a file, with its folders.
Error put(const fs::path& p, std::string_view data) {
  if (Error e = MakeDirs(p.parent_path())) return e;
  return WriteFileAtomic(p, data);
}

const std::map<std::string, std::string> kFiles = {
    {kUiProgramFile, "new ui"},
    {kEngineProgramFile, "new engine"},
};

TEST(UiApplyArgs, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::int64_t pid;
    std::vector<std::string> pass;
    bool apply;
  };
  std::vector<Case> cases = {
      {{}, "", 0, {}, false},
      {{"-listen", "127.0.0.1:1"}, "", 0, {}, false},
      {{"--apply-ui-client=C:\\QEL", "--wait-pid=42"}, "C:\\QEL", 42, {}, true},
      {{"--apply-ui-client=\"C:\\Program Files\\QEL\"\"", "--wait-pid=7"},
       "C:\\Program Files\\QEL",
       7,
       {},
       true},
      {{"--apply-ui-client=  ", "--wait-pid=7"}, "  ", 7, {}, false},
      {{"--apply-ui-client="}, "", 0, {}, false},
      {{"--apply-ui-client=a", "--wait-pid=x1"}, "a", 0, {}, true},
      {{"--apply-ui-client=a", "--wait-pid=12abc"}, "a", 0, {}, true},
      {{"--apply-ui-client=a", "--wait-pid=-3"}, "a", -3, {}, true},
      // A later flag replaces an earlier one; other arguments are skipped.
      {{"--apply-ui-client=a", "x", "--wait-pid=1", "--apply-ui-client=b", "--wait-pid=2"},
       "b",
       2,
       {},
       true},
      // Everything after a lone "--" is passed on, flags included.
      {{"--apply-ui-client=a", "--", "--wait-pid=9", "--", "open"},
       "a",
       0,
       {"--wait-pid=9", "--", "open"},
       true},
      {{"--", "--apply-ui-client=a"}, "", 0, {"--apply-ui-client=a"}, false},
  };
  for (const auto& c : cases) {
    UiApplyArgs a = ParseUiApply(c.args);
    EXPECT_EQ(a.launch_dir.string(), c.dir) << c.args.size();
    EXPECT_EQ(a.pid, c.pid) << c.dir;
    EXPECT_EQ(a.pass, c.pass) << c.dir;
    EXPECT_EQ(a.apply, c.apply) << c.dir;
  }
}

TEST(UiApplyArgs, SkipFlagIsAddedOnce) {
  EXPECT_EQ(withSkipUiApply({}), std::vector<std::string>{"--skip-ui-apply"});
  EXPECT_EQ(withSkipUiApply({"a", "--skip-ui-apply"}),
            (std::vector<std::string>{"a", "--skip-ui-apply"}));
  EXPECT_EQ(withSkipUiApply({"--skip-ui-apply=1"}),
            (std::vector<std::string>{"--skip-ui-apply=1", "--skip-ui-apply"}));
}

// A test root with a staged release, a fake clock and the apply mode's calls recorded.
class UiApply : public ::testing::Test {
 protected:
  void SetUp() override {
    release = MakeClientRelease(TestBuildReleaseKey(), kFiles);
    auto m = verifyManifest(AsBytes(release.manifest), release.signature);
    ASSERT_TRUE(m) << m.error().Message();
    manifest = *m;
    env.clock = &clock;
    env.pause = [this](Duration d) {
      paused += d;
      clock.Advance(d);
    };
    env.wait_process = [this](std::uint32_t pid, Duration limit) -> Error {
      waited_pid = pid;
      wait_limit = limit;
      return wait_result;
    };
    env.agent_service = [this] { return agent; };
    env.install = [this](const fs::path& target, const StagedPackage& p) -> Error {
      installs.push_back(target);
      if (locked_tries > 0) {
        --locked_tries;
        return Error("the file is being used by another process");
      }
      return installVerifiedUi(target, p);
    };
    env.start_ui = [this](const fs::path& folder, const std::vector<std::string>& args) {
      started.push_back({folder, args});
      return Error();
    };
  }
  void stage() {
    ASSERT_FALSE(stageUiPackage(release.package, manifest, release.manifest, release.signature));
  }
  // A copy installed by an earlier update (so the apply may replace it), of an older version.
  fs::path ownCopy(const fs::path& dir) {
    auto older = MakeClientRelease(TestBuildReleaseKey(),
                                   {{kUiProgramFile, "old ui"}, {kEngineProgramFile, "old"}},
                                   "2026.11.01-q1");
    auto m = verifyManifest(AsBytes(older.manifest), older.signature);
    EXPECT_TRUE(m);
    EXPECT_FALSE(installVerifiedUi(dir, {*m, older.package}));
    return dir;
  }
  std::string file(const fs::path& p) {
    auto d = ReadFileLimited(p, 1 << 20);
    return d ? *d : "<missing>";
  }

  fixtures::TempRoot root;
  controlserver::AgentRelease release;
  Manifest manifest;
  FakeClock clock;
  ApplyEnv env;
  Duration paused{};
  std::uint32_t waited_pid = 0;
  Duration wait_limit{};
  Error wait_result;
  bool agent = false;
  int locked_tries = 0;
  std::vector<fs::path> installs;
  std::vector<std::pair<fs::path, std::vector<std::string>>> started;
};

TEST_F(UiApply, WaitForProcessPausesByOutcome) {
  struct Case {
    std::int64_t pid;
    Error result;
    Duration pause;
  };
  std::vector<Case> cases = {
      {0, {}, 400ms},
      {-5, {}, 400ms},
      {77, {}, 300ms},
      {77, platform::ErrWaitTimeout, 300ms},
      {77, platform::SystemError(87), 1s},
      {std::int64_t{1} << 40, {}, 1s},
  };
  for (const auto& c : cases) {
    paused = {};
    waited_pid = 0;
    wait_result = c.result;
    waitForProcess(c.pid, env);
    EXPECT_EQ(paused, c.pause) << c.pid;
    if (c.pid == 77) {
      EXPECT_EQ(waited_pid, 77u);
      EXPECT_EQ(wait_limit, Duration(20s));
    }
  }
}

TEST_F(UiApply, InstallsIntoOurLaunchFolderWithShortcutsAndStartsWithTheSkipFlag) {
  fs::path launch = ownCopy(root.path() / "Apps" / "QEL");
  ASSERT_FALSE(put(setup::DesktopDir() / "QEL Gateway.lnk", std::string_view("x")));
  stage();
  ASSERT_FALSE(ApplyUiClient(launch, 0, {"--open", "x"}, env));
  EXPECT_EQ(file(launch / kUiProgramFile), "new ui");
  EXPECT_EQ(file(launch / "release-version.txt"), "2026.12.01-q2\n");
  EXPECT_FALSE(fs::exists(uiUpdateDir() / "ready"));
  EXPECT_FALSE(fs::exists(uiUpdateDir() / "next.meta"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, launch);
  EXPECT_EQ(started[0].second, (std::vector<std::string>{"--open", "x", "--skip-ui-apply"}));
  // QEL.lnk replaces the older name on the desktop and goes into the Start menu.
  EXPECT_FALSE(fs::exists(setup::DesktopDir() / "QEL Gateway.lnk"));
  auto appdata = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  ASSERT_TRUE(appdata);
  for (const fs::path& lnk :
       {setup::DesktopDir() / "QEL.lnk",
        *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "QEL.lnk"}) {
    auto t = platform::ReadShortcut(lnk);
    ASSERT_TRUE(t) << lnk;
    EXPECT_EQ(t->program, (launch / kUiProgramFile).string());
    EXPECT_EQ(t->dir, launch);
    EXPECT_EQ(t->icon.string(), (launch / kUiProgramFile).string() + ",0");
  }
}

TEST_F(UiApply, ForeignOrStagingLaunchFolderGoesToThePerUserFolder) {
  fs::path downloads = root.path() / "Users" / "op" / "Downloads";
  ASSERT_FALSE(put(downloads / kUiProgramFile, std::string_view("old ui")));
  ASSERT_FALSE(put(downloads / "holiday.jpg", std::string_view("photo")));
  stage();
  fs::path staged_ui = uiUpdateDir() / "next";
  EXPECT_FALSE(launchDirUsable(staged_ui));
  EXPECT_FALSE(launchDirUsable(fs::path(upper(staged_ui.string()))));
  EXPECT_FALSE(launchDirUsable(""));
  EXPECT_FALSE(launchDirUsable("."));
  EXPECT_TRUE(launchDirUsable(downloads));

  ASSERT_FALSE(ApplyUiClient(downloads, 0, {}, env));
  // The download folder is refused (and kept whole) without waiting out the retries.
  EXPECT_EQ(installs, (std::vector<fs::path>{downloads, uiUserInstallDir()}));
  EXPECT_EQ(paused, Duration(400ms));
  EXPECT_EQ(file(downloads / kUiProgramFile), "old ui");
  EXPECT_EQ(file(downloads / "holiday.jpg"), "photo");
  fs::path user = uiUserInstallDir();
  EXPECT_EQ(file(user / kUiProgramFile), "new ui");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, user);
  EXPECT_EQ(started[0].second, std::vector<std::string>{"--skip-ui-apply"});
  EXPECT_TRUE(platform::ReadShortcut(setup::DesktopDir() / "QEL.lnk"));
  EXPECT_FALSE(fs::exists(uiUpdateDir() / "ready"));

  // The staged UI started by hand from the staging folder installs for the user too.
  started.clear();
  stage();
  ASSERT_FALSE(ApplyUiClient(staged_ui, 0, {}, env));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, user);
}

TEST_F(UiApply, LockedFilesAreRetriedForTwentySecondsThenThePerUserFolderTakesIt) {
  fs::path launch = ownCopy(root.path() / "Apps" / "QEL");
  stage();
  locked_tries = 5;
  ASSERT_FALSE(installStagedUiInto(launch, env));
  EXPECT_EQ(installs.size(), 6u);
  EXPECT_EQ(paused, Duration(5 * 300ms));
  EXPECT_EQ(file(launch / kUiProgramFile), "new ui");

  // Held open for good: 20 s of tries, then the per-user folder.
  ownCopy(launch);
  stage();
  installs.clear();
  paused = {};
  locked_tries = 1000;
  Error e = installStagedUiInto(launch, env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "the file is being used by another process");
  EXPECT_GE(paused, Duration(20s) - 300ms);
  EXPECT_LE(paused, Duration(20s) + 300ms);
  EXPECT_EQ(installs.size(), 68u);  // the first try and one every 300 ms until 20 s have passed

  installs.clear();
  locked_tries = 68;
  ASSERT_FALSE(ApplyUiClient(launch, 0, {}, env));
  ASSERT_EQ(installs.size(), 69u);
  EXPECT_EQ(installs.back(), uiUserInstallDir());
  EXPECT_EQ(file(launch / kUiProgramFile), "old ui");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, uiUserInstallDir());
}

// The old UI still runs from the launch folder (its program is held open, as Windows holds a
// running program's image): the real install is tried there for 20 s, then the per-user folder
// takes the update; an old UI that ends during the tries is replaced in its own folder.
TEST_F(UiApply, ARunningOldUiIsWaitedForThenThePerUserFolderTakesTheUpdate) {
  fs::path launch = ownCopy(root.path() / "Apps" / "QEL");
  stage();
  ASSERT_FALSE(platform::HoldFileOpen(launch / kUiProgramFile));
  ASSERT_FALSE(ApplyUiClient(launch, 0, {"--open"}, env));
  EXPECT_GE(paused, Duration(20s));
  EXPECT_EQ(file(launch / kUiProgramFile), "old ui");
  EXPECT_EQ(file(uiUserInstallDir() / kUiProgramFile), "new ui");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, uiUserInstallDir());
  EXPECT_EQ(started[0].second, (std::vector<std::string>{"--open", "--skip-ui-apply"}));
  for (const auto& entry : fs::directory_iterator(launch.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "QEL");
  }

  stage();
  started.clear();
  paused = {};
  env.pause = [this, launch](Duration d) {
    paused += d;
    clock.Advance(d);
    if (paused >= Duration(1500ms)) (void)platform::ReleaseHeldFile(launch / kUiProgramFile);
  };
  ASSERT_FALSE(ApplyUiClient(launch, 0, {}, env));
  EXPECT_LT(paused, Duration(3s));
  EXPECT_EQ(file(launch / kUiProgramFile), "new ui");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, launch);
}

TEST_F(UiApply, WithNoFolderToInstallTheOldUiStartsAndTheStageStays) {
  fs::path launch = ownCopy(root.path() / "Apps" / "QEL");
  stage();
  locked_tries = 1000;
  ASSERT_FALSE(ApplyUiClient(launch, 0, {"--skip-ui-apply"}, env));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, launch);
  EXPECT_EQ(started[0].second, std::vector<std::string>{"--skip-ui-apply"});
  EXPECT_TRUE(fs::exists(uiUpdateDir() / "ready"));

  // Without a UI in the launch folder the install's error is the result.
  started.clear();
  Error e = ApplyUiClient(root.path() / "nowhere", 0, {}, env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "the file is being used by another process");
  EXPECT_TRUE(started.empty());

  // A stage that no longer verifies is not installed anywhere.
  locked_tries = 0;
  ASSERT_FALSE(put(uiUpdateDir() / "next" / "client.zip", std::string_view("junk")));
  installs.clear();
  EXPECT_TRUE(ApplyUiClient(root.path() / "nowhere", 0, {}, env));
  EXPECT_TRUE(installs.empty());
}

TEST_F(UiApply, AgentServiceInstallsTheMachineWideCopyAndTheApplyWaits) {
  agent = true;
  fs::path launch = ownCopy(root.path() / "Apps" / "QEL");
  stage();
  // The agent does not update within 45 s: the launch folder is installed instead.
  ASSERT_FALSE(ApplyUiClient(launch, 0, {"a"}, env));
  EXPECT_GE(paused, Duration(45s));
  EXPECT_LE(paused, Duration(45s) + 400ms + 500ms);
  EXPECT_FALSE(fs::exists(uiInstallDir()));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, launch);

  // The agent has installed the stage's program: start it there with the arguments unchanged.
  started.clear();
  stage();
  ASSERT_FALSE(put(uiInstallDir() / kUiProgramFile, std::string_view("new ui")));
  ASSERT_FALSE(put(uiInstallDir() / "release-version.txt", std::string_view("2026.12.01-q2")));
  EXPECT_TRUE(installedUiReady(uiInstallDir()));
  paused = {};
  ASSERT_FALSE(ApplyUiClient(launch, 0, {"a"}, env));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, uiInstallDir());
  EXPECT_EQ(started[0].second, std::vector<std::string>{"a"});
  EXPECT_EQ(paused, Duration(400ms));
}

TEST_F(UiApply, InstalledUiReadyCases) {
  fs::path dir = uiInstallDir();
  // No stage at all: ready exactly when the program is there (the agent cleared the stage).
  EXPECT_FALSE(installedUiReady(dir));
  ASSERT_FALSE(put(dir / kUiProgramFile, std::string_view("old ui")));
  EXPECT_TRUE(installedUiReady(dir));
  stage();
  EXPECT_FALSE(installedUiReady(dir));  // another program than the stage's
  ASSERT_FALSE(put(dir / kUiProgramFile, std::string_view("new ui")));
  EXPECT_TRUE(installedUiReady(dir));  // no version file
  ASSERT_FALSE(put(dir / "release-version.txt", std::string_view("2026.11.01-q9")));
  EXPECT_FALSE(installedUiReady(dir));  // the stage is newer than what the folder says
  ASSERT_FALSE(put(dir / "release-version.txt", std::string_view("2026.12.01-q2")));
  EXPECT_TRUE(installedUiReady(dir));
  // A broken signature, or a stage folder without its manifest, is not ready.
  ASSERT_FALSE(put(uiUpdateDir() / "next" / "manifest.sig", std::string_view("AA==")));
  EXPECT_FALSE(installedUiReady(dir));
  fs::remove(uiUpdateDir() / "next" / "manifest.json");
  EXPECT_FALSE(installedUiReady(dir));
}

TEST_F(UiApply, AgentServiceFromTheServiceManager) {
  auto& scm = platform::SystemServiceManager();
  EXPECT_FALSE(agentServiceInstalled(scm));
  platform::ServiceConfig c;
  c.name = "QELGateway2Agent";
  c.binary_path = "\"C:\\Program Files\\QELGateway2\\qel-agent2.exe\"";
  ASSERT_FALSE(scm.Create(c));
  EXPECT_TRUE(agentServiceInstalled(scm));
}

TEST_F(UiApply, RelaunchCommandLine) {
  fs::path program = root.path() / "Apps" / "Q\"EL's" / kUiProgramFile;
  // Without a staged engine the UI itself is started from its quoted path.
  std::string self = "\"" + (root.path() / "Apps" / "QEL's" / kUiProgramFile).string() + "\"";
  EXPECT_EQ(uiRelaunchCommand(program, 12), self);
  EXPECT_EQ(uiRelaunchCommand("  ", 12), "\"\"");
  stage();
  EXPECT_EQ(uiRelaunchCommand(program, 4321),
            "\"" + (uiUpdateDir() / "next" / kEngineProgramFile).string() +
                "\" --apply-ui-client=\"" + (root.path() / "Apps" / "QEL's").string() +
                "\" --wait-pid=4321");
  // The engine's own command line reads back as the apply mode's arguments.
  auto words = platform::SplitCommandLine(uiRelaunchCommand(program, 4321));
  auto args = ParseUiApply({words.begin() + 1, words.end()});
  EXPECT_TRUE(args.apply);
  EXPECT_EQ(args.launch_dir, root.path() / "Apps" / "QEL's");
  EXPECT_EQ(args.pid, 4321);
  // A folder ending in a backslash keeps it, and the process id stays an argument of its own.
  fs::path odd = root.path() / "Apps" / "QEL\\" / kUiProgramFile;
  words = platform::SplitCommandLine(uiRelaunchCommand(odd, 9));
  ASSERT_EQ(words.size(), 3u);
  args = ParseUiApply({words.begin() + 1, words.end()});
  EXPECT_EQ(args.launch_dir, odd.parent_path());
  EXPECT_EQ(args.pid, 9);

  // The management service gets the command line as one PowerShell literal, quotes doubled.
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped(runner);
  runner->On("powershell", platform::AnyArgs(), {});
  ASSERT_FALSE(startOutsideJob("\"C:\\a b\\x.exe\" --apply-ui-client=\"C:\\it's\""));
  auto calls = runner->CallsOf("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{
                "-NoProfile", "-WindowStyle", "Hidden", "-Command",
                "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
                "@{CommandLine='\"C:\\a b\\x.exe\" --apply-ui-client=\"C:\\it''s\"'} | Out-Null"}));
  EXPECT_TRUE(calls[0].hidden);
  runner->On("powershell", platform::AnyArgs(), {.exit_code = 1});
  EXPECT_TRUE(startOutsideJob("x"));
}

TEST_F(UiApply, StagedEngineRunsOnlyWhenItMatchesTheSignedPackage) {
  stage();
  auto ok = verifiedStagedEngine();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, uiUpdateDir() / "next" / kEngineProgramFile);

  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped(runner);
  runner->On("powershell", platform::AnyArgs(), {});
  fs::path program = root.path() / "Apps" / "QEL" / kUiProgramFile;
  // An engine file swapped after staging is not run: the stage goes and the UI starts itself.
  ASSERT_FALSE(WriteFileAtomic(uiUpdateDir() / "next" / kEngineProgramFile,
                               std::string_view("evil engine")));
  RestartUiClient(program);
  EXPECT_FALSE(fs::exists(uiUpdateDir()));
  auto calls = runner->CallsOf("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].args.back().find("CommandLine='\"" + program.string() + "\"'"),
            std::string::npos)
      << calls[0].args.back();

  // A stage whose signature no longer holds is removed as well.
  stage();
  ASSERT_FALSE(put(uiUpdateDir() / "next" / "manifest.sig", std::string_view("AA==")));
  auto bad = verifiedStagedEngine();
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(uiUpdateDir()));

  // A good stage hands over with this process's id.
  stage();
  runner->ClearCalls();
  RestartUiClient(program);
  calls = runner->CallsOf("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].args.back().find("--wait-pid=" + std::to_string(platform::CurrentProcessId()) +
                                      "'}"),
            std::string::npos)
      << calls[0].args.back();
  EXPECT_TRUE(fs::exists(uiUpdateDir() / "ready"));
}

TEST_F(UiApply, OlderShortcutsAreRetargeted) {
  fs::path fresh = root.path() / "Users" / "op" / "AppData" / "Local" / "QEL" / "client";
  ASSERT_FALSE(put(fresh / kUiProgramFile, std::string_view("new ui")));
  ASSERT_FALSE(put(fresh / "release-version.txt", std::string_view("2026.12.01-q2\n")));
  fs::path older = root.path() / "Tools" / "QEL";
  ASSERT_FALSE(put(older / "release-version.txt", std::string_view("2026.10.01-q1")));
  fs::path same = root.path() / "Other" / "QEL";
  ASSERT_FALSE(put(same / "release-version.txt", std::string_view("2026.12.01-Q2")));
  fs::path machine = root.path() / "Program Files" / "QELGateway2" / "client";

  auto put = [](const fs::path& lnk, const fs::path& target) {
    platform::ShortcutTarget t;
    t.program = target.string();
    t.args = {"--keep"};
    t.dir = target.parent_path();
    EXPECT_FALSE(platform::WriteShortcut(lnk, t));
    return lnk;
  };
  auto appdata = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  ASSERT_TRUE(appdata);
  fs::path menu = *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Sub";
  std::string upper = kUiProgramFile;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::path moved1 = put(setup::DesktopDir() / "Old.lnk", older / upper);
  fs::path moved2 = put(menu / "Deep.lnk", older / kUiProgramFile);
  fs::path kept_same = put(setup::CommonDesktopDir() / "Same.lnk", same / kUiProgramFile);
  fs::path kept_machine = put(setup::DesktopDir() / "Agent.lnk", machine / kUiProgramFile);
  fs::path kept_other = put(setup::DesktopDir() / "Notes.lnk", older / "notepad.exe");

  retargetOlderShortcuts(fresh / kUiProgramFile);
  for (const fs::path& lnk : {moved1, moved2}) {
    auto t = platform::ReadShortcut(lnk);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->program, (fresh / kUiProgramFile).string()) << lnk;
    EXPECT_EQ(t->dir, fresh);
    EXPECT_EQ(t->icon.string(), (fresh / kUiProgramFile).string() + ",0");
    EXPECT_EQ(t->args, std::vector<std::string>{"--keep"});
  }
  EXPECT_EQ(platform::ReadShortcut(kept_same)->program, (same / kUiProgramFile).string());
  EXPECT_EQ(platform::ReadShortcut(kept_machine)->program, (machine / kUiProgramFile).string());
  EXPECT_EQ(platform::ReadShortcut(kept_other)->program, (older / "notepad.exe").string());

  // Without a version beside the new program nothing is touched.
  put(moved1, older / kUiProgramFile);
  fs::remove(fresh / "release-version.txt");
  retargetOlderShortcuts(fresh / kUiProgramFile);
  EXPECT_EQ(platform::ReadShortcut(moved1)->program, (older / kUiProgramFile).string());
}

// A folder that cannot be listed for another reason than a refused permission (here: no
// descriptor left to open it) is skipped, and the walk goes on with the rest of its search folder.
TEST_F(UiApply, AFolderThatCannotBeListedIsSkippedAndTheWalkGoesOn) {
  if (!fixtures::ShortageTestable()) return;
  fs::path fresh = root.path() / "Users" / "op" / "AppData" / "Local" / "QEL" / "client";
  ASSERT_FALSE(put(fresh / kUiProgramFile, std::string_view("new ui")));
  ASSERT_FALSE(put(fresh / "release-version.txt", std::string_view("2026.12.01-q2\n")));
  fs::path older = root.path() / "Tools" / "QEL";
  ASSERT_FALSE(put(older / "release-version.txt", std::string_view("2026.10.01-q1")));
  platform::ShortcutTarget t;
  t.program = (older / kUiProgramFile).string();
  t.dir = older;
  // Beside each shortcut folder a folder ten levels deep, deeper than the descriptors allow.
  std::vector<fs::path> shortcuts;
  for (int i = 0; i < 8; i++) {
    fs::path deep = setup::DesktopDir() / ("deep" + std::to_string(i));
    shortcuts.push_back(deep / "Near.lnk");
    for (int level = 0; level < 10; level++) deep /= "d";
    ASSERT_TRUE(fs::create_directories(deep));
    shortcuts.push_back(setup::DesktopDir() / ("s" + std::to_string(i)) / "Old.lnk");
  }
  for (const fs::path& lnk : shortcuts) ASSERT_FALSE(platform::WriteShortcut(lnk, t)) << lnk;
  {
    fixtures::DescriptorSqueeze squeeze;
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur += 5;  // a folder and the one above it, and the shortcut's own files
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    retargetOlderShortcuts(fresh / kUiProgramFile);
  }
  for (const fs::path& lnk : shortcuts) {
    auto got = platform::ReadShortcut(lnk);
    ASSERT_TRUE(got) << lnk;
    EXPECT_EQ(got->program, (fresh / kUiProgramFile).string()) << lnk;
  }
}

TEST_F(UiApply, SearchFoldersDropBlanksAndRepeats) {
  auto appdata = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  ASSERT_TRUE(appdata);
  EXPECT_EQ(shortcutSearchDirs().size(), 4u);
  fixtures::EnvOverride env_over("ProgramData", std::nullopt);
  auto dirs = shortcutSearchDirs();
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], setup::DesktopDir());
  EXPECT_EQ(dirs[1], setup::CommonDesktopDir());
  EXPECT_EQ(dirs[2], *appdata / "Microsoft" / "Windows" / "Start Menu");
  // The same folder under another case counts once.
  env_over.Set("ProgramData", upper(appdata->string()));
  EXPECT_EQ(shortcutSearchDirs().size(), 3u);
  env_over.Set("ProgramData", "   ");
  EXPECT_EQ(shortcutSearchDirs().size(), 3u);
}

TEST_F(UiApply, DirectInstallNeedsWindows10) {
  fs::path kernel = platform::PlatformRoot() / ".kernel";
  EXPECT_TRUE(uiClientOS());
  ASSERT_FALSE(put(kernel / "os-version", std::string_view("6.3.9600")));
  EXPECT_FALSE(uiClientOS());
  Error e = InstallUiClient(Context(), "http://127.0.0.1:1", root.path() / "client");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "клиент поддерживается начиная с Windows 10");
  ASSERT_FALSE(put(kernel / "os-version", std::string_view("10.0.10240")));
  EXPECT_TRUE(uiClientOS());
}

}  // namespace
}  // namespace qel::clientupdate
