#include "desktop/config/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/fileutil.h"
#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::config {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AgentFile : public ::testing::Test {
 protected:
  AgentFile() {
    product::UseV2();
    env_.Set("APPDATA", (root_.path() / "roaming").string());
  }
  ~AgentFile() override { product::UseClassic(); }

  fs::path V2() { return root_.path() / "ProgramData" / "QELGateway2" / "agent.json"; }
  fs::path V1() { return root_.path() / "ProgramData" / "QELGateway" / "agent.json"; }
  fs::path User() { return root_.path() / "roaming" / "QELGateway" / "agent.json"; }

  fixtures::TempRoot root_;
  fixtures::EnvOverride env_;
};

TEST_F(AgentFile, CandidatesByLine) {
  EXPECT_EQ(AgentConfigFile(), V2());
  EXPECT_EQ(AgentConfigDir(), V2().parent_path());
  EXPECT_EQ(AgentCandidateFiles(), (std::vector<fs::path>{V2(), V1(), User()}));
  product::UseClassic();
  EXPECT_EQ(AgentCandidateFiles(), (std::vector<fs::path>{V1(), User()}));
  env_.Set("APPDATA", std::nullopt);
  EXPECT_EQ(AgentCandidateFiles(), (std::vector<fs::path>{V1()}));
}

TEST_F(AgentFile, LoadPrefersTheFirstRecordWithAToken) {
  Write(V2(), R"({"server": "https://a.example", "token": "  "})");
  Write(V1(), R"({"SERVER": "https://b.example", "Token": "tok-b", "gateway_exe": "x.exe"})");
  Write(User(), R"({"server": "https://c.example", "token": "tok-c"})");
  auto cfg = LoadAgent();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->server, "https://b.example");
  EXPECT_EQ(cfg->token, "tok-b");

  fs::remove(V1());
  EXPECT_EQ(LoadAgent()->token, "tok-c");
  fs::remove(User());
  cfg = LoadAgent();  // only records without a token: the first one
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server, "https://a.example");
  fs::remove(V2());
  cfg = LoadAgent();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(Is(cfg.error(), ErrNotExist));
  EXPECT_EQ(cfg.error().Message(), "file does not exist");
}

TEST_F(AgentFile, BrokenFirstFileHidesLaterGoodOnes) {
  Write(V2(), R"({"server": "https://a.example", "token": )");
  Write(V1(), R"({"server": "https://b.example", "token": "tok-b"})");
  EXPECT_FALSE(LoadAgent());
  // A broken file after one that decoded is skipped.
  Write(V2(), R"({"server": "https://a.example"})");
  Write(V1(), "{broken");
  Write(User(), R"({"token": "tok-c"})");
  auto cfg = LoadAgent();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->token, "tok-c");
}

// Candidates that are no regular file (a FIFO no one writes, a folder) are skipped: the load
// neither waits nor fails.
TEST_F(AgentFile, NonRegularCandidatesAreSkipped) {
  fs::create_directories(V2().parent_path());
  ASSERT_EQ(::mkfifo(V2().c_str(), 0644), 0);
  fs::create_directories(V1());
  Write(User(), R"({"token": "tok-c"})");
  std::promise<Result<AgentConfig>> loaded;
  auto done = loaded.get_future();
  std::thread load([&] { loaded.set_value(LoadAgent()); });
  bool ready = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ready) std::ofstream(V2()) << "";  // a writer lets the waiting open go on
  load.join();
  ASSERT_TRUE(ready) << "the load waits on the FIFO";
  auto cfg = done.get();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->token, "tok-c");
}

TEST_F(AgentFile, Decode) {
  auto cfg = DecodeAgent(R"({"Server": "s", "servers": ["a", null, "b"], "TOKEN": "t",
      "device_ID": "d", "org_name": "Org", "org_code": "C1", "active_url": "u", "other": 1,
      "token": "t2"})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  AgentConfig want{"s", {"a", "", "b"}, "t2", "d", "Org", "C1", "u"};
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(*DecodeAgent("null"), AgentConfig{});
  EXPECT_FALSE(DecodeAgent(R"({"server": 5})"));
  EXPECT_FALSE(DecodeAgent(R"({"servers": "one"})"));
  EXPECT_FALSE(DecodeAgent("[]"));
  EXPECT_FALSE(DecodeAgent(R"({"token": "t"} trailing)"));
}

TEST_F(AgentFile, SaveWritesOnlyWhatIsSet) {
  AgentConfig cfg;
  cfg.server = "https://a.example";
  cfg.token = "tok";
  ASSERT_FALSE(SaveAgent(cfg));
  EXPECT_EQ(Read(V2()), "{\n  \"server\": \"https://a.example\",\n  \"token\": \"tok\"\n}");
  cfg.servers = {"https://b.example", "https://c.example"};
  cfg.active_url = "https://b.example";
  cfg.org_name = "Организация";
  ASSERT_FALSE(SaveAgent(cfg));
  EXPECT_EQ(Read(V2()),
            "{\n  \"server\": \"https://a.example\",\n  \"servers\": [\n    "
            "\"https://b.example\",\n    \"https://c.example\"\n  ],\n  \"token\": \"tok\",\n  "
            "\"org_name\": \"Организация\",\n  \"active_url\": \"https://b.example\"\n}");
  EXPECT_EQ(*LoadAgent(), cfg);
  struct stat st {};
  ASSERT_EQ(::stat(V2().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : fs::directory_iterator(V2().parent_path())) {
    EXPECT_EQ(e.path().filename(), "agent.json");  // no temporary file left behind
  }
}

TEST_F(AgentFile, SaveKeepsKeysItDoesNotModel) {
  Write(V2(), R"({"server": "https://old.example", "Token": "old", "gateway_exe":
      "C:\\Program Files\\QELGateway2\\qel-gateway2.exe", "allow_insecure": true,
      "tray": {"x": [1, 2]}, "device_id": "dev-1"})");
  AgentConfig cfg = *LoadAgent();
  cfg.active_url = "https://new.example";
  cfg.device_id.clear();
  ASSERT_FALSE(SaveAgent(cfg));
  std::string text = Read(V2());
  EXPECT_EQ(text,
            "{\n  \"server\": \"https://old.example\",\n  \"token\": \"old\",\n  "
            "\"active_url\": \"https://new.example\",\n  \"gateway_exe\": "
            "\"C:\\\\Program Files\\\\QELGateway2\\\\qel-gateway2.exe\",\n  "
            "\"allow_insecure\": true,\n  \"tray\": {\n    \"x\": [\n      1,\n      2\n    ]\n  "
            "}\n}");
}

TEST_F(AgentFile, SaveAlwaysGoesToTheLinesOwnFile) {
  Write(V1(), R"({"server": "https://b.example", "token": "tok-b"})");
  AgentConfig cfg = *LoadAgent();
  ASSERT_FALSE(SaveAgent(cfg));
  EXPECT_TRUE(fs::exists(V2()));
  EXPECT_EQ(Read(V1()), R"({"server": "https://b.example", "token": "tok-b"})");
}

TEST_F(AgentFile, ConcurrentSavesNeverLeaveAPartialFile) {
  std::vector<std::jthread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        AgentConfig cfg;
        cfg.server = "https://s" + std::to_string(t) + ".example";
        cfg.token = std::string(500 + t * 100, 'a' + t);
        (void)SaveAgent(cfg);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto text = ReadFileLimited(V2(), 1 << 20);
    if (!text) continue;
    auto cfg = DecodeAgent(*text);
    ASSERT_TRUE(cfg) << *text;
  }
  savers.clear();
  auto cfg = LoadAgent();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server.size(), std::string("https://s0.example").size());
}

// A process that may not replace the file (a session helper running as the user) leaves it as
// it is and says so.
TEST_F(AgentFile, SaveSkippedWhenTheProcessMayNotWrite) {
  AgentConfig cfg;
  cfg.server = "https://a.example";
  cfg.token = "tok";
  ASSERT_FALSE(SaveAgent(cfg));
  const std::string before = Read(V2());
  cfg.token = "changed";
  if (::geteuid() != 0) {
    fs::permissions(V2(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Error e = SaveAgent(cfg);
    EXPECT_TRUE(Is(e, ErrSaveNotAllowed)) << e.Message();
    EXPECT_EQ(Read(V2()), before);
    return;
  }
  // As root: save from a child that runs as an ordinary user.
  for (fs::path p = V2().parent_path(); p != root_.path().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto loaded = LoadAgent();  // still readable
    if (!loaded || loaded->token != "tok") ::_exit(4);
    Error e = SaveAgent(cfg);
    ::_exit(Is(e, ErrSaveNotAllowed) ? 0 : 5);
  }
  int status = 0;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(V2()), before);
}

}  // namespace
}  // namespace qel::config
