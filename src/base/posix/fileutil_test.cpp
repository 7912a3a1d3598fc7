#include "base/fileutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qel {
namespace {

namespace fs = std::filesystem;

class FileUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("qel_fileutil_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(FileUtil, AtomicWriteReplacesTheFileWhole) {
  fs::path p = dir_ / "agent.json";
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("{\"v\":1}")));
  EXPECT_EQ(Slurp(p), "{\"v\":1}");
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("{}")));
  EXPECT_EQ(Slurp(p), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "agent.json.tmp"));
}

TEST_F(FileUtil, UniqueAtomicWritersAtOnceLeaveOneWholeFile) {
  fs::path p = dir_ / "client.json";
  std::vector<std::string> texts;
  for (int i = 0; i < 6; i++) texts.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& t : texts) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < 30; k++) {
        if (WriteFileAtomicUnique(p, t)) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = Slurp(p);
  EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end()) << got.size();
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);  // no temporary file is left behind
}

TEST_F(FileUtil, AtomicWriteUsesTheModeAndReplacesAStaleTemporary) {
  fs::path p = dir_ / "secret.json";
  { std::ofstream(dir_ / "secret.json.tmp") << "left over from a crash, longer than the data"; }
  mode_t old_mask = ::umask(022);
  Error err = WriteFileAtomic(p, std::string_view("data"), 0600);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Slurp(p), "data");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "secret.json.tmp"));
}

TEST_F(FileUtil, AtomicWriteThatCannotRenameKeepsTheOldContent) {
  // NAME is a folder that holds a file: the rename fails after the data was written.
  fs::path p = dir_ / "target";
  fs::create_directories(p);
  { std::ofstream(p / "inside") << "old"; }
  Error err = WriteFileAtomic(p, std::string_view("new"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  EXPECT_EQ(Slurp(p / "inside"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "target.tmp"));
}

// Runs in a death-test child: exits 0 when the write failed, the old content is intact and the
// temporary file is gone.
[[noreturn]] void WriteOverLimitAndCheck(const fs::path& p) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  Error e = WriteFileAtomic(p, std::string(100000, 'x'));
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  bool intact = s.str() == "old content";
  bool tmp_gone = !fs::exists(fs::path(p) += ".tmp");
  std::_Exit(e && intact && tmp_gone ? 0 : 1);
}

TEST_F(FileUtil, AtomicWriteThatRunsOutOfSpaceKeepsTheOldFile) {
  fs::path p = dir_ / "status.json";
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("old content")));
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests may have started threads
  // In a child process a file size limit makes the write fail part way, as a full disk would.
  EXPECT_EXIT(WriteOverLimitAndCheck(p), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Slurp(p), "old content");
}

TEST_F(FileUtil, AtomicWriteIntoAMissingFolderFails) {
  Error err = WriteFileAtomic(dir_ / "no" / "x.json", std::string_view("{}"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_EQ(err.Message(),
            "open " + (dir_ / "no" / "x.json.tmp").string() + ": no such file or directory");
}

TEST_F(FileUtil, ReadFileLimitedStopsAtTheLimit) {
  fs::path p = dir_ / "data";
  { std::ofstream(p, std::ios::binary) << std::string(1000, 'a'); }
  EXPECT_EQ(ReadFileLimited(p, 1000).value(), std::string(1000, 'a'));
  auto big = ReadFileLimited(p, 999);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge));
  auto missing = ReadFileLimited(dir_ / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(ReadFileLimited(dir_, 10));  // a folder is no file
  { std::ofstream(dir_ / "empty"); }
  EXPECT_EQ(ReadFileLimited(dir_ / "empty", 0).value(), "");
}

TEST_F(FileUtil, MakeDirsCreatesParentsWithTheMode) {
  fs::path deep = dir_ / "a" / "b" / "c";
  mode_t old_mask = ::umask(022);
  Error err = MakeDirs(deep, 0750);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::is_directory(deep));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(MakeDirs(deep));  // already there
  EXPECT_FALSE(MakeDirs(dir_ / "x" / "y" / ""));

  { std::ofstream(dir_ / "file"); }
  Error file = MakeDirs(dir_ / "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file.Message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
  EXPECT_TRUE(MakeDirs(dir_ / "file" / "sub"));
}

TEST(FileErrors, ReadLikeGo) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  Error e = PathError("open", "/x/y", EACCES);
  EXPECT_EQ(e.Message(), "open /x/y: permission denied");
  EXPECT_TRUE(Is(e, ErrPermission));
  EXPECT_TRUE(Is(PathError("mkdir", "/x", EEXIST), ErrExist));
  EXPECT_FALSE(Is(PathError("read", "/x", EIO), ErrNotExist));
  EXPECT_TRUE(Is(PathError("write", "/x", ENOSPC), ErrNoSpace));
  EXPECT_TRUE(Is(PathError("write", "/x", EDQUOT), ErrNoSpace));
  EXPECT_EQ(PathError("write", "/x", ENOSPC).Message(), "write /x: no space left on device");
}

}  // namespace
}  // namespace qel
