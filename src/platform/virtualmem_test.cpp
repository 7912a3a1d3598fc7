#include "platform/virtualmem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

namespace qel::platform {
namespace {

// Whether the mapping that holds p is advised for huge pages (Linux's VmFlags "hg").
bool advisedHuge(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(' ') > line.find('-')) {
      inside = lo <= a && a < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.find(" hg") != std::string::npos;
  }
  return false;
}

TEST(VirtualBuffer, ZeroedWritableAndSized) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{1920} * 1088 * 3 / 2}) {
    VirtualBuffer b(size);
    ASSERT_NE(b.Data(), nullptr) << size;
    ASSERT_EQ(b.Size(), size);
    ASSERT_EQ(b.View().size(), size);
    EXPECT_TRUE(std::all_of(b.Data(), b.Data() + size, [](auto v) { return v == 0; })) << size;
    for (std::size_t i = 0; i < size; ++i) b.Data()[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < size; i += 997)
      ASSERT_EQ(b.Data()[i], static_cast<std::uint8_t>(i * 7)) << size << " " << i;
  }
  VirtualBuffer none(0);
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_TRUE(none.View().empty());
}

TEST(VirtualBuffer, LargeBuffersLieOnHugePageBoundariesAdvisedForHugePages) {
  VirtualBuffer b(std::size_t{1920} * 1088 * 3 / 2);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.Data()) % (std::size_t{2} << 20), 0u);
  EXPECT_TRUE(advisedHuge(b.Data()));
  EXPECT_TRUE(advisedHuge(b.Data() + b.Size() - 1));
}

TEST(VirtualBuffer, MovesHandOverTheMemory) {
  VirtualBuffer a(5000);
  a.Data()[4999] = 42;
  std::uint8_t* p = a.Data();
  VirtualBuffer b(std::move(a));
  EXPECT_EQ(b.Data(), p);
  EXPECT_EQ(b.Size(), 5000u);
  EXPECT_EQ(a.Data(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ(a.Size(), 0u);
  VirtualBuffer c(10);
  c = std::move(b);
  EXPECT_EQ(c.Data(), p);
  EXPECT_EQ(c.Data()[4999], 42);
  EXPECT_EQ(b.Size(), 0u);  // NOLINT(bugprone-use-after-move)
  c = VirtualBuffer();
  EXPECT_EQ(c.Data(), nullptr);
}

}  // namespace
}  // namespace qel::platform
