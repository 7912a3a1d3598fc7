#include "base/file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fileutil.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  FileTest() {
    dir_ = fs::temp_directory_path() /
           ("qel-file-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  ~FileTest() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, CreateNewIsExclusiveAndNeverFollowsALink) {
  auto f = File::CreateNew(dir_ / "a", 0600);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_FALSE((*f)->WriteAll(AsBytes(std::string_view("hello"))));
  ASSERT_FALSE((*f)->Close());
  EXPECT_TRUE(Is(File::CreateNew(dir_ / "a").error(), ErrExist));
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_FALSE(File::CreateNew(dir_ / "link"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere")) << "nothing created through the link";
  EXPECT_TRUE(EntryExists(dir_ / "link"));
  EXPECT_TRUE(LstatPath(dir_ / "link")->link);

  auto r = File::OpenRead(dir_ / "a");
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)->Size(), 5);
  std::uint8_t buf[8];
  EXPECT_EQ(*(*r)->Read(buf), 5u);
  EXPECT_EQ(*(*r)->Read(buf), 0u);
  EXPECT_TRUE(Is(File::OpenRead(dir_ / "none").error(), ErrNotExist));
}

TEST_F(FileTest, RenameNoReplaceKeepsAnExistingTarget) {
  std::ofstream(dir_ / "from") << "new";
  std::ofstream(dir_ / "to") << "old";
  EXPECT_TRUE(Is(RenameNoReplace(dir_ / "from", dir_ / "to"), ErrExist));
  EXPECT_EQ(*ReadFileLimited(dir_ / "to", 10), "old");
  ASSERT_FALSE(RenameNoReplace(dir_ / "from", dir_ / "fresh"));
  EXPECT_FALSE(EntryExists(dir_ / "from"));
  EXPECT_EQ(StatPath(dir_ / "fresh")->size, 3);
  EXPECT_FALSE(RemoveFile(dir_ / "fresh"));
  EXPECT_TRUE(Is(RemoveFile(dir_ / "fresh"), ErrNotExist));
}

}  // namespace
}  // namespace qel
