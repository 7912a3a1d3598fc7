#include "base/ip.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(IP, ParsesAndFormatsTextForms) {
  EXPECT_EQ(ParseIPv4("192.0.2.1"), (IPv4Bytes{192, 0, 2, 1}));
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "::1", "host", " 1.2.3.4"})
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  auto loop = ParseIPv6("::1");
  ASSERT_TRUE(loop);
  EXPECT_EQ((*loop)[15], 1);
  EXPECT_FALSE(ParseIPv6("127.0.0.1"));
  EXPECT_FALSE(ParseIPv6(std::string_view("::1\0x", 5)));
  auto mapped = ParseIPv6("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(MappedIPv4(*mapped), (IPv4Bytes{10, 1, 2, 3}));
  EXPECT_FALSE(MappedIPv4(*loop));
  EXPECT_EQ(FormatIPv4({10, 0, 0, 254}), "10.0.0.254");
}

}  // namespace
}  // namespace qel
