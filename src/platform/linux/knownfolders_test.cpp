#include "platform/knownfolders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

class KnownFoldersTest : public ::testing::Test {
 protected:
  KnownFoldersTest()
      : root_(testing::MakeTempDir()),
        env_(EnvList{{"QEL_PLATFORM_ROOT", root_.string()}, {"USER", "anna"}}) {}
  ~KnownFoldersTest() override { fs::remove_all(root_); }

  fs::path root_;
  MemoryEnvironment env_;
};

TEST_F(KnownFoldersTest, LaysOutFoldersLikeWindows) {
  struct Case {
    KnownFolder folder;
    const char* under_root;
  };
  const Case cases[] = {
      {KnownFolder::kProgramData, "ProgramData"},
      {KnownFolder::kProgramFiles, "Program Files"},
      {KnownFolder::kProgramFilesX86, "Program Files (x86)"},
      {KnownFolder::kWindows, "Windows"},
      {KnownFolder::kSystem, "Windows/System32"},
      {KnownFolder::kCommonStartMenu, "ProgramData/Microsoft/Windows/Start Menu"},
      {KnownFolder::kPublicDesktop, "Users/Public/Desktop"},
      {KnownFolder::kProfile, "Users/anna"},
      {KnownFolder::kDesktop, "Users/anna/Desktop"},
      {KnownFolder::kDocuments, "Users/anna/Documents"},
      {KnownFolder::kDownloads, "Users/anna/Downloads"},
      {KnownFolder::kRoamingAppData, "Users/anna/AppData/Roaming"},
      {KnownFolder::kLocalAppData, "Users/anna/AppData/Local"},
      {KnownFolder::kTemp, "Users/anna/AppData/Local/Temp"},
      {KnownFolder::kStartMenu, "Users/anna/AppData/Roaming/Microsoft/Windows/Start Menu"},
  };
  KnownFolders folders(env_);
  for (const Case& c : cases) {
    auto p = folders.Path(c.folder);
    ASSERT_TRUE(p) << KnownFolderName(c.folder) << ": " << p.error().Message();
    EXPECT_EQ(*p, root_ / c.under_root) << KnownFolderName(c.folder);
    EXPECT_EQ(IsPerUser(c.folder), std::string(c.under_root).starts_with("Users/anna"))
        << KnownFolderName(c.folder);
    EXPECT_FALSE(fs::exists(*p)) << "Path must not create " << *p;
  }
}

TEST_F(KnownFoldersTest, OtherUsersFolders) {
  KnownFolders folders(env_);
  auto p = folders.Path(KnownFolder::kLocalAppData, "boris");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, root_ / "Users/boris/AppData/Local");
  // Machine-wide folders ignore the user.
  EXPECT_EQ(*folders.Path(KnownFolder::kProgramData, "boris"), root_ / "ProgramData");
}

TEST_F(KnownFoldersTest, RejectsUserNamesThatAreNotPlainNames) {
  KnownFolders folders(env_);
  for (const char* bad : {"..", ".", "../anna", "a/b", "a\\b", "c:", "x\ny"}) {
    auto p = folders.Path(KnownFolder::kProfile, bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().Message().find("invalid user name"), std::string::npos);
  }
  MemoryEnvironment evil({{"QEL_PLATFORM_ROOT", root_.string()}, {"USER", "../../etc"}});
  EXPECT_FALSE(KnownFolders(evil).Path(KnownFolder::kDesktop));
  // A machine-wide folder needs no user.
  EXPECT_TRUE(KnownFolders(evil).Path(KnownFolder::kProgramData));
}

TEST_F(KnownFoldersTest, CurrentUserFromUserThenUsername) {
  MemoryEnvironment both({{"USER", "u1"}, {"USERNAME", "u2"}});
  EXPECT_EQ(*KnownFolders(both).CurrentUser(), "u1");
  MemoryEnvironment only_windows({{"USERNAME", "u2"}});
  EXPECT_EQ(*KnownFolders(only_windows).CurrentUser(), "u2");
  MemoryEnvironment none;
  // Falls back to this process's account, which every test runner has.
  auto user = KnownFolders(none).CurrentUser();
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->empty());
}

TEST(KnownFoldersRoot, ChoosesTheRootFromTheSettings) {
  struct Case {
    EnvList env;
    fs::path want;
  };
  const fs::path cwd = fs::current_path();
  const Case cases[] = {
      {{{"QEL_PLATFORM_ROOT", "/r/x"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/r/x"},
      {{{"QEL_PLATFORM_ROOT", "rel/dir"}}, cwd / "rel/dir"},
      {{{"QEL_PLATFORM_ROOT", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/qel-platform"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/qel-platform"},
      {{{"HOME", "/h/"}}, "/h/.local/share/qel-platform"},
  };
  for (const Case& c : cases) {
    MemoryEnvironment env(c.env);
    EXPECT_EQ(KnownFolders(env).Root(), c.want) << c.want;
  }
}

TEST_F(KnownFoldersTest, EnsureCreatesTheFolder) {
  KnownFolders folders(env_);
  auto p = folders.Ensure(KnownFolder::kStartMenu);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(fs::is_directory(*p));
  EXPECT_TRUE(folders.Ensure(KnownFolder::kStartMenu)) << "a second Ensure is no error";
}

TEST_F(KnownFoldersTest, EnsureFailsWhenAFileIsInTheWay) {
  fs::create_directories(root_ / "Users/anna");
  std::ofstream(root_ / "Users/anna/Desktop") << "x";
  auto p = KnownFolders(env_).Ensure(KnownFolder::kDesktop);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("create Desktop folder"), std::string::npos)
      << p.error().Message();
}

TEST_F(KnownFoldersTest, PrivateFolderIsTheUsersAloneAndNeverALink) {
  auto mode = [](const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::all;
  };
  // Missing: made with its parents, for this user only.
  const fs::path made = root_ / "a" / "b" / "QEL-Clipboard";
  ASSERT_FALSE(EnsurePrivateFolder(made));
  EXPECT_EQ(mode(made), fs::perms::owner_all);
  // Present but open to others: narrowed.
  const fs::path open = root_ / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  ASSERT_FALSE(EnsurePrivateFolder(open));
  EXPECT_EQ(mode(open), fs::perms::owner_all);
  // A link to a folder, a file in the way, another user's folder: refused and left as they are.
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(open, link);
  const fs::path file = root_ / "file";
  std::ofstream(file) << "x";
  fs::path foreign = "/";
  if (::geteuid() == 0) {
    foreign = root_ / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    fs::permissions(foreign, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  for (const fs::path& p : {link, file, foreign}) {
    Error e = EnsurePrivateFolder(p);
    ASSERT_TRUE(e) << p;
    EXPECT_NE(e.Message().find("is not this user's"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  if (foreign != "/") {
    EXPECT_EQ(mode(foreign), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST(KnownFoldersProcess, ShorthandsFollowTheProcessSetting) {
  testing::TempRoot root;
  EXPECT_EQ(PlatformRoot(), root.path());
  auto p = EnsureKnownFolder(KnownFolder::kProgramData);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, root.path() / "ProgramData");
  EXPECT_TRUE(fs::is_directory(*p));
}

}  // namespace
}  // namespace qel::platform
