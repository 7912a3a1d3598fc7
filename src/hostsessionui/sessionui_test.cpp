#include "hostsessionui/sessionui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fileutil.h"
#include "platform/temproot_testutil.h"

namespace qel::hostsessionui {
namespace {

namespace fs = std::filesystem;

class SessionUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    place.config_dir = root.path() / "config";
    place.session = 3;
    place.user = place.self = platform::CurrentUserID();
  }
  fs::path sessionDir() const { return place.config_dir / "ui" / "3"; }
  std::string read(const fs::path& rel) const {
    auto text = ReadFileLimited(sessionDir() / rel, 1 << 16);
    return text ? *text : std::string("<missing>");
  }
  bool exists(const fs::path& rel) const { return fs::exists(sessionDir() / rel); }
  void touch(const fs::path& rel) const {
    fs::create_directories((sessionDir() / rel).parent_path());
    std::ofstream(sessionDir() / rel) << "x";
  }
  // Advances the test clock in steps of the watcher's poll until pred holds (bounded).
  template <class Pred>
  bool advanceUntil(Pred pred, Duration step = 300ms, int steps = 100) {
    for (int i = 0; i < steps; ++i) {
      if (pred()) return true;
      clock.WaitForTimers(1, 2s);
      clock.Advance(step);
      // The watcher acts on its own thread right after the step.
      for (int j = 0; j < 20 && !pred(); ++j) std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  platform::testing::TempRoot root;
  Place place;
  FakeClock clock;
};

TEST(SafeID, RefusesSeparatorsSpacesNonASCIIAndDots) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc-1_2.x", "abc-1_2.x"},
      {"  s1 \n", "s1"},
      {"a/b", ""},
      {"a\\b", ""},
      {"a b", ""},
      {"сессия", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"  ", ""},
      {"a:b", ""},
      {"..a", "..a"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeID(c.in), c.want) << c.in;
  EXPECT_EQ(incomingPath("s1"), "incoming/s1.json");
  EXPECT_EQ(incomingEndPath("s1"), "incoming/s1.end");
  EXPECT_EQ(endPath("s1"), "end-session/s1");
  EXPECT_EQ(incomingPath("a/b"), "");
}

TEST_F(SessionUITest, IncomingRecordAndSessionFolderMode) {
  ASSERT_FALSE(WriteIncoming(place, " s1 ", " screen ", ""));
  EXPECT_EQ(read("incoming/s1.json"),
            R"({"session_id":"s1","mode":"screen","requester":"удалённый пользователь"})");
  ASSERT_FALSE(WriteIncoming(place, "s2", "", "a@b.c"));
  EXPECT_EQ(read("incoming/s2.json"), R"({"session_id":"s2","requester":"a@b.c"})");
  // Only the session's user (and the service) may enter the session folder.
  struct stat st {};
  ASSERT_EQ(::stat(sessionDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A refused id writes nothing and is no error.
  EXPECT_FALSE(WriteIncoming(place, "../x", "rdp", ""));
  EXPECT_FALSE(exists("x.json"));
  EXPECT_FALSE(fs::exists(place.config_dir / "ui" / "x.json"));
}

TEST_F(SessionUITest, SettingsRoundTripAndUnreadableFileIsNotQuiet) {
  EXPECT_FALSE(Quiet(place.config_dir));
  ASSERT_FALSE(ApplyQuietMode(place.config_dir, true));
  EXPECT_EQ(*ReadFileLimited(place.config_dir / "device-settings.json", 100),
            R"({"quiet_mode":true})");
  EXPECT_TRUE(Quiet(place.config_dir));
  ASSERT_FALSE(ApplyQuietMode(place.config_dir, std::nullopt));
  EXPECT_EQ(*ReadFileLimited(place.config_dir / "device-settings.json", 100),
            R"({"quiet_mode":false})");
  EXPECT_FALSE(Quiet(place.config_dir));
  for (const char* bad : {"{", "[true]", R"({"quiet_mode":"yes"})"}) {
    std::ofstream(place.config_dir / "device-settings.json") << bad;
    EXPECT_FALSE(Quiet(place.config_dir)) << bad;
  }
}

TEST_F(SessionUITest, TrackRefreshesAndStopRemovesForGood) {
  auto [tctx, stop] = Track(Context(), "s1", "rdp", "op@x", place, clock);
  EXPECT_TRUE(exists("incoming/s1.json"));
  fs::remove(sessionDir() / "incoming/s1.json");
  // The listing comes back with the next refresh (8 s).
  EXPECT_TRUE(advanceUntil([&] { return exists("incoming/s1.json"); }));
  EXPECT_FALSE(tctx.Done());
  stop();
  EXPECT_TRUE(tctx.Done());
  EXPECT_FALSE(Is(tctx.Cause(), ErrEndedByHost));
  EXPECT_FALSE(exists("incoming/s1.json"));
  clock.Advance(30s);
  EXPECT_FALSE(exists("incoming/s1.json"));
}

TEST_F(SessionUITest, EitherEndMarkerEndsTheSessionAndBothGo) {
  for (const char* marker : {"incoming/s1.end", "end-session/s1"}) {
    auto [tctx, stop] = Track(Context(), "s1", "screen", "", place, clock);
    touch(marker);
    EXPECT_TRUE(advanceUntil([&] { return tctx.Done(); })) << marker;
    EXPECT_TRUE(Is(tctx.Cause(), ErrEndedByHost)) << marker;
    EXPECT_FALSE(exists("incoming/s1.end"));
    EXPECT_FALSE(exists("end-session/s1"));
    stop();
    EXPECT_FALSE(exists("incoming/s1.json"));
  }
}

TEST_F(SessionUITest, EndMarkerThroughALinkIsNotFollowed) {
  ASSERT_FALSE(WriteIncoming(place, "s1", "", ""));
  fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "s1") << "x";
  fs::create_directory_symlink(elsewhere, sessionDir() / "end-session");
  EXPECT_FALSE(TakeEndMarker(place, "s1"));
  EXPECT_TRUE(fs::exists(elsewhere / "s1"));
  // A link in place of the marker itself does not count either.
  fs::remove(sessionDir() / "end-session");
  fs::create_directories(sessionDir() / "end-session");
  fs::create_symlink(elsewhere / "s1", sessionDir() / "end-session" / "s1");
  EXPECT_FALSE(TakeEndMarker(place, "s1"));
}

// The end watcher looks into the session folder without making it: a link put in its place is
// not followed, and a marker behind it ends nothing.
TEST_F(SessionUITest, TheEndWatcherDoesNotFollowASessionFolderLink) {
  auto [tctx, stop] = Track(Context(), "s1", "screen", "", place, clock);
  fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere / "end-session");
  std::ofstream(elsewhere / "end-session" / "s1") << "x";
  fs::remove_all(sessionDir());
  fs::create_directory_symlink(elsewhere, sessionDir());
  EXPECT_FALSE(advanceUntil([&] { return tctx.Done(); }, 300ms, 10));
  EXPECT_TRUE(fs::exists(elsewhere / "end-session" / "s1"));
  // Back in a folder of its own, a marker ends the session.
  fs::remove(sessionDir());
  touch("end-session/s1");
  EXPECT_TRUE(advanceUntil([&] { return tctx.Done(); }));
  EXPECT_TRUE(Is(tctx.Cause(), ErrEndedByHost));
  stop();
}

// A marker found behind a link in place of its folder, or a link in place of the marker, ends
// nothing while the watcher polls; the real marker then does.
TEST_F(SessionUITest, TheEndWatcherRefusesMarkerLinks) {
  const struct {
    const char* folder;
    const char* name;
  } markers[] = {{"end-session", "s1"}, {"incoming", "s1.end"}};
  for (const auto& m : markers) {
    for (bool linkedFolder : {true, false}) {
      auto [tctx, stop] = Track(Context(), "s1", "screen", "", place, clock);
      fs::path elsewhere = root.path() / "elsewhere";
      fs::create_directories(elsewhere);
      std::ofstream(elsewhere / m.name) << "x";
      fs::remove_all(sessionDir() / m.folder);
      if (linkedFolder) {
        fs::create_directory_symlink(elsewhere, sessionDir() / m.folder);
      } else {
        fs::create_directories(sessionDir() / m.folder);
        fs::create_symlink(elsewhere / m.name, sessionDir() / m.folder / m.name);
      }
      EXPECT_FALSE(advanceUntil([&] { return tctx.Done(); }, 300ms, 5)) << m.folder;
      EXPECT_TRUE(fs::exists(elsewhere / m.name)) << m.folder;
      fs::remove(linkedFolder ? sessionDir() / m.folder : sessionDir() / m.folder / m.name);
      touch(std::string(m.folder) + "/" + m.name);
      EXPECT_TRUE(advanceUntil([&] { return tctx.Done(); }, 300ms, 10)) << m.folder;
      EXPECT_TRUE(Is(tctx.Cause(), ErrEndedByHost)) << m.folder;
      stop();
      fs::remove_all(elsewhere);
    }
  }
}

// Between two looks the watcher keeps the session folder it checked, only while the folder of
// that name still is that folder: one moved away and made anew is looked into afresh.
TEST_F(SessionUITest, TheEndWatcherFollowsASessionFolderMadeAnew) {
  auto [tctx, stop] = Track(Context(), "s1", "screen", "", place, clock);
  EXPECT_FALSE(advanceUntil([&] { return tctx.Done(); }, 300ms, 3));
  fs::path moved = root.path() / "moved";
  fs::rename(sessionDir(), moved);
  fs::create_directories(moved / "end-session");
  std::ofstream(moved / "end-session" / "s1") << "x";
  // The folder moved away is no session's folder any more: its marker ends nothing.
  EXPECT_FALSE(advanceUntil([&] { return tctx.Done(); }, 300ms, 3));
  EXPECT_TRUE(fs::exists(moved / "end-session" / "s1"));
  touch("end-session/s1");
  EXPECT_TRUE(advanceUntil([&] { return tctx.Done(); }, 300ms, 10));
  EXPECT_TRUE(Is(tctx.Cause(), ErrEndedByHost));
  EXPECT_FALSE(exists("end-session/s1"));
  stop();
}

TEST_F(SessionUITest, EndMarkerOfAnotherAccountIsIgnored) {
  touch("end-session/s1");
  Place other = place;
  other.user = place.self + 1000;  // the files here are neither the tray user's nor the service's
  auto dir = OpenSessionFolder(place);
  ASSERT_TRUE(dir);
  other.self = place.self + 1001;
  EXPECT_FALSE(takeEndMarkerIn(*dir, other, "s1"));
  EXPECT_TRUE(exists("end-session/s1"));
  EXPECT_TRUE(takeEndMarkerIn(*dir, place, "s1"));
}

TEST_F(SessionUITest, RefusedIDRunsUntracked) {
  auto [tctx, stop] = Track(Context(), "a b", "rdp", "", place, clock);
  EXPECT_FALSE(fs::exists(sessionDir() / "incoming"));
  EXPECT_FALSE(tctx.Done());
  stop();
  EXPECT_TRUE(tctx.Done());
}

}  // namespace
}  // namespace qel::hostsessionui
