#include "clientupdate/uiupdate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "netutil/http.h"
#include "platform/filemove.h"
#include "platform/sessions.h"

#include "platform/programfiles.h"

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
using controlserver::ZipOf;

const std::map<std::string, std::string> kFiles = {
    {kUiProgramFile, "new ui"},
    {kEngineProgramFile, "new engine"},
    {"web/index.html", "<html>"},
};

Manifest manifestFor(const std::string& package, const std::string& ui = "new ui") {
  Manifest m;
  m.schema = 1;
  m.channel = "stable";
  m.product = "ui";
  m.version = "2026.12.01-q2";
  m.exe = "qel_ui.exe";
  m.exe_sha256 = autoupdate::SHA256Hex(AsBytes(ui));
  m.url = "/downloads/client-ui.zip";
  m.sha256 = autoupdate::SHA256Hex(AsBytes(package));
  m.size = static_cast<std::int64_t>(package.size());
  return m;
}

TEST(ClientManifest, ValidateTakesTheFirstFailingRule) {
  struct Case {
    std::function<void(Manifest&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Manifest&) {}, ""},
      {[](Manifest& m) { m.schema = 2; }, "unsupported client manifest schema 2"},
      {[](Manifest& m) { m.channel = "beta"; }, "invalid update channel"},
      {[](Manifest& m) { m.product = "x"; }, "invalid client product"},
      {[](Manifest& m) { m.exe = "QEL_UI.exe"; }, "invalid ui executable"},
      {[](Manifest& m) { m.version = "  "; }, "incomplete client manifest"},
      {[](Manifest& m) { m.product = "native", m.exe = "a/b.exe"; },
       "invalid client executable name"},
      {[](Manifest& m) { m.exe_sha256 = "abc"; }, "invalid client package hash"},
      {[](Manifest& m) { m.sha256 = std::string(64, 'G'); }, "invalid client package hash"},
      {[](Manifest& m) { m.size = 0; }, "invalid client package size"},
      {[](Manifest& m) { m.size = 209715201; }, "invalid client package size"},
      {[](Manifest& m) { m.size = 209715200; }, ""},
  };
  for (const auto& c : cases) {
    Manifest m = manifestFor("pkg");
    c.edit(m);
    Error e = m.Validate();
    EXPECT_EQ(e ? e.Message() : "", c.want);
  }
}

TEST(ClientManifest, VerifyChecksTheSignatureBeforeDecoding) {
  const auto& key = TestBuildReleaseKey();
  auto r = MakeClientRelease(key, kFiles);
  EXPECT_TRUE(verifyManifest(AsBytes(r.manifest), r.signature));
  std::string tampered = r.manifest;
  tampered[tampered.find("2026")] = '3';
  auto bad = verifyManifest(AsBytes(tampered), r.signature);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid update manifest signature");
  std::string junk = "{\"schema\":1,\"published_at\":\"yesterday\"}";
  auto undecodable = verifyManifest(AsBytes(junk), key.Sign(junk));
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().Message().starts_with("decode client manifest: "));
}

TEST(ExtractUiZip, RefusesUnsafeAndWindowsSpecialNames) {
  fixtures::TempRoot root;
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Besides unsafe paths, a case variant of a program's name, which would shadow it on Windows.
  for (const std::string& name : std::vector<std::string>{
           "../evil.exe", "a/../../evil", "c:/x", "dir/name.", "dir/name ", "CON", "nul.txt",
           "sub/com1.log", upper(kUiProgramFile), upper(kEngineProgramFile), ".", "a/.."}) {
    auto files = kFiles;
    files[name] = "x";
    std::string pkg = ZipOf(files);
    Error e = extractUiZip(pkg, root.path() / "out", manifestFor(pkg));
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e.Message(), "небезопасный путь в пакете") << name;
  }
  EXPECT_FALSE(fs::exists(root.path() / "evil.exe"));
}

TEST(ExtractUiZip, ChecksTheProgramHashAndTheEngine) {
  fixtures::TempRoot root;
  std::string pkg = ZipOf(kFiles);
  EXPECT_FALSE(extractUiZip(pkg, root.path() / "ok", manifestFor(pkg)));
  EXPECT_EQ(*ReadFileLimited(root.path() / "ok" / "web" / "index.html", 100), "<html>");
  // The runner and the engine can be started from where they were unpacked; data cannot.
  auto exec = [&](const char* name) {
    return (fs::status(root.path() / "ok" / name).permissions() & fs::perms::owner_exec) !=
           fs::perms::none;
  };
  EXPECT_TRUE(exec(kUiProgramFile.c_str()));
  EXPECT_TRUE(exec(kEngineProgramFile.c_str()));
  EXPECT_FALSE(exec("web/index.html"));
  EXPECT_EQ(extractUiZip(pkg, root.path() / "a", manifestFor(pkg, "other")).Message(),
            "хеш программы не совпал с манифестом");
  std::string noEngine = ZipOf({{kUiProgramFile, "new ui"}});
  EXPECT_EQ(extractUiZip(noEngine, root.path() / "b", manifestFor(noEngine)).Message(),
            "в пакете нет локальной части клиента");
  EXPECT_TRUE(extractUiZip("not a zip", root.path() / "c", manifestFor("x"))
                  .Message()
                  .starts_with("пакет обновления: "));
}

// A present published_at must be a timestamp; without the key the manifest decodes.
TEST(ClientManifest, AnEmptyPublicationTimeIsNoTimestamp) {
  const auto& key = TestBuildReleaseKey();
  auto j = nlohmann::json::parse(MakeClientRelease(key, kFiles).manifest);
  j["published_at"] = "";
  std::string empty = j.dump();
  auto bad = verifyManifest(AsBytes(empty), key.Sign(empty));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode client manifest: "))
      << bad.error().Message();
  j.erase("published_at");
  std::string absent = j.dump();
  EXPECT_TRUE(verifyManifest(AsBytes(absent), key.Sign(absent)));
}

// A staged package is read only when its size, length and hash are the manifest's; every
// mismatch is the one rejection, and a size out of bounds is refused before the file is opened.
TEST(ReadExactHash, RejectsEveryMismatchAsOneError) {
  fixtures::TempRoot root;
  fs::path f = root.path() / "client.zip";
  ASSERT_FALSE(WriteFileAtomic(f, std::string_view("package")));
  std::string sum = autoupdate::SHA256Hex(AsBytes(std::string("package")));
  EXPECT_EQ(*readExactHash(f, sum, 7), "package");
  struct Case {
    fs::path file;
    std::string hash;
    std::int64_t size;
  };
  for (const Case& c : {Case{f, sum, 6}, Case{f, sum, 8}, Case{f, std::string(64, '0'), 7},
                        Case{root.path() / "missing.zip", sum, 0},
                        Case{root.path() / "missing.zip", sum, kPackageLimit + 1}}) {
    auto r = readExactHash(c.file, c.hash, c.size);
    ASSERT_FALSE(r) << c.size;
    EXPECT_TRUE(Is(r.error(), ErrUiReject)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "ui package rejected");
  }
  auto missing = readExactHash(root.path() / "missing.zip", sum, 7);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

// Staging takes only the UI's program, says the package rules' own texts, and a stage is read
// back only as the UI client.
TEST(StageUiPackage, OnlyTheUiClientIsStagedAndReadBack) {
  fixtures::TempRoot root;
  const auto& key = TestBuildReleaseKey();
  std::string pkg = ZipOf(kFiles);
  Manifest other = manifestFor(pkg);
  other.exe = "other.exe";
  EXPECT_EQ(stageUiPackage(pkg, other, "{}", "sig").Message(), "invalid ui executable");
  EXPECT_FALSE(fs::exists(uiUpdateDir() / "next"));
  std::string noEngine = ZipOf({{kUiProgramFile, "new ui"}});
  EXPECT_EQ(stageUiPackage(noEngine, manifestFor(noEngine), "{}", "sig").Message(),
            "в пакете нет локальной части клиента");

  // A signed stage whose manifest names another product.
  auto r = MakeClientRelease(key, kFiles);
  auto j = nlohmann::json::parse(r.manifest);
  j["product"] = "native";
  j["exe"] = "qel-native.exe";
  std::string native = j.dump();
  Manifest m = manifestFor(r.package);
  m.exe_sha256 = j["exe_sha256"];
  ASSERT_FALSE(stageUiPackage(r.package, m, native, key.Sign(native)));
  auto staged = readStagedUiPackage();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Message(), "staged manifest is not the ui client");
  ASSERT_FALSE(stageUiPackage(r.package, m, r.manifest, r.signature));
  EXPECT_TRUE(readStagedUiPackage());
}

class ClientUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    installed = root.path() / "Program Files" / "QEL" / "client";
    fs::create_directories(installed);
    ASSERT_FALSE(WriteFileAtomic(installed / kUiProgramFile, std::string_view("old ui")));
    ASSERT_FALSE(
        WriteFileAtomic(installed / "release-version.txt", std::string_view("2026.11.01-q1\n")));
  }
  void publish(controlserver::AgentRelease r) { server->Engine().PublishClientRelease(r); }
  Result<Outcome> check(bool probe = false) {
    auto f = probe ? Describe : Check;
    return f(Context(), client, server->HTTPURL() + "/x?y", "ui", "stable",
             installed / kUiProgramFile);
  }
  int packageFetches() {
    int n = 0;
    for (const auto& r : server->Requests()) n += r.path == "/downloads/client-ui.zip";
    return n;
  }

  fixtures::TempRoot root;
  std::unique_ptr<controlserver::ControlServer> server;
  netutil::Client client = netutil::HTTPClient(false, 10s);
  fs::path installed;
};

TEST_F(ClientUpdate, ProbeOffersCheckStagesAndStagedIsNotFetchedAgain) {
  publish(MakeClientRelease(TestBuildReleaseKey(), kFiles));
  auto p = check(true);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->state, "available");
  EXPECT_EQ(p->message, "Есть новая версия 2026.12.01-q2.");
  EXPECT_EQ(packageFetches(), 0);
  EXPECT_FALSE(fs::exists(uiUpdateDir()));

  auto c = check();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->state, "staged");
  EXPECT_EQ(c->message, "Версия 2026.12.01-q2 скачана. Она откроется при следующем запуске.");
  EXPECT_EQ(*ReadFileLimited(uiUpdateDir() / "ready", 100), "2026.12.01-q2");
  EXPECT_EQ(*ReadFileLimited(uiUpdateDir() / "next" / kEngineProgramFile, 100), "new engine");
  EXPECT_FALSE(fs::exists(uiUpdateDir() / "unpack"));
  EXPECT_TRUE(readStagedUiPackage());
  EXPECT_EQ(check()->state, "staged");
  EXPECT_EQ(packageFetches(), 1);
}

TEST_F(ClientUpdate, TamperedPackageIsRefusedAndNothingIsStaged) {
  auto r = MakeClientRelease(TestBuildReleaseKey(), kFiles);
  r.package[r.package.size() / 2] ^= 1;
  publish(r);
  auto c = check();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "хеш пакета не совпал с манифестом");
  EXPECT_FALSE(fs::exists(uiUpdateDir() / "ready"));
  EXPECT_FALSE(fs::exists(uiUpdateDir() / "next"));
}

TEST_F(ClientUpdate, ForeignSignatureAndMissingServerFail) {
  controlserver::ReleaseKey other;
  publish(MakeClientRelease(other, kFiles));
  EXPECT_EQ(check().error().Message(), "invalid update manifest signature");
  EXPECT_EQ(
      Check(Context(), client, " ", "ui", "stable", installed / kUiProgramFile).error().Message(),
      "не задан адрес сервера");
  auto r = Check(Context(), client, server->HTTPURL(), "ui", "preview", installed / kUiProgramFile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "манифест обновления: сервер ответил 404");
}

TEST_F(ClientUpdate, HalfWrittenStageIsNotTakenAsStaged) {
  publish(MakeClientRelease(TestBuildReleaseKey(), kFiles));
  ASSERT_TRUE(check());
  fs::remove(uiUpdateDir() / "next" / "client.zip");
  EXPECT_FALSE(uiStageSigned());
  EXPECT_EQ(check(true)->state, "available");
  EXPECT_EQ(check()->state, "staged");
  EXPECT_EQ(packageFetches(), 2);
}

TEST_F(ClientUpdate, CurrentProgramClearsTheStage) {
  publish(MakeClientRelease(TestBuildReleaseKey(), kFiles));
  ASSERT_TRUE(check());
  ASSERT_FALSE(WriteFileAtomic(installed / kUiProgramFile, std::string_view("new ui")));
  EXPECT_EQ(check()->state, "staged");  // the same program under an older version file
  ASSERT_FALSE(
      WriteFileAtomic(installed / "release-version.txt", std::string_view("2026.12.01-q2\n")));
  auto c = check();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "current");
  EXPECT_EQ(c->message, "Установлена последняя версия.");
  EXPECT_FALSE(fs::exists(uiUpdateDir()));
}

TEST_F(ClientUpdate, InstallSwapsOurFolderAndRefusesAForeignOne) {
  publish(MakeClientRelease(TestBuildReleaseKey(), kFiles));
  ASSERT_TRUE(check());
  auto staged = readStagedUiPackage();
  ASSERT_TRUE(staged) << staged.error().Message();

  // A folder that merely holds the program (as a download folder would) is not replaced.
  Error e = installVerifiedUi(installed, *staged);
  ASSERT_TRUE(e);
  EXPECT_EQ(*ReadFileLimited(installed / kUiProgramFile, 100), "old ui");

  fs::path target = root.path() / "Local" / "QEL" / "client";
  ASSERT_FALSE(installVerifiedUi(target, *staged));
  EXPECT_EQ(*ReadFileLimited(target / kUiProgramFile, 100), "new ui");
  EXPECT_EQ(*ReadFileLimited(target / "release-version.txt", 100), "2026.12.01-q2\n");
  ASSERT_FALSE(WriteFileAtomic(target / "user-notes.txt", std::string_view("mine")));
  ASSERT_FALSE(WriteFileAtomic(target / kUiProgramFile, std::string_view("older")));
  ASSERT_FALSE(installVerifiedUi(target, *staged));
  EXPECT_EQ(*ReadFileLimited(target / kUiProgramFile, 100), "new ui");
  EXPECT_EQ(*ReadFileLimited(target / "user-notes.txt", 100), "mine");
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "client");
  }
}

// A file held open (a scanner reading the new program, the old UI still running) makes a move
// fail as it does on Windows: the old copy stays whole under its name and nothing is left beside
// it.
TEST_F(ClientUpdate, AFailedMoveKeepsTheOldCopyAndLeavesNoPartsBehind) {
  publish(MakeClientRelease(TestBuildReleaseKey(), kFiles));
  ASSERT_TRUE(check());
  auto staged = readStagedUiPackage();
  ASSERT_TRUE(staged) << staged.error().Message();
  const fs::path target = root.path() / "Local" / "QEL" / "client";
  ASSERT_FALSE(installVerifiedUi(target, *staged));
  ASSERT_FALSE(WriteFileAtomic(target / kUiProgramFile, std::string_view("older")));
  struct Case {
    std::string what;
    fs::path held;
  };
  for (const Case& c : std::vector<Case>{
           // The final move: the fresh folder cannot take the target's name.
           {"new copy", target.parent_path() / ".client-new-*" / kUiProgramFile},
           // The move of the old copy aside.
           {"old copy", target / kUiProgramFile},
       }) {
    ASSERT_FALSE(platform::HoldFileOpen(c.held));
    Error e = installVerifiedUi(target, *staged);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(platform::SystemErrorCode(e), platform::kErrorAccessDenied) << e.Message();
    EXPECT_EQ(*ReadFileLimited(target / kUiProgramFile, 100), "older") << c.what;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      EXPECT_EQ(entry.path().filename(), "client") << c.what;
    }
    ASSERT_FALSE(platform::ReleaseHeldFile(c.held));
  }
  // Let go, the same install goes through.
  ASSERT_FALSE(installVerifiedUi(target, *staged));
  EXPECT_EQ(*ReadFileLimited(target / kUiProgramFile, 100), "new ui");
}

}  // namespace
}  // namespace qel::clientupdate
