#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qel {
namespace {

// Whether the kernel marked the mapping holding `addr` for large pages ("hg" in its VmFlags).
bool MarkedForLargePages(std::uintptr_t addr) {
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(f, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' &&
        line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
      inside = addr >= lo && addr < hi;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line.find(" hg") != std::string::npos;
  }
  return false;
}

class LargePageHint : public testing::Test {
 protected:
  void SetUp() override {
    // Room for an aligned 8 MiB window with a large page of margin on each side.
    span_ = 12 * kLargePage;
    map_ = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map_, MAP_FAILED);
    base_ = (reinterpret_cast<std::uintptr_t>(map_) + 2 * kLargePage - 1) & ~(kLargePage - 1);
    // Without large pages in the kernel a hint cannot take; nothing here to check then.
    if (!HintLargePages(reinterpret_cast<void*>(base_), kLargePage)) GTEST_SKIP();
    ASSERT_EQ(madvise(map_, span_, MADV_NOHUGEPAGE), 0);
  }
  void TearDown() override {
    if (map_ != MAP_FAILED) munmap(map_, span_);
  }
  void* map_ = MAP_FAILED;
  std::size_t span_ = 0;
  std::uintptr_t base_ = 0;  // 2 MiB aligned, a large page from the mapping's start
};

// A block with unaligned ends: only the whole large pages inside it are hinted, so neither the
// memory just before it nor just after it (another allocation's) changes.
TEST_F(LargePageHint, OnlyTheWholeLargePagesInsideTheBlockAreHinted) {
  const std::uintptr_t start = base_ + 16;          // as an allocation header leaves it
  const std::size_t n = 4 * kLargePage - 16 - 100;  // ends 100 bytes short of a boundary
  ASSERT_TRUE(HintLargePages(reinterpret_cast<void*>(start), n));
  EXPECT_FALSE(MarkedForLargePages(base_ - 1));                  // before the block
  EXPECT_FALSE(MarkedForLargePages(start));                      // the block's partial head
  EXPECT_TRUE(MarkedForLargePages(base_ + kLargePage));          // first whole page
  EXPECT_TRUE(MarkedForLargePages(base_ + 3 * kLargePage - 1));  // last whole page
  EXPECT_FALSE(MarkedForLargePages(base_ + 3 * kLargePage));     // the partial tail
  EXPECT_FALSE(MarkedForLargePages(base_ + 4 * kLargePage));     // after the block

  // The hint changes how pages are backed, not what they hold.
  auto* bytes = reinterpret_cast<unsigned char*>(start);
  std::memset(bytes, 0x5a, n);
  for (std::size_t i = 0; i < n; i += 4093) ASSERT_EQ(bytes[i], 0x5a) << i;
}

TEST_F(LargePageHint, BlocksWithNoWholeLargePageAreLeftAlone) {
  struct Case {
    std::uintptr_t start;
    std::size_t n;
  };
  const Case cases[] = {
      {base_, kLargePage - 1},                                // shorter than a large page
      {base_ + 1, kLargePage},                                // as long, but across a boundary
      {base_ + kLargePage / 2, kLargePage + kLargePage / 4},  // across a boundary, no whole page
      {base_, 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(HintLargePages(reinterpret_cast<void*>(c.start), c.n)) << c.start - base_;
    EXPECT_FALSE(MarkedForLargePages(base_));
    EXPECT_FALSE(MarkedForLargePages(base_ + kLargePage));
  }
  EXPECT_FALSE(HintLargePages(nullptr, 4 * kLargePage));
}

}  // namespace
}  // namespace qel
