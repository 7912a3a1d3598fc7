#include "platform/shm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/e2e_testutil.h"
#include "platform/process.h"
#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

std::string uniqueName(const char* what) {
  return std::string("Local\\QEL.E2E.") + what + "." + std::to_string(CurrentProcessId());
}

ProcessPtr startChild(std::vector<std::string> args) {
  ProcessOptions o;
  o.program = testing::ChildProgram().string();
  o.args = std::move(args);
  o.std_out = Stdio::Pipe();
  auto p = StartProcess(o);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// "1 12" -> {true, 12}
std::pair<bool, long> waitResult(const std::string& line) {
  long ms = -1;
  int set = -1;
  if (std::sscanf(line.c_str(), "%d %ld", &set, &ms) != 2) ADD_FAILURE() << "child said: " << line;
  return {set == 1, ms};
}

TEST(NamedEventAcrossProcesses, SetWakesAWaiterInAnotherProcessAndAutoResetIsTakenOnce) {
  auto ev = NamedEvent::Create(uniqueName("auto"), false, false);
  ASSERT_TRUE(ev) << ev.error().Message();
  // The first wait may last 5 s; a second one of 50 ms finds the event taken by the first.
  ProcessPtr child = startChild({"event-wait", uniqueName("auto"), "5000", "50"});
  ASSERT_TRUE(child);
  ASSERT_EQ(testing::ReadLine(child->Stdout()), "ready");
  std::this_thread::sleep_for(100ms);  // lets the child block in its wait
  (*ev)->Set();
  auto [set, ms] = waitResult(testing::ReadLine(child->Stdout()));
  EXPECT_TRUE(set);
  // Woken by the set, not by the end of its 5 s time-out.
  EXPECT_LT(ms, 2500);
  EXPECT_FALSE(waitResult(testing::ReadLine(child->Stdout())).first);
  EXPECT_TRUE(child->WaitFor(5s)->Success());
  // The child's set reaches our wait, and is taken by it.
  ProcessPtr setter = startChild({"event-set", uniqueName("auto")});
  ASSERT_TRUE(setter);
  EXPECT_EQ(testing::ReadLine(setter->Stdout()), "set");
  EXPECT_TRUE((*ev)->Wait(5s));
  EXPECT_FALSE((*ev)->Wait(0ms));
  (void)setter->WaitFor(5s);
}

TEST(NamedEventAcrossProcesses, ManualResetStaysSetUntilReset) {
  auto ev = NamedEvent::Create(uniqueName("manual"), true, true);
  ASSERT_TRUE(ev) << ev.error().Message();
  ProcessPtr child = startChild({"event-wait", uniqueName("manual"), "50", "50"});
  ASSERT_TRUE(child);
  ASSERT_EQ(testing::ReadLine(child->Stdout()), "ready");
  EXPECT_TRUE(waitResult(testing::ReadLine(child->Stdout())).first);
  EXPECT_TRUE(waitResult(testing::ReadLine(child->Stdout())).first);
  (void)child->WaitFor(5s);
  (*ev)->Reset();
  ProcessPtr after = startChild({"event-wait", uniqueName("manual"), "20"});
  ASSERT_TRUE(after);
  ASSERT_EQ(testing::ReadLine(after->Stdout()), "ready");
  EXPECT_FALSE(waitResult(testing::ReadLine(after->Stdout())).first);
  (void)after->WaitFor(5s);
}

TEST(NamedEventAcrossProcesses, GoneWithItsCreator) {
  std::string name = uniqueName("gone");
  {
    auto ev = NamedEvent::Create(name, false, false);
    ASSERT_TRUE(ev);
  }
  ProcessPtr child = startChild({"event-wait", name, "10"});
  ASSERT_TRUE(child);
  std::string line = testing::ReadLine(child->Stdout());
  EXPECT_EQ(line.rfind("error ", 0), 0u) << line;
  EXPECT_NE(line.find("not found"), std::string::npos) << line;
  (void)child->WaitFor(5s);
}

// The file of a section under the current root in /dev/shm; its inode, 0 when it is not there.
std::filesystem::path shmFile(std::string_view name) {
  return std::filesystem::path("/dev/shm") / PosixSharedName(name).substr(1);
}
ino_t inodeOf(std::string_view name) {
  struct stat st {};
  return ::stat(shmFile(name).c_str(), &st) == 0 ? st.st_ino : 0;
}

ProcessPtr startCreator(std::vector<std::string> names) {
  names.insert(names.begin(), "shm-create");
  ProcessOptions o;
  o.program = testing::ChildProgram().string();
  o.args = std::move(names);
  o.std_in = Stdio::Pipe();
  o.std_out = Stdio::Pipe();
  auto p = StartProcess(o);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return nullptr;
  EXPECT_EQ(testing::ReadLine((*p)->Stdout()), "ready");
  return std::move(*p);
}

TEST(SharedMemoryAcrossProcesses, AProcessRemovesWhatItCreatedWhenItEnds) {
  testing::TempRoot root;
  ProcessPtr child = startCreator({"Local\\QEL.Exit.A", "Global\\QEL.Exit.B"});
  ASSERT_TRUE(child);
  EXPECT_NE(inodeOf("Local\\QEL.Exit.A"), 0u);
  EXPECT_NE(inodeOf("Global\\QEL.Exit.B"), 0u);
  (void)child->Stdin()->Close();
  ASSERT_TRUE(child->WaitFor(5s)->Success());
  EXPECT_EQ(inodeOf("Local\\QEL.Exit.A"), 0u);
  EXPECT_EQ(inodeOf("Global\\QEL.Exit.B"), 0u);
  // Its record went with them.
  int records = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.path() / ".kernel" / "shm")) {
    records += e.path().filename() != ".lock";
  }
  EXPECT_EQ(records, 0);
}

TEST(SharedMemoryAcrossProcesses, TheNextCreatorRemovesOnlyWhatKilledCreatorsLeft) {
  testing::TempRoot root;
  // A creator that is killed leaves its sections.
  ProcessPtr killed = startCreator({"Local\\QEL.Kill.Left", "Local\\QEL.Kill.Remade"});
  ASSERT_TRUE(killed);
  ASSERT_FALSE(killed->Kill());
  (void)killed->WaitFor(5s);
  ASSERT_NE(inodeOf("Local\\QEL.Kill.Left"), 0u);
  const ino_t stale = inodeOf("Local\\QEL.Kill.Remade");
  ASSERT_NE(stale, 0u);
  // One of its names is made again by hand (as another program would): a new object.
  ASSERT_EQ(::unlink(shmFile("Local\\QEL.Kill.Remade").c_str()), 0);
  int fd = ::open(shmFile("Local\\QEL.Kill.Remade").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const ino_t remade = inodeOf("Local\\QEL.Kill.Remade");
  // A creator that still runs keeps its sections.
  ProcessPtr live = startCreator({"Local\\QEL.Kill.Live"});
  ASSERT_TRUE(live);
  // The next creator's first section sweeps.
  ProcessPtr next = startCreator({"Local\\QEL.Kill.Next"});
  ASSERT_TRUE(next);
  EXPECT_EQ(inodeOf("Local\\QEL.Kill.Left"), 0u);
  EXPECT_EQ(inodeOf("Local\\QEL.Kill.Remade"), remade);
  EXPECT_NE(inodeOf("Local\\QEL.Kill.Live"), 0u);
  EXPECT_NE(inodeOf("Local\\QEL.Kill.Next"), 0u);
  for (ProcessPtr* p : {&live, &next}) {
    (void)(*p)->Stdin()->Close();
    EXPECT_TRUE((*p)->WaitFor(5s)->Success());
  }
  EXPECT_EQ(inodeOf("Local\\QEL.Kill.Live"), 0u);
  EXPECT_EQ(inodeOf("Local\\QEL.Kill.Next"), 0u);
  // What no process of ours made is left to the root's owner (here: the test root, below).
  EXPECT_EQ(inodeOf("Local\\QEL.Kill.Remade"), remade);
}

TEST(SharedMemoryAcrossProcesses, ATestRootTakesItsSectionsWithIt) {
  std::string file;
  {
    testing::TempRoot root;
    ProcessPtr killed = startCreator({"Local\\QEL.Root.Left"});
    ASSERT_TRUE(killed);
    ASSERT_FALSE(killed->Kill());
    (void)killed->WaitFor(5s);
    file = shmFile("Local\\QEL.Root.Left").string();
    ASSERT_TRUE(std::filesystem::exists(file));
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qel::platform
