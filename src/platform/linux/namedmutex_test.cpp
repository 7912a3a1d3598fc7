#include "platform/namedmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

class NamedMutexTest : public ::testing::Test {
 protected:
  NamedMutexTest() { unsetenv("QEL_PLATFORM_SESSION"); }
  testing::TempRoot root_;
};

NamedMutex MustCreate(std::string_view name, std::uint32_t session = 1) {
  auto m = NamedMutex::Create(name, session);
  EXPECT_TRUE(m) << name << ": " << m.error().Message();
  return m ? std::move(*m) : NamedMutex();
}

TEST_F(NamedMutexTest, SecondCreateReportsAlreadyExisted) {
  NamedMutex first = MustCreate("Global\\QELGateway2AgentTray");
  EXPECT_TRUE(first.IsOpen());
  EXPECT_FALSE(first.AlreadyExisted());
  NamedMutex second = MustCreate("Global\\QELGateway2AgentTray");
  EXPECT_TRUE(second.AlreadyExisted());
  EXPECT_EQ(second.Name(), "Global\\QELGateway2AgentTray");
}

TEST_F(NamedMutexTest, ExistsOnlyWhileAHandleIsOpen) {
  const char* name = "Local\\QELGateway2Oneshot";
  auto missing = NamedMutex::Open(name);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrMutexNotFound));
  EXPECT_EQ(missing.error().Message(),
            "open mutex Local\\QELGateway2Oneshot: The system cannot find the file specified.");

  NamedMutex created = MustCreate(name);
  auto opened = NamedMutex::Open(name);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(NamedMutexExists(name));

  // The opened handle keeps the object alive after its creator let go.
  created.Close();
  EXPECT_FALSE(created.IsOpen());
  EXPECT_TRUE(NamedMutexExists(name));
  opened->Close();
  EXPECT_FALSE(NamedMutexExists(name));

  // A new create after every handle closed makes a new object.
  EXPECT_FALSE(MustCreate(name).AlreadyExisted());
  EXPECT_FALSE(NamedMutexExists(name)) << "the temporary above was destroyed";
}

TEST_F(NamedMutexTest, MoveAndDestructionRelease) {
  {
    NamedMutex a = MustCreate("Global\\moved");
    NamedMutex b = std::move(a);
    EXPECT_TRUE(b.IsOpen());
    EXPECT_TRUE(NamedMutexExists("Global\\moved"));
    b = NamedMutex();
    EXPECT_FALSE(NamedMutexExists("Global\\moved"));
    b = MustCreate("Global\\moved");
  }
  EXPECT_FALSE(NamedMutexExists("Global\\moved"));
}

TEST_F(NamedMutexTest, NamespacesFollowWindows) {
  NamedMutex global = MustCreate("Global\\Tray");
  EXPECT_FALSE(MustCreate("Local\\Tray", 1).AlreadyExisted()) << "Local is not Global";
  NamedMutex local1 = MustCreate("Local\\Tray", 1);
  EXPECT_FALSE(MustCreate("Local\\Tray", 2).AlreadyExisted()) << "sessions are apart";
  EXPECT_TRUE(MustCreate("Tray", 1).AlreadyExisted()) << "no prefix means Local";
  EXPECT_TRUE(MustCreate("Local\\Tray", 0).AlreadyExisted()) << "session 0 uses Global";
  EXPECT_FALSE(MustCreate("Global\\tray").AlreadyExisted()) << "names are case-sensitive";

  setenv("QEL_PLATFORM_SESSION", "1", 1);
  EXPECT_TRUE(NamedMutexExists("Local\\Tray"));
  setenv("QEL_PLATFORM_SESSION", "7", 1);
  EXPECT_FALSE(NamedMutexExists("Local\\Tray"));
  setenv("QEL_PLATFORM_SESSION", "x", 1);
  EXPECT_FALSE(NamedMutex::Create("Local\\Tray"));
  unsetenv("QEL_PLATFORM_SESSION");
}

TEST_F(NamedMutexTest, NamesNeverLeaveTheirFolder) {
  const std::vector<std::string> names = {"Global\\..",
                                          "Global\\.",
                                          "Global\\../../escape",
                                          "Global\\a/b",
                                          "Global\\a%2Fb",
                                          "Global\\.guard",
                                          "Global\\" + std::string(250, 'x') + "1",
                                          "Global\\" + std::string(250, 'x') + "2",
                                          "Local\\/etc/passwd"};
  std::vector<NamedMutex> held;
  for (const std::string& n : names) {
    held.push_back(MustCreate(n));
    EXPECT_FALSE(held.back().AlreadyExisted()) << n << " collided with an earlier name";
  }
  const fs::path objects = root_.path() / ".kernel";
  std::set<fs::path> allowed = {objects / "BaseNamedObjects",
                                objects / "Sessions/1/BaseNamedObjects"};
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_TRUE(allowed.count(e.path().parent_path())) << e.path();
    if (e.path().filename() != ".guard") ++files;
  }
  EXPECT_EQ(files, names.size());
}

TEST_F(NamedMutexTest, RejectsInvalidNames) {
  const std::string bad_names[] = {"", "Global\\", "Local\\", "Global\\a\\b",
                                   std::string(261, 'n')};
  for (const std::string& bad : bad_names) {
    auto m = NamedMutex::Create(bad, 1);
    ASSERT_FALSE(m) << bad;
    EXPECT_NE(m.error().Message().find("invalid name"), std::string::npos);
    EXPECT_FALSE(NamedMutex::Open(bad, 1));
  }
}

TEST_F(NamedMutexTest, ConcurrentCreatorsSeeExactlyOneNewObject) {
  constexpr int kThreads = 8;
  std::vector<NamedMutex> handles(kThreads);
  std::atomic<int> fresh = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto m = NamedMutex::Create("Global\\race", 1);
        if (!m) return;
        if (!m->AlreadyExisted()) ++fresh;
        handles[i] = std::move(*m);
      });
    }
  }
  EXPECT_EQ(fresh.load(), 1);
  for (const NamedMutex& h : handles) EXPECT_TRUE(h.IsOpen());
}

}  // namespace
}  // namespace qel::platform
