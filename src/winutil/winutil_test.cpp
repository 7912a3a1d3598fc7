#include "winutil/winutil.h"

#include <gtest/gtest.h>

namespace qel::winutil {
namespace {

// "Привет, мир" in code page 866 and in code page 1251.
const std::string kCp866 = "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0";
const std::string kCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0";

TEST(DecodeCmdOutput, CodePageChain) {
  struct Case {
    std::string bytes;
    platform::CodePages pages;
    std::string want;
  } cases[] = {
      {"", {0, 866, 1251}, ""},
      {" \r\n\t ", {0, 866, 1251}, ""},
      {"  ok\r\n", {0, 866, 1251}, "ok"},
      {"\r\n" + kCp866 + "\r\n", {0, 866, 1251}, "Привет, мир"},
      {kCp866, {866, 1251, 1251}, "Привет, мир"},
      {kCp1251, {1251, 866, 866}, "Привет, мир"},
      {kCp1251, {0, 0, 1251}, "Привет, мир"},
      {kCp866, {0, 0, 0}, kCp866},
      {kCp866, {65001, 866, 1251}, kCp866},
      {" " + kCp866 + " ", {99999, 866, 1251}, kCp866},  // unknown code page: as it is
      // Valid UTF-8 is never converted, whatever the code pages say.
      {" Привет\n", {866, 866, 1251}, "Привет"},
      // Trimmed again after conversion: 0xFF is a no-break space in code page 866.
      {kCp866 + "\xFF", {0, 866, 1251}, "Привет, мир"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCmdOutputWith(c.bytes, c.pages), c.want)
        << c.pages.console_output << "/" << c.pages.oem << "/" << c.pages.ansi;
  }
}

TEST(DecodeCmdOutput, UsesTheProcessCodePages) {
  auto saved = platform::SetCodePages({0, 866, 1251});
  EXPECT_EQ(DecodeCmdOutput(kCp866 + "\r\n"), "Привет, мир");
  platform::SetCodePages({1251, 866, 1251});
  EXPECT_EQ(DecodeCmdOutput(kCp1251), "Привет, мир");
  platform::SetCodePages(saved);
}

}  // namespace
}  // namespace qel::winutil
