#include "base/textwriter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(TextWriter, KeepsEveryWriteFromManyThreads) {
  TextWriter w;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w] {
      for (int i = 0; i < 250; ++i) (void)w.Write(AsBytes("line\n"));
    });
  }
  threads.clear();
  EXPECT_EQ(w.Text().size(), 1000u * 5);
  EXPECT_EQ(w.Count("line\n"), 1000);
  EXPECT_TRUE(w.Has("line"));
  EXPECT_FALSE(w.Has("other"));
}

TEST(TextWriter, CountsOccurrencesWithoutOverlap) {
  TextWriter w;
  (void)w.Write(AsBytes("aaaa"));
  EXPECT_EQ(w.Count("aa"), 2);
  EXPECT_EQ(w.Count(""), 0);
  EXPECT_EQ(w.Count("b"), 0);
}

}  // namespace
}  // namespace qel
