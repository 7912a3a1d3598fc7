#include "platform/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST(MemoryEnvironment, GetSetUnset) {
  MemoryEnvironment env({{"A", "1"}, {"Empty", ""}});
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Get("Empty"), "") << "an empty value is set";
  EXPECT_EQ(env.Get("missing"), std::nullopt);

  ASSERT_FALSE(env.Set("B", "two=2"));
  EXPECT_EQ(env.Get("B"), "two=2");
  ASSERT_FALSE(env.Set("A", "3"));
  EXPECT_EQ(env.List(), (EnvList{{"A", "3"}, {"Empty", ""}, {"B", "two=2"}}));

  ASSERT_FALSE(env.Unset("A"));
  EXPECT_EQ(env.Get("A"), std::nullopt);
  EXPECT_FALSE(env.Unset("never-set")) << "unsetting a missing name is no error";
}

TEST(MemoryEnvironment, NamesIgnoreCaseAsOnWindows) {
  MemoryEnvironment env({{"Path", "/bin"}});
  EXPECT_EQ(env.Get("PATH"), "/bin");
  ASSERT_FALSE(env.Set("PATH", "/usr/bin"));
  EXPECT_EQ(env.List(), (EnvList{{"Path", "/usr/bin"}})) << "Set keeps the first spelling";
  ASSERT_FALSE(env.Unset("path"));
  EXPECT_TRUE(env.List().empty());
}

TEST(MemoryEnvironment, RejectsBadNamesAndValues) {
  MemoryEnvironment env;
  EXPECT_TRUE(env.Set("", "x"));
  EXPECT_TRUE(env.Set("A=B", "x"));
  EXPECT_TRUE(env.Set(std::string_view("A\0B", 3), "x"));
  EXPECT_TRUE(env.Set("A", std::string_view("x\0y", 3)));
  EXPECT_TRUE(env.List().empty());
}

TEST(ProcessEnvironment, SetGetUnsetReachTheRealEnvironment) {
  ASSERT_FALSE(Setenv("QEL_ENV_TEST_A", "value one"));
  EXPECT_STREQ(getenv("QEL_ENV_TEST_A"), "value one");
  EXPECT_EQ(Getenv("QEL_ENV_TEST_A"), "value one");
  EXPECT_THAT(Environ(), Contains(EnvVar{"QEL_ENV_TEST_A", "value one"}));
  ASSERT_FALSE(Unsetenv("QEL_ENV_TEST_A"));
  EXPECT_EQ(getenv("QEL_ENV_TEST_A"), nullptr);
  EXPECT_EQ(Getenv("QEL_ENV_TEST_A"), std::nullopt);
  EXPECT_TRUE(Setenv("BAD=NAME", "x"));
}

TEST(ProcessEnvironment, ExactNameWinsThenCaseIsIgnored) {
  setenv("QEL_ENV_TEST_CASE", "upper", 1);
  EXPECT_EQ(Getenv("qel_env_test_case"), "upper");
  setenv("qel_env_test_case", "lower", 1);
  EXPECT_EQ(Getenv("qel_env_test_case"), "lower");
  EXPECT_EQ(Getenv("QEL_ENV_TEST_CASE"), "upper");
  // Unset removes every spelling, so the name is then not set at all.
  ASSERT_FALSE(Unsetenv("Qel_Env_Test_Case"));
  EXPECT_EQ(getenv("QEL_ENV_TEST_CASE"), nullptr);
  EXPECT_EQ(getenv("qel_env_test_case"), nullptr);
}

TEST(ProcessEnvironment, WindowsFolderVariablesComeFromTheKnownFolders) {
  testing::TempRoot root;
  const char* user = getenv("USER");
  setenv("USER", "tester", 1);
  unsetenv("LOCALAPPDATA");
  unsetenv("SystemRoot");
  const auto local = (root.path() / "Users/tester/AppData/Local").string();

  EXPECT_EQ(Getenv("LOCALAPPDATA"), local);
  EXPECT_EQ(Getenv("localappdata"), local);
  EXPECT_EQ(Getenv("SystemRoot"), (root.path() / "Windows").string());
  EXPECT_THAT(Environ(), Contains(EnvVar{"LOCALAPPDATA", local}));
  EXPECT_EQ(detail::SystemEnvironment().Get("LOCALAPPDATA"), std::nullopt)
      << "a child inherits only the real variables";

  ASSERT_FALSE(Setenv("SystemRoot", "/elsewhere"));
  EXPECT_EQ(Getenv("SystemRoot"), "/elsewhere") << "a real value wins";
  ASSERT_FALSE(Unsetenv("SystemRoot"));
  EXPECT_EQ(Getenv("SystemRoot"), std::nullopt) << "unset hides the simulated value too";
  EXPECT_THAT(Environ(), Not(Contains(::testing::Field(&EnvVar::name, "SystemRoot"))));
  ASSERT_FALSE(Setenv("SystemRoot", "/again"));
  EXPECT_EQ(Getenv("SystemRoot"), "/again");
  unsetenv("SystemRoot");

  if (user) {
    setenv("USER", user, 1);
  } else {
    unsetenv("USER");
  }
}

}  // namespace
}  // namespace qel::platform
