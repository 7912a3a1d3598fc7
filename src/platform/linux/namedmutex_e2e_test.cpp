#include "platform/namedmutex.h"

#include <gtest/gtest.h>

#include "platform/e2e_testutil.h"
#include "platform/process.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

constexpr const char* kName = "Global\\QELGateway2AgentTray";

// A child that holds the mutex until its standard input ends.
ProcessPtr StartHolder() {
  ProcessOptions o;
  o.program = testing::ChildProgram().string();
  o.args = {"hold-mutex", kName};
  o.std_in = Stdio::Pipe();
  o.std_out = Stdio::Pipe();
  auto p = StartProcess(o);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(NamedMutexAcrossProcesses, AChildHolderIsSeenAndItsDeathReleases) {
  testing::TempRoot root;  // inherited by the child through the environment
  ProcessPtr child = StartHolder();
  ASSERT_TRUE(child);
  ASSERT_EQ(testing::ReadLine(child->Stdout()), "existed=0");

  auto mine = NamedMutex::Create(kName);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->AlreadyExisted());
  mine->Close();
  EXPECT_TRUE(NamedMutexExists(kName));

  // Killed, not closed: the system drops the lock all the same.
  ASSERT_FALSE(child->Kill());
  (void)child->Wait();
  EXPECT_FALSE(NamedMutexExists(kName));
}

TEST(NamedMutexAcrossProcesses, AChildSeesOurHandle) {
  testing::TempRoot root;
  auto mine = NamedMutex::Create(kName);
  ASSERT_TRUE(mine);
  ASSERT_FALSE(mine->AlreadyExisted());
  ProcessPtr child = StartHolder();
  ASSERT_TRUE(child);
  EXPECT_EQ(testing::ReadLine(child->Stdout()), "existed=1");
  mine->Close();
  EXPECT_TRUE(NamedMutexExists(kName)) << "the child's handle keeps it";
  (void)child->Stdin()->Close();  // the child ends normally
  EXPECT_TRUE(child->Wait()->Success());
  EXPECT_FALSE(NamedMutexExists(kName));
}

}  // namespace
}  // namespace qel::platform
