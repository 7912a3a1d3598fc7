#include "netutil/escape.h"

#include <gtest/gtest.h>

namespace qel::netutil {
namespace {

TEST(Escape, PathSegment) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"..", ".."},
      {"../x", "..%2Fx"},
      {"a b", "a%20b"},
      {"a+b=c&d:e@f$", "a+b=c&d:e@f$"},
      {"%", "%25"},
      {"ä", "%C3%A4"},
      {std::string_view("\x00\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegmentEscape(c.in), c.want) << c.in;
}

TEST(Escape, Query) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"my host/ä", "my+host%2F%C3%A4"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"-_.~", "-_.~"},
      {"?#", "%3F%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qel::netutil
