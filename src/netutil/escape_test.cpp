#include "netutil/escape.h"

#include <gtest/gtest.h>

#include <optional>

namespace qel::netutil {
namespace {

TEST(PathSegmentEscape, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"3f2a-9c_01.x~", "3f2a-9c_01.x~"},
      {"a$b&c+d:e=f@g", "a$b&c+d:e=f@g"},
      {"../etc", "..%2Fetc"},
      {"a?b#c", "a%3Fb%23c"},
      {"a/b;c,d", "a%2Fb%3Bc%2Cd"},
      {"a b%c", "a%20b%25c"},
      {"x\ny\r", "x%0Ay%0D"},
      {"!*'()", "%21%2A%27%28%29"},
      {"ä", "%C3%A4"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegmentEscape(c.in), c.want) << c.in;
}

TEST(IDSegment, RefusesOnlyDotSegments) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {".", std::nullopt}, {"..", std::nullopt}, {"...", "..."},           {".a", ".a"},
      {"a..", "a.."},      {"../x", "..%2Fx"},   {"%2E%2E", "%252E%252E"}, {"d-1", "d-1"},
  };
  for (const auto& c : cases) {
    auto got = IDSegment(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "netutil: id \"" + c.in + "\" cannot be a path segment");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(QueryEscape, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my host/ä", "my+host%2F%C3%A4"},
      {"a-b_c.d~", "a-b_c.d~"},
      {"a+b&c=d?e#f", "a%2Bb%26c%3Dd%3Fe%23f"},
      {"x\ny", "x%0Ay"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qel::netutil
