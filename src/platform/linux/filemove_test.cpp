#include "platform/filemove.h"

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "platform/sessions.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

TEST(MovePath, HeldFilesStopTheMoveOfThemAndOfTheirFolders) {
  testing::TempRoot root;
  const fs::path app = root.path() / "app";
  ASSERT_FALSE(MakeDirs(app / "web"));
  ASSERT_FALSE(WriteFileAtomic(app / "web" / "ui.exe", std::string_view("ui")));
  ASSERT_FALSE(WriteFileAtomic(app / "notes.txt", std::string_view("n")));

  ASSERT_FALSE(HoldFileOpen(app / "web" / "*.exe"));
  Error file = MovePath(app / "web" / "ui.exe", app / "web" / "ui.old");
  EXPECT_EQ(SystemErrorCode(file), kErrorSharingViolation) << file.Message();
  EXPECT_NE(file.Message().find("being used by another process"), std::string::npos);
  Error folder = MovePath(app, root.path() / "app.old");
  EXPECT_EQ(SystemErrorCode(folder), kErrorAccessDenied) << folder.Message();
  EXPECT_TRUE(fs::exists(app / "web" / "ui.exe"));
  // A file beside the held one moves; the star stays within one name.
  EXPECT_FALSE(MovePath(app / "notes.txt", app / "notes.old"));
  ASSERT_FALSE(HoldFileOpen(root.path() / "*.exe"));
  ASSERT_FALSE(ReleaseHeldFile(app / "web" / "*.exe"));
  EXPECT_FALSE(MovePath(app, root.path() / "app.old"));
  EXPECT_TRUE(fs::exists(root.path() / "app.old" / "web" / "ui.exe"));
  // A move that the file system refuses says so.
  Error missing = MovePath(app, root.path() / "again");
  EXPECT_TRUE(missing);
  EXPECT_EQ(SystemErrorCode(missing), 0u);
}

}  // namespace
}  // namespace qel::platform
