#include "platform/machinefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MachineFile, WrittenWholeAndReadableByAll) {
  fs::path dir = testing::MakeTempDir();
  fs::path file = dir / "agent.json";
  mode_t old = ::umask(077);
  ASSERT_FALSE(WriteMachineFile(file, "first"));
  ASSERT_FALSE(WriteMachineFile(file, "second"));
  ::umask(old);
  EXPECT_EQ(Read(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(WriteMachineFile(dir / "missing" / "agent.json", "x"));
  fs::remove_all(dir);
}

TEST(MachineFile, PrivateFileReadableByOwnerOnly) {
  fs::path dir = testing::MakeTempDir();
  fs::path file = dir / "dovrin.json";
  mode_t old = ::umask(0);
  ASSERT_FALSE(WriteMachineFile(file, "open"));
  ASSERT_FALSE(WritePrivateFile(file, "token"));
  ::umask(old);
  EXPECT_EQ(Read(file), "token");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  fs::remove_all(dir);
}

TEST(MachineFile, MayReplace) {
  fs::path dir = testing::MakeTempDir();
  EXPECT_FALSE(CheckMayReplace(dir / "absent.json"));
  EXPECT_FALSE(CheckMayReplace(dir / "new" / "absent.json"));  // the folder is made later
  fs::path file = dir / "agent.json";
  ASSERT_FALSE(WriteMachineFile(file, "x"));
  EXPECT_FALSE(CheckMayReplace(file));
  if (::geteuid() != 0) {  // root may write anything; the config tests cover a user there
    fs::permissions(file, fs::perms::owner_read);
    Error e = CheckMayReplace(file);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("is not writable by this process"), std::string::npos);
  }
  fs::remove_all(dir);
}

TEST(MachineFile, OnlyAdminsMayWrite) {
  fs::path dir = testing::MakeTempDir();
  ::chmod(dir.c_str(), 0755);
  fs::path f = dir / "agent.json";
  ASSERT_FALSE(WriteMachineFile(f, "{}"));
  EXPECT_TRUE(OnlyAdminsMayWrite(f));
  struct Case {
    mode_t file_mode, dir_mode;
    bool want;
  } cases[] = {
      {0644, 0755, true},  {0600, 0700, true},  {0664, 0755, false},
      {0646, 0755, false}, {0644, 0775, false}, {0644, 0777, false},
  };
  for (const auto& c : cases) {
    ::chmod(f.c_str(), c.file_mode);
    ::chmod(dir.c_str(), c.dir_mode);
    EXPECT_EQ(OnlyAdminsMayWrite(f), c.want) << std::oct << c.file_mode << " " << c.dir_mode;
  }
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(OnlyAdminsMayWrite(dir / "missing.json"));
}

}  // namespace
}  // namespace qel::platform
