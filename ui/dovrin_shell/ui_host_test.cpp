#include "dovrin_shell/ui_host.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <filesystem>
#include <fstream>

#include "app/app_testutil.h"
#include "base/fileutil.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/temproot_testutil.h"

namespace qel::dovrin_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using app::testutil::s;
using app::testutil::waitFor;

// 2026-12-16T10:20:30.045Z plus the given microseconds.
system_clock::time_point at(int micros) {
  return system_clock::time_point(seconds(1797416430)) + milliseconds(45) + microseconds(micros);
}

class UiHostTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = platform::testing::MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  // The companion's folder as the UI names it (a Windows text with backslashes).
  QString folder() const { return QString::fromStdString(dir_.string()) + "\\QEL.Dovrin"; }
  fs::path file() const { return dir_ / "QEL.Dovrin" / "ui_host.json"; }
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  std::string content() const {
    auto t = ReadFileLimited(file(), 1 << 16);
    return t ? *t : "<missing>";
  }
  fs::path dir_;
};

TEST_F(UiHostTest, RecordIsCompactJsonWithMillisAndMicrosOnlyWhenSet) {
  EXPECT_EQ(s(UiHost::record(4242, at(0))),
            R"({"role":"gateway","pid":4242,"updated_at":"2026-12-16T10:20:30.045Z"})");
  EXPECT_EQ(s(UiHost::record(7, at(12))),
            R"({"role":"gateway","pid":7,"updated_at":"2026-12-16T10:20:30.045012Z"})");
  UiHost h("C:\\Users\\op\\AppData\\Roaming\\QEL.Dovrin\\", 1);
  EXPECT_EQ(s(h.path()), "C:\\Users\\op\\AppData\\Roaming\\QEL.Dovrin\\\\ui_host.json");
}

TEST_F(UiHostTest, ClaimCreatesTheFolderAndReplacesAnotherProcesssRecord) {
  auto now = at(0);
  UiHost h(folder(), 4242, [&] { return now; });
  EXPECT_EQ(s(h.claimNow()), "");
  EXPECT_EQ(content(), R"({"role":"gateway","pid":4242,"updated_at":"2026-12-16T10:20:30.045Z"})");
  put(R"({"role":"gateway","pid":99,"updated_at":"2026-12-16T10:00:00.000Z"})");
  now += seconds(2);
  EXPECT_EQ(s(h.claimNow()), "");
  EXPECT_EQ(content(), R"({"role":"gateway","pid":4242,"updated_at":"2026-12-16T10:20:32.045Z"})");
  // Only the record is left in the folder (no temporary file).
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) entries++;
  EXPECT_EQ(entries, 1);
}

TEST_F(UiHostTest, OverlappingClaimsLeaveOneWholeRecord) {
  UiHost h(folder(), 4242, [] { return at(0); });
  int done = 0;
  for (int i = 0; i < 16; i++) h.claimGateway([&](const QString& e) { done += e.isEmpty(); });
  ASSERT_TRUE(waitFor([&] { return done == 16; }));
  EXPECT_EQ(content(), R"({"role":"gateway","pid":4242,"updated_at":"2026-12-16T10:20:30.045Z"})");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) entries++;
  EXPECT_EQ(entries, 1);
}

TEST_F(UiHostTest, AFailedClaimIsReportedToTheCaller) {
  // A file where the folder must be.
  std::ofstream(dir_ / "QEL.Dovrin") << "x";
  UiHost h(folder(), 1);
  EXPECT_NE(s(h.claimNow()), "");
  std::optional<QString> reported;
  h.claimGateway([&](const QString& e) { reported = e; });
  ASSERT_TRUE(waitFor([&] { return reported.has_value(); }));
  EXPECT_FALSE(reported->isEmpty());
}

TEST_F(UiHostTest, ReleaseDeletesOnlyThisProcesssWellFormedRecord) {
  struct Case {
    const char* what;
    std::string text;
    bool deleted;
  };
  const Case cases[] = {
      {"this pid", R"({"role":"gateway","pid":4242,"updated_at":"2026-12-16T10:20:30.045Z"})",
       true},
      {"this pid as text", R"({"role":"gateway","pid":"4242","updated_at":"2026-12-16T10:20:30Z"})",
       true},
      {"this pid as a fraction",
       R"({"role":"gateway","pid":4242.7,"updated_at":"2026-12-16T10:20:30.5Z"})", true},
      {"role with spaces",
       R"({"role":"  gateway ","pid":4242,"updated_at":"2026-12-16T10:20:30.045012Z"})", true},
      {"another pid", R"({"role":"gateway","pid":99,"updated_at":"2026-12-16T10:20:30.045Z"})",
       false},
      {"another role", R"({"role":"tray","pid":4242,"updated_at":"2026-12-16T10:20:30.045Z"})",
       false},
      {"no time", R"({"role":"gateway","pid":4242})", false},
      {"bad time", R"({"role":"gateway","pid":4242,"updated_at":"yesterday"})", false},
      {"malformed", R"({"role":"gateway","pid":4242,)", false},
      {"not an object", R"(["gateway",4242])", false},
  };
  UiHost h(folder(), 4242);
  for (const Case& c : cases) {
    put(c.text);
    h.releaseNow();
    EXPECT_EQ(fs::exists(file()), !c.deleted) << c.what;
  }
  fs::remove(file());
  h.releaseNow();  // no file: nothing to do
  bool done = false;
  put(R"({"role":"gateway","pid":4242,"updated_at":"2026-12-16T10:20:30.045Z"})");
  h.releaseGateway([&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UiHostTest, DefaultDirectoryFollowsAppDataUnlessBlank) {
  QByteArray saved = qgetenv("APPDATA");
  bool had = qEnvironmentVariableIsSet("APPDATA");
  qputenv("APPDATA", " C:\\Users\\op\\AppData\\Roaming");
  EXPECT_EQ(s(UiHost::defaultDirectory()), " C:\\Users\\op\\AppData\\Roaming\\QEL.Dovrin");
  qputenv("APPDATA", "   ");
  EXPECT_EQ(s(UiHost::defaultDirectory()), s(QDir::tempPath()));
  // Not set: the platform's own roaming folder, as the variable names it there.
  qunsetenv("APPDATA");
  auto roaming = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  ASSERT_TRUE(roaming) << roaming.error().Message();
  EXPECT_EQ(s(UiHost::defaultDirectory()), roaming->string() + "\\QEL.Dovrin");
  ASSERT_FALSE(platform::Unsetenv("APPDATA"));
  EXPECT_EQ(s(UiHost::defaultDirectory()), s(QDir::tempPath()));
  EXPECT_EQ(UiHost::forThisProcess().pid(), QCoreApplication::applicationPid());
  EXPECT_EQ(s(UiHost::forThisProcess().path()), s(QDir::tempPath() + "\\ui_host.json"));
  ASSERT_FALSE(platform::Setenv("APPDATA", roaming->string()));
  if (had) qputenv("APPDATA", saved);
}

}  // namespace
}  // namespace qel::dovrin_shell
