#include "platform/shm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

std::string uniqueName(std::string_view base) {
  return std::string("Local\\") + std::string(base) + "_" + std::to_string(getpid());
}

// As on Windows, an object lives while any handle to it is open: a creator that closes leaves
// it to the others, a new creator takes it over, and the last handle to close removes the name.
TEST(SharedMemory, NameLivesWhileAnyHandleHoldsIt) {
  std::string name = uniqueName("shm_test");
  auto w = SharedMemory::Create(name, 4096);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE((*w)->Created());
  (*w)->Data()[10] = 42;
  auto r = SharedMemory::Open(name, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Size(), 4096u);
  EXPECT_EQ((*r)->Data()[10], 42);
  w->reset();
  EXPECT_EQ((*r)->Data()[10], 42);
  auto again = SharedMemory::Open(name, true);
  ASSERT_TRUE(again) << "the name went while a reader held the object";
  auto next = SharedMemory::Create(name, 4096);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE((*next)->Created());
  (*next)->Data()[10] = 43;
  EXPECT_EQ((*r)->Data()[10], 43) << "a new creator took over another object";
  next->reset();
  again->reset();
  EXPECT_TRUE(SharedMemory::Open(name, true));
  r->reset();
  auto gone = SharedMemory::Open(name, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrSharedNotFound));
  // A new object under the name starts empty.
  auto fresh = SharedMemory::Create(name, 4096);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Created());
  EXPECT_EQ((*fresh)->Data()[10], 0);
}

TEST(SharedMemory, SharedObjectIsRefused) {
  std::string name = uniqueName("shm_open_mode");
  std::string pn = PosixSharedName(name);
  int fd = shm_open(pn.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(ftruncate(fd, 64), 0);
  close(fd);
  auto c = SharedMemory::Create(name, 64);
  auto o = SharedMemory::Open(name, true);
  shm_unlink(pn.c_str());
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrSharedForeign));
  ASSERT_FALSE(o);
  EXPECT_TRUE(Is(o.error(), ErrSharedForeign));
}

// Each platform root stands for a machine of its own: one name under two roots makes two
// sections, while handles under one root meet.
TEST(SharedMemory, PlatformRootsKeepTheirObjectsApart) {
  std::string name = uniqueName("shm_roots");
  std::unique_ptr<SharedMemory> a, b;
  std::string a_posix;
  {
    testing::TempRoot root;
    a_posix = PosixSharedName(name);
    auto c = SharedMemory::Create(name, 64);
    ASSERT_TRUE(c) << c.error().Message();
    a = std::move(*c);
    a->Data()[0] = 1;
    auto same = SharedMemory::Open(name, true);
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_EQ((*same)->Data()[0], 1);
    EXPECT_EQ(PosixSharedName(name), a_posix);
  }
  testing::TempRoot other;
  EXPECT_NE(PosixSharedName(name), a_posix);
  auto missing = SharedMemory::Open(name, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrSharedNotFound));
  auto c = SharedMemory::Create(name, 64);
  ASSERT_TRUE(c) << c.error().Message();
  b = std::move(*c);
  EXPECT_TRUE(b->Created());
  EXPECT_EQ(b->Data()[0], 0);
  b->Data()[0] = 2;
  EXPECT_EQ(a->Data()[0], 1);
}

TEST(NamedEvent, AutoResetWakesOneWait) {
  std::string name = uniqueName("event_test");
  auto e = NamedEvent::Create(name, false, false);
  ASSERT_TRUE(e) << e.error().Message();
  auto other = NamedEvent::Open(name);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE((*other)->Wait(std::chrono::milliseconds(10)));
  std::thread t([&] { (*e)->Set(); });
  EXPECT_TRUE((*other)->Wait(std::chrono::seconds(5)));
  t.join();
  EXPECT_FALSE((*other)->Wait(std::chrono::milliseconds(10)));  // taken by the first wait
  auto manual = NamedEvent::Create(uniqueName("event_manual"), true, true);
  ASSERT_TRUE(manual);
  EXPECT_TRUE((*manual)->Wait(std::chrono::milliseconds(1)));
  EXPECT_TRUE((*manual)->Wait(std::chrono::milliseconds(1)));
  (*manual)->Reset();
  EXPECT_FALSE((*manual)->Wait(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace qel::platform
