#include "platform/procenv.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// Runs each case with XDG_RUNTIME_DIR unset and puts the process's value back afterwards.
class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    unsetenv("XDG_RUNTIME_DIR");
    base_ = fs::temp_directory_path() /
            ("qel-runtime-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(base_);
    dir_ = base_ / (std::string("runtime-") + getpwuid(geteuid())->pw_name);
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(base_);
  }
  static std::string value() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    return v ? v : "";
  }
  std::optional<std::string> saved_;
  fs::path base_, dir_;
};

TEST_F(RuntimeDir, AnUnsetVariableGetsAPrivateFolderOfThisUser) {
  ASSERT_FALSE(EnsureUserRuntimeDir(base_)) << "no error";
  EXPECT_EQ(value(), dir_.string());
  struct stat st {};
  ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(RuntimeDir, AnOpenFolderIsMadePrivateAndASetVariableKept) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  ASSERT_FALSE(EnsureUserRuntimeDir(base_));
  struct stat st {};
  ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  setenv("XDG_RUNTIME_DIR", "/elsewhere", 1);
  EXPECT_FALSE(EnsureUserRuntimeDir(base_));
  EXPECT_EQ(value(), "/elsewhere");
}

TEST_F(RuntimeDir, ALinkInItsPlaceIsRefused) {
  fs::create_directories(base_ / "target");
  fs::create_directory_symlink(base_ / "target", dir_);
  Error err = EnsureUserRuntimeDir(base_);
  EXPECT_TRUE(err) << "a link was taken";
  EXPECT_EQ(value(), "");
}

}  // namespace
}  // namespace qel::platform
