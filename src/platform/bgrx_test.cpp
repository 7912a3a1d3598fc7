// The BGRX to RGBA variants against the scalar form, byte for byte.
#include "platform/bgrx.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qel::platform {
namespace {

TEST(BGRXToRGBA, EveryVariantMatchesTheScalarForm) {
  std::vector<detail::bgrxRow> rows{detail::bgrxScalar()};
  if (auto f = detail::bgrxSSE41()) rows.push_back(f);
  if (auto f = detail::bgrxAVX2()) rows.push_back(f);
  rows.push_back(&BGRXToRGBA);
  std::mt19937 rng(5);
  // Lengths around the vector steps (8 and 16 pixels), and sources off 16-byte alignment.
  for (int n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 1920, 1921}) {
    for (int shift : {0, 4, 12}) {
      std::vector<std::uint8_t> src(4 * static_cast<std::size_t>(n) + shift);
      for (auto& b : src) b = static_cast<std::uint8_t>(rng());
      const std::uint8_t* s = src.data() + shift;
      std::vector<std::uint8_t> want(4 * static_cast<std::size_t>(n));
      for (int x = 0; x < n; ++x) {
        want[4 * x] = s[4 * x + 2];
        want[4 * x + 1] = s[4 * x + 1];
        want[4 * x + 2] = s[4 * x];
        want[4 * x + 3] = 255;
      }
      for (std::size_t v = 0; v < rows.size(); ++v) {
        // A guard byte after the row shows no variant writes past it.
        std::vector<std::uint8_t> got(want.size() + 1, 0x5a);
        rows[v](s, got.data(), n);
        EXPECT_EQ(got.back(), 0x5a) << "variant " << v << " n " << n;
        got.pop_back();
        EXPECT_EQ(got, want) << "variant " << v << " n " << n << " shift " << shift;
      }
    }
  }
}

}  // namespace
}  // namespace qel::platform
