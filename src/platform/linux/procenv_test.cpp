#include "platform/procenv.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// Eight threads each allocate while all are alive, with the heap tuned or not; the process then
// ends with the number of its allocation arenas (malloc_info lists one heap each).
[[noreturn]] void ExitWithArenasOfEightAllocatingThreads(bool tune) {
  if (tune) TuneProcessHeap();
  constexpr int kThreads = 8;
  std::atomic<int> started{0}, allocated{0};
  std::vector<void*> held(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (started.fetch_add(1); started.load() < kThreads;) std::this_thread::yield();
      held[i] = std::malloc(4096);
      for (allocated.fetch_add(1); allocated.load() < kThreads;) std::this_thread::yield();
    });
  }
  for (auto& t : threads) t.join();
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (!f || ::malloc_info(0, f) != 0) ::_exit(100);
  std::fclose(f);
  int heaps = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;
       rest.remove_prefix(rest.find("<heap nr=") + 1)) {
    ++heaps;
  }
  ::_exit(heaps);
}

bool ExitedWith(int status, int least, int most) {
  return WIFEXITED(status) && WEXITSTATUS(status) >= least && WEXITSTATUS(status) <= most;
}

TEST(TuneProcessHeap, KeepsTwoArenasHoweverManyThreadsAllocate) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no arenas";
#endif
  // Each case in a fresh run of this program: the arenas that other tests' threads made in this
  // process would count too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Untuned, threads get arenas of their own.
  EXPECT_EXIT(
      ExitWithArenasOfEightAllocatingThreads(false),
      [](int status) { return ExitedWith(status, 3, 99); }, "");
  EXPECT_EXIT(
      ExitWithArenasOfEightAllocatingThreads(true),
      [](int status) { return ExitedWith(status, 1, 2); }, "");
}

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
