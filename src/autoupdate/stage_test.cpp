#include "autoupdate/stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"

namespace qel::autoupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controlserver::AgentRelease;
using controlserver::MakeAgentRelease;
using controlserver::ReleaseKey;

std::string ToUpperHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::map<std::string, std::string> kFiles = {
    {"qel-agent2.exe", "agent program"},
    {"qel-updater.exe", "updater program"},
    {"readme.txt", "ignored"},
};

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    dir = root.path() / "stage";
  }
  // Re-signs a release whose manifest was changed by edit.
  void publish(AgentRelease r, const std::function<void(nlohmann::json&)>& edit = nullptr) {
    if (edit) {
      auto m = nlohmann::json::parse(r.manifest);
      edit(m);
      r.manifest = m.dump();
      r.signature = key.Sign(r.manifest);
    }
    server->Engine().PublishAgentRelease(r);
  }
  Result<std::string> stage() {
    netutil::Client client = netutil::HTTPClient(false, 10s);
    return stageStableAgentBinariesWithKey(Context(), &client, server->HTTPURL() + "/some/path/",
                                           dir, nullptr, key.Public());
  }
  std::string err() {
    auto r = stage();
    return r ? "<staged " + *r + ">" : r.error().Message();
  }
  bool packageFetched() {
    for (const auto& r : server->Requests()) {
      if (r.path == "/downloads/agent-stable.zip") return true;
    }
    return false;
  }

  fixtures::TempRoot root;
  ReleaseKey key;
  std::unique_ptr<controlserver::ControlServer> server;
  fs::path dir;
};

TEST_F(Staging, StagesTheCheckedProgramsOfASignedRelease) {
  publish(MakeAgentRelease(key, kFiles, "2026.12.01-t1"));
  auto v = stage();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "2026.12.01-t1");
  EXPECT_EQ(*ReadFileLimited(dir / "qel-agent2.exe", 1 << 20), "agent program");
  EXPECT_EQ(*ReadFileLimited(dir / "qel-updater.exe", 1 << 20), "updater program");
  EXPECT_FALSE(fs::exists(dir / "qel-tray.exe"));
  EXPECT_FALSE(fs::exists(dir / "readme.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "qel-agent2.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The tray program comes along when the package has it.
  auto files = kFiles;
  files["qel-tray.exe"] = "tray";
  publish(MakeAgentRelease(key, files));
  ASSERT_TRUE(stage());
  EXPECT_EQ(*ReadFileLimited(dir / "qel-tray.exe", 1 << 20), "tray");
}

TEST_F(Staging, RefusesWhatIsNotTheSignedStablePackage) {
  AgentRelease good = MakeAgentRelease(key, kFiles);
  ReleaseKey other;
  publish(MakeAgentRelease(other, kFiles));
  EXPECT_EQ(err(), "invalid update manifest signature");
  publish(good, [](nlohmann::json& m) { m["channel"] = "preview"; });
  EXPECT_EQ(err(), "update manifest channel mismatch");
  publish(good, [](nlohmann::json& m) { m.erase("agent2_sha256"); });
  EXPECT_EQ(err(), "stable package has no 2.0 agent");
  EXPECT_FALSE(packageFetched());
  AgentRelease longer = good;
  longer.package += "x";
  std::size_t size = good.package.size();
  publish(longer, [&](nlohmann::json& m) { m["sha256"] = SHA256Hex(AsBytes(longer.package)); });
  EXPECT_EQ(err(), fmt::format("update package size mismatch: got {}, want {}", size + 1, size));
  publish(good,
          [](nlohmann::json& m) { m["sha256"] = ToUpperHex(m["sha256"].get<std::string>()); });
  EXPECT_EQ(err(), "update package SHA-256 mismatch");
  // A member digest in upper case still matches.
  publish(good, [](nlohmann::json& m) {
    m["agent2_sha256"] = ToUpperHex(m["agent2_sha256"].get<std::string>());
  });
  EXPECT_EQ(err(), "<staged 2026.12.01-t1>");
  // A wrong member digest, and the agent only in a subfolder.
  publish(good, [](nlohmann::json& m) { m["updater_sha256"] = std::string(64, 'a'); });
  EXPECT_EQ(err(), "qel-updater.exe hash mismatch");
  publish(MakeAgentRelease(key, {{"bin/qel-agent2.exe", "a"}, {"qel-updater.exe", "u"}}));
  EXPECT_EQ(err(), "update package is missing qel-agent2.exe");
  server->Script({.path = "/api/agent-updates/stable/signature", .status = 404, .body = "no"});
  EXPECT_EQ(err(), "fetch update signature: HTTP 404 Not Found");
}

TEST(FetchLimited, RefusesALargerBody) {
  auto s = controlserver::ControlServer::Start();
  ASSERT_TRUE(s);
  (*s)->Script({.path = "/x", .body = std::string(11, 'a'), .times = 1});
  netutil::Client client = netutil::HTTPClient(false, 10s);
  auto r = fetchLimited(Context(), client, (*s)->HTTPURL() + "/x", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "response too large");
  (*s)->Script({.path = "/x", .body = std::string(10, 'a')});
  EXPECT_EQ(fetchLimited(Context(), client, (*s)->HTTPURL() + "/x", 10).value_or(""),
            std::string(10, 'a'));
}

}  // namespace
}  // namespace qel::autoupdate
