#include "platform/shm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

std::string uniqueName(std::string_view base) {
  return std::string("Local\\") + std::string(base) + "_" + std::to_string(getpid());
}

TEST(SharedMemory, CreateOpenAndNameGoesWithCreator) {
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
  EXPECT_EQ((*r)->Data()[10], 42);  // a mapping outlives the name
  auto gone = SharedMemory::Open(name, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrSharedNotFound));
}

TEST(SharedMemory, DiscardFreesOnlyWholePagesInsideTheRangeForEveryMapping) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::string name = uniqueName("shm_discard");
  auto w = SharedMemory::Create(name, 4 * page);
  ASSERT_TRUE(w) << w.error().Message();
  std::memset((*w)->Data(), 0xab, 4 * page);
  auto r = SharedMemory::Open(name, true);
  ASSERT_TRUE(r) << r.error().Message();
  const std::uint8_t* view = (*r)->Data();
  auto resident = [&](std::size_t i) {
    unsigned char v = 0;
    EXPECT_EQ(mincore(const_cast<std::uint8_t*>(view) + i * page, page, &v), 0);
    return (v & 1) != 0;
  };
  // Less than a page frees nothing; a read-only mapping cannot free.
  EXPECT_FALSE((*w)->Discard(page / 4, page / 2));
  EXPECT_FALSE((*r)->Discard(0, 4 * page));
  EXPECT_EQ(view[page / 2], 0xab);
  // From the middle of page 0 to the middle of page 3: pages 1 and 2 go.
  EXPECT_TRUE((*w)->Discard(page / 2, 3 * page));
  for (std::size_t i = 0; i < 4; ++i) {
    bool kept = i == 0 || i == 3;
    EXPECT_EQ(resident(i), kept) << "page " << i;
    EXPECT_EQ(view[i * page], kept ? 0xab : 0) << "page " << i;
    EXPECT_EQ(view[i * page + page - 1], kept ? 0xab : 0) << "page " << i;
  }
  // The freed pages come back, zeroed, when written again.
  (*w)->Data()[page] = 7;
  EXPECT_EQ(view[page], 7);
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
