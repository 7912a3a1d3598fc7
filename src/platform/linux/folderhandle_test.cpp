#include "platform/folderhandle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fileutil.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    base = testing::MakeTempDir();
    fs::create_directories(base / "box");
    fs::create_directories(base / "outside");
    put(base / "outside" / "secret", "secret");
    auto h = FolderHandle::Open(base / "box");
    ASSERT_TRUE(h);
    box = *h;
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
  FolderHandle box;
};

TEST_F(Folder, ReadsOnlyPlainSingleNamedFiles) {
  put(base / "box" / "plain", "hello");
  fs::create_symlink(base / "outside" / "secret", base / "box" / "link");
  fs::create_hard_link(base / "outside" / "secret", base / "box" / "second");
  FolderEntry info;
  auto r = box.ReadFile("plain", 100, &info);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello");
  EXPECT_EQ(info.size, 5);
  EXPECT_TRUE(info.regular);
  EXPECT_FALSE(box.ReadFile("link", 100));
  EXPECT_FALSE(box.ReadFile("second", 100));
  EXPECT_FALSE(box.ReadHead("link", 4));
  EXPECT_FALSE(box.OpenRead("second"));
  EXPECT_FALSE(box.ReadFile("../outside/secret", 100));
  auto big = box.ReadFile("plain", 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge));
  EXPECT_EQ(*box.ReadHead("plain", 3), "hel");
  auto st = box.Stat("link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->link);
}

// MayHold says no only where nothing is, even through links; a name it cannot look up is left to
// the careful look (yes).
TEST_F(Folder, MayHoldSaysNoOnlyWhereNothingIs) {
  fs::create_directories(base / "box" / "sub");
  put(base / "box" / "sub" / "file", "x");
  put(base / "box" / "plain", "x");
  fs::create_directory_symlink(base / "outside", base / "box" / "linked");
  fs::create_symlink(base / "outside" / "gone", base / "box" / "dangling");
  const struct {
    const char* rel;
    bool may;
  } cases[] = {
      {"sub/file", true},          {"sub", true},          {"plain", true},
      {"sub/none", false},         {"none/file", false},   {"plain/file", false},
      {"linked/secret", true},     {"linked/none", false}, {"dangling", true},
      {"../outside/secret", true}, {"sub//file", true},    {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(box.MayHold(c.rel), c.may) << c.rel;
  EXPECT_TRUE(box.MayHold("sub/" + std::string(300, 'a')));
  EXPECT_FALSE(FolderHandle().MayHold("plain"));
}

TEST_F(Folder, WritesReplaceALinkInsteadOfItsTarget) {
  fs::create_symlink(base / "outside" / "secret", base / "box" / "out");
  ASSERT_FALSE(box.WriteNew("out", "mine"));
  EXPECT_EQ(get(base / "outside" / "secret"), "secret");
  EXPECT_EQ(get(base / "box" / "out"), "mine");
  EXPECT_FALSE(fs::is_symlink(base / "box" / "out"));

  put(base / "box" / "doc", "0123456789");
  auto dst = box.MakeSub("copy");
  ASSERT_TRUE(dst);
  fs::create_symlink(base / "outside" / "secret", base / "box" / "copy" / "c");
  ASSERT_FALSE(box.CopyTo("doc", 4, *dst, "c", 100));
  EXPECT_EQ(get(base / "box" / "copy" / "c"), "456789");
  EXPECT_EQ(get(base / "outside" / "secret"), "secret");
  EXPECT_TRUE(Is(box.CopyTo("doc", 0, *dst, "d", 5), ErrFileTooLarge));
}

TEST_F(Folder, WriteReplaceMovesAWholeFileIntoPlace) {
  put(base / "box" / "doc", "old text");
  ASSERT_FALSE(box.WriteReplace("doc", "new"));
  EXPECT_EQ(get(base / "box" / "doc"), "new");
  // A link in the way of the temporary file or of the name is replaced, its target kept.
  fs::create_symlink(base / "outside" / "secret", base / "box" / "l.tmp");
  fs::create_symlink(base / "outside" / "secret", base / "box" / "l");
  ASSERT_FALSE(box.WriteReplace("l", "mine"));
  EXPECT_EQ(get(base / "box" / "l"), "mine");
  EXPECT_FALSE(fs::is_symlink(base / "box" / "l"));
  EXPECT_EQ(get(base / "outside" / "secret"), "secret");
  // A move that fails (a folder holds the name) leaves no temporary file behind.
  fs::create_directories(base / "box" / "d" / "inner");
  EXPECT_TRUE(box.WriteReplace("d", "x"));
  EXPECT_TRUE(fs::is_directory(base / "box" / "d" / "inner"));
  EXPECT_TRUE(box.WriteReplace("../up", "x"));
  for (const auto& e : fs::directory_iterator(base / "box"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Folder, CreateNewFailsWhereAnyEntryIs) {
  ASSERT_FALSE(box.CreateNew("m", "one"));
  EXPECT_TRUE(Is(box.CreateNew("m", "two"), ErrExist));
  EXPECT_EQ(get(base / "box" / "m"), "one");
  // A dangling link is an entry too, and its target is not created.
  fs::create_symlink(base / "outside" / "none", base / "box" / "l");
  EXPECT_TRUE(box.CreateNew("l", "x"));
  EXPECT_FALSE(fs::exists(base / "outside" / "none"));
}

TEST_F(Folder, LinkedFoldersAreNeitherOpenedNorEmptied) {
  fs::create_directory_symlink(base / "outside", base / "box" / "sub");
  EXPECT_FALSE(box.Sub("sub"));
  EXPECT_FALSE(FolderHandle::Open(base / "box" / "sub"));
  EXPECT_FALSE(box.MakeSub("sub"));
  fs::create_directories(base / "box" / "tree" / "deep");
  fs::create_directory_symlink(base / "outside", base / "box" / "tree" / "deep" / "away");
  put(base / "box" / "tree" / "f", "x");
  ASSERT_FALSE(box.RemoveAll("tree"));
  EXPECT_FALSE(fs::exists(base / "box" / "tree"));
  EXPECT_EQ(get(base / "outside" / "secret"), "secret");
  ASSERT_FALSE(box.Remove("sub"));
  EXPECT_TRUE(fs::exists(base / "outside" / "secret"));

  ASSERT_TRUE(box.MakeSub("fresh", 0755, true));
  auto again = box.MakeSub("fresh", 0755, true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExist));
  EXPECT_TRUE(box.MakeSub("fresh"));
}

TEST_F(Folder, ListsAndRenamesWithinHandles) {
  put(base / "box" / "b", "22");
  put(base / "box" / "a", "1");
  auto list = box.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].size, 2);
  auto sub = box.MakeSub("s");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(box.RenameTo("a", *sub, "a2"));
  EXPECT_TRUE(fs::exists(base / "box" / "s" / "a2"));
  EXPECT_FALSE(box.Rename("missing", "x").ok());
  EXPECT_FALSE(IsPlainName(".."));
  EXPECT_FALSE(IsPlainName("a/b"));
  EXPECT_TRUE(IsPlainName("a b.xps"));
}

}  // namespace
}  // namespace qel::platform
