#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(CodePages, RussianMachineWithoutConsole) {
  EXPECT_EQ(ConsoleOutputCodePage(), 0u);
  EXPECT_EQ(OEMCodePage(), 866u);
  EXPECT_EQ(ANSICodePage(), 1251u);
  auto saved = SetCodePages({437, 437, 1252});
  EXPECT_EQ(ConsoleOutputCodePage(), 437u);
  EXPECT_EQ(SetCodePages(saved), (CodePages{437, 437, 1252}));
}

TEST(CodePageToUTF8, Conversions) {
  EXPECT_EQ(*CodePageToUTF8(866, "\x8F\xE0\xA8\xA2\xA5\xE2"), "Привет");
  EXPECT_EQ(*CodePageToUTF8(1251, "\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_EQ(*CodePageToUTF8(20866, "\xF0\xD2\xC9\xD7\xC5\xD4"), "Привет");  // KOI8-R
  EXPECT_EQ(*CodePageToUTF8(28595, "\xBF"), "П");                           // ISO-8859-5
  EXPECT_EQ(*CodePageToUTF8(1251, ""), "");
  // A byte the code page does not define becomes U+FFFD, the rest is converted.
  EXPECT_EQ(*CodePageToUTF8(1251, "a\x98z"), "a\xEF\xBF\xBDz");
  auto bad = CodePageToUTF8(99999, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "codepage: unsupported code page 99999");
}

}  // namespace
}  // namespace qel::platform
