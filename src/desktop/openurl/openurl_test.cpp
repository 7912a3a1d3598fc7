#include "desktop/openurl/openurl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>

#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;

// A started program as the test scripts it: it exits after `lives` of virtual time (never when
// negative) and shows its window after `window_after`.
struct Script {
  Duration lives = Duration(-1);
  Duration window_after = Duration(-1);
  bool fails_to_start = false;
};

class FakeWorld {
 public:
  // A started program; it outlives the handle that the code under test drops.
  struct ProcState {
    Script s;
    TimePoint started;
    bool killed = false;
    std::string program;
  };
  bool alive(const ProcState& p) const {
    return !p.killed && (p.s.lives < Duration::zero() || now_ - p.started < p.s.lives);
  }
  struct Proc final : platform::Process {
    FakeWorld* w;
    std::shared_ptr<ProcState> st;
    platform::ProcessId Pid() const override { return 1; }
    Result<platform::ExitStatus> Wait() override { return platform::ExitStatus{}; }
    Result<platform::ExitStatus> Wait(const Context&) override { return Wait(); }
    Result<platform::ExitStatus> WaitFor(Duration) override { return Wait(); }
    std::optional<platform::ExitStatus> Exited() override {
      if (w->alive(*st)) return std::nullopt;
      return platform::ExitStatus{};
    }
    Error Kill() override {
      st->killed = true;
      w->killed.push_back(st->program);
      return {};
    }
    Error KillGroup() override { return Kill(); }
    platform::PipeWriterPtr Stdin() const override { return nullptr; }
    platform::PipeReaderPtr Stdout() const override { return nullptr; }
    platform::PipeReaderPtr Stderr() const override { return nullptr; }
  };

  OpenEnv Env() {
    OpenEnv e;
    e.browsers = browsers;
    e.handlers = handlers;
    e.viewer_programs = viewers;
    e.exists = [this](const fs::path& p) { return existing.count(p.string()) > 0; };
    e.start = [this](const platform::ProcessOptions& o) -> Result<platform::ProcessPtr> {
      started.push_back(o);
      Script s = scripts[o.program];
      if (s.fails_to_start) return Unexpected(Error("start " + o.program + ": failed"));
      auto st = std::make_shared<ProcState>(ProcState{s, now_, false, o.program});
      procs.push_back(st);
      auto p = std::make_unique<Proc>();
      p->w = this;
      p->st = st;
      return platform::ProcessPtr(std::move(p));
    };
    e.activate = [this](std::string_view title) {
      activations.emplace_back(title);
      for (const auto& p : procs) {
        if (alive(*p) && p->s.window_after >= Duration::zero() &&
            now_ - p->started >= p->s.window_after) {
          return true;
        }
      }
      return other_viewer_window;
    };
    e.now = [this] { return now_; };
    e.sleep = [this](Duration d) { now_ += d; };
    return e;
  }
  std::string commandLine(std::size_t i) const {
    std::string out = started.at(i).program;
    for (const auto& a : started.at(i).args) out += " " + a;
    return out;
  }

  std::vector<fs::path> browsers, viewers;
  std::vector<std::vector<std::string>> handlers;
  std::set<std::string> existing;
  std::map<std::string, Script> scripts;
  bool other_viewer_window = false;
  std::vector<platform::ProcessOptions> started;
  std::vector<std::shared_ptr<ProcState>> procs;
  std::vector<std::string> killed, activations;
  TimePoint now_{};
};

TEST(OpenURL, BrowserThenHandlersWithTheAddressAsOneArgument) {
  FakeWorld w;
  w.browsers = {"/missing/edge", "/b/chrome"};
  w.handlers = {{"explorer"}, {"rundll32", "url.dll,FileProtocolHandler"}};
  const std::string url = "https://x.example/a b?c=1&d=\"e\"";
  ASSERT_FALSE(OpenURL(w.Env(), url)) << "no browser exists: a handler opens it";
  ASSERT_EQ(w.started.size(), 1u);
  EXPECT_EQ(w.started[0].program, "explorer");
  EXPECT_EQ(w.started[0].args, std::vector<std::string>{url});

  w.existing = {"/b/chrome"};
  w.started.clear();
  ASSERT_FALSE(OpenURL(w.Env(), url));
  EXPECT_EQ(w.started.at(0).args, (std::vector<std::string>{"--new-window", url}));

  w.existing.clear();
  w.started.clear();
  w.scripts["explorer"].fails_to_start = true;
  ASSERT_FALSE(OpenURL(w.Env(), url));
  EXPECT_EQ(w.commandLine(1), "rundll32 url.dll,FileProtocolHandler " + url);

  w.scripts["rundll32"].fails_to_start = true;
  EXPECT_TRUE(OpenURL(w.Env(), url));
}

TEST(OpenURL, OnlyWebAddressesAreOpened) {
  FakeWorld w;
  w.handlers = {{"xdg-open"}};
  for (std::string bad : {"file:///etc/passwd", "C:\\Windows\\system32\\calc.exe", "calc",
                          "javascript:alert(1)", "--help", "ms-settings:"}) {
    Error err = OpenURL(w.Env(), bad);
    EXPECT_EQ(err.Message(), "only http and https addresses are opened") << bad;
    EXPECT_TRUE(OpenURLApp(w.Env(), bad, 1, 1)) << bad;
    EXPECT_TRUE(OpenURLAppMaximized(w.Env(), bad)) << bad;
  }
  EXPECT_EQ(OpenURL(w.Env(), "").Message(), "empty url");
  EXPECT_EQ(OpenURLAppMaximized(w.Env(), "").Message(), "empty url");
  EXPECT_TRUE(w.started.empty());
  EXPECT_FALSE(OpenURL(w.Env(), "HTTP://Example.invalid/"));
}

TEST(OpenURLApp, SizeDefaultsAndFallback) {
  struct Case {
    int w, h;
    std::string size;
  } cases[] = {{0, -1, "--window-size=1280,800"},
               {640, 0, "--window-size=640,800"},
               {-5, 480, "--window-size=1280,480"},
               {1024, 768, "--window-size=1024,768"}};
  for (const auto& c : cases) {
    FakeWorld w;
    w.browsers = {"/b/chromium"};
    w.existing = {"/b/chromium"};
    ASSERT_FALSE(OpenURLApp(w.Env(), "http://127.0.0.1:1/", c.w, c.h));
    EXPECT_EQ(w.commandLine(0), "/b/chromium --app=http://127.0.0.1:1/ " + c.size);
  }
  FakeWorld w;
  w.browsers = {"/b/chromium"};
  w.existing = {"/b/chromium"};
  w.scripts["/b/chromium"].fails_to_start = true;
  w.handlers = {{"xdg-open"}};
  ASSERT_FALSE(OpenURLApp(w.Env(), "http://h/", 0, 0));
  // The app start failed, the new-window start failed, the handler opened it.
  EXPECT_EQ(w.commandLine(2), "xdg-open http://h/");
}

TEST(OpenURLAppMaximized, ViewerCandidatesInOrder) {
  const std::string url = "http://127.0.0.1:5000/";
  struct Case {
    std::string name;
    std::map<std::string, Script> scripts;
    bool other_window;
    std::vector<std::string> want_started;  // programs, in order
    std::vector<std::string> want_killed;
    bool want_ok;
  } cases[] = {
      {"first shows its window",
       {{"/g/one", {.window_after = 300ms}}},
       false,
       {"/g/one"},
       {},
       true},
      {"first exits at once, second shows",
       {{"/g/one", {.lives = 0ms}}, {"/g/two", {.window_after = 0ms}}},
       false,
       {"/g/one", "/g/two"},
       {},
       true},
      {"first never shows a window: killed after 12 s",
       {{"/g/two", {.window_after = 1s}}},
       false,
       {"/g/one", "/g/two"},
       {"/g/one"},
       true},
      {"window shows but the program exits within 600 ms",
       {{"/g/one", {.lives = 500ms, .window_after = 100ms}},
        {"/g/two", {.lives = 1s, .window_after = 0ms}}},
       false,
       {"/g/one", "/g/two"},
       {},
       true},
      {"an earlier viewer's window counts", {}, true, {"/g/one"}, {}, true},
      {"no viewer: a 1600 by 900 application window",
       {{"/g/one", {.fails_to_start = true}}, {"/g/two", {.lives = 0ms}}},
       false,
       {"/g/one", "/g/two", "/b/chromium"},
       {},
       true},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    w.viewers = {"/g/one", "/g/two"};
    w.browsers = {"/b/chromium"};
    w.existing = {"/b/chromium"};
    w.scripts = c.scripts;
    w.other_viewer_window = c.other_window;
    Error err = OpenURLAppMaximized(w.Env(), url);
    EXPECT_EQ(!err, c.want_ok) << c.name;
    std::vector<std::string> programs;
    for (const auto& o : w.started) programs.push_back(o.program);
    EXPECT_EQ(programs, c.want_started) << c.name;
    EXPECT_EQ(w.killed, c.want_killed) << c.name;
    for (std::size_t i = 0; i < w.started.size(); ++i) {
      if (w.started[i].program.starts_with("/g/")) {
        EXPECT_EQ(w.started[i].args, std::vector<std::string>{"--screen-viewer=" + url}) << c.name;
      } else {
        EXPECT_EQ(w.commandLine(i), "/b/chromium --app=" + url + " --window-size=1600,900")
            << c.name;
      }
    }
    for (const auto& t : w.activations) EXPECT_EQ(t, "QEL Screen");
  }
}

TEST(OpenURLAppMaximized, KillComesAtTwelveSeconds) {
  FakeWorld w;
  w.viewers = {"/g/one"};
  TimePoint t0 = w.now_;
  EXPECT_EQ(OpenURLAppMaximized(w.Env(), "http://h/").Message(),
            "не удалось открыть окно QEL Screen (нужен QEL-Gateway.exe)");
  EXPECT_EQ(w.killed, std::vector<std::string>{"/g/one"});
  EXPECT_EQ(w.now_ - t0, 12s);
  EXPECT_EQ(w.activations.size(), 121u);  // at 0, 100 ms, ... 12 s
}

class GatewayCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    fs::create_directories(product::InstallDir());
    fs::create_directories(product::ConfigDir());
    ::chmod(product::ConfigDir().c_str(), 0755);
  }
  void TearDown() override { product::UseClassic(); }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  static void writeConfig(const std::string& gateway_exe, mode_t mode) {
    fs::path f = product::ConfigDir() / "agent.json";
    std::ofstream(f) << nlohmann_like(gateway_exe);
    ::chmod(f.c_str(), mode);
  }
  static std::string nlohmann_like(const std::string& p) {
    return "{\"token\": \"t\", \"gateway_exe\": \"" + p + "\"}";
  }
  fixtures::TempRoot root_;
};

TEST_F(GatewayCandidatesTest, ConfiguredProgramFirstAndDuplicatesOnce) {
  fs::path custom = root_.path() / "Tools" / "viewer.exe";
  touch(custom);
  fs::path display = product::InstallDir() / "QEL.GATEWAY 2.0.exe";
  touch(display);
  touch(product::InstallDir() / "qel-gateway2.exe");
  writeConfig("  " + custom.string() + "  ", 0644);
  auto got = GatewayExecutableCandidates();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], custom);
  EXPECT_EQ(got[1], display);
  EXPECT_EQ(got[2], product::InstallDir() / "qel-gateway2.exe");

  // The configured path names the install folder's program in other letter case: listed once.
  std::string upper = display.string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fs::path shouty = upper;
  // On a case-sensitive file system the other spelling does not exist; make it.
  touch(shouty);
  writeConfig(shouty.string(), 0644);
  got = GatewayExecutableCandidates();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], shouty);
  EXPECT_EQ(got[1], product::InstallDir() / "qel-gateway2.exe");
}

TEST_F(GatewayCandidatesTest, ConfigThatUsersMayChangeIsNotTrusted) {
  fs::path custom = root_.path() / "Tools" / "viewer.exe";
  touch(custom);
  writeConfig(custom.string(), 0666);
  for (const auto& p : GatewayExecutableCandidates()) EXPECT_NE(p, custom);
  writeConfig(custom.string(), 0644);
  auto got = GatewayExecutableCandidates();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], custom);
  writeConfig((root_.path() / "missing.exe").string(), 0644);
  for (const auto& p : GatewayExecutableCandidates()) EXPECT_NE(p, root_.path() / "missing.exe");
}

TEST_F(GatewayCandidatesTest, LineOneNames) {
  product::UseClassic();
  fs::create_directories(product::InstallDir());
  touch(product::InstallDir() / "qel-gateway.exe");
  touch(product::InstallDir() / "QEL-Gateway.exe");
  // On line 1 the two names differ only in letter case: one program, tried once.
  EXPECT_EQ(GatewayExecutableCandidates(),
            std::vector<fs::path>{product::InstallDir() / "QEL-Gateway.exe"});
}

}  // namespace
}  // namespace qel::desktop
