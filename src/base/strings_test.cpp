#include "base/strings.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Strings, TrimSpaceASCII) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},    {" \t\r\n\v\f", ""},   {"  a b  ", "a b"},
      {"x", "x"},  {"\nx\n", "x"},        {"\xc2\xa0x", "\xc2\xa0x"},  // NBSP is not ASCII space
      {"   ", ""}, {"\t\xff \t", "\xff"}, {" Mixed Case ", "Mixed Case"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpaceASCII(c.in), c.want) << c.in;
}

TEST(Strings, TrimSpaceTextTrimsUnicodeSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\u00A0\u3000", ""},
      {"\u00A0admin\u2003\n", "admin"},
      {"\u0085a b\u202F", "a b"},
      {"ж", "ж"},
      {"\u00A0ж\u00A0", "ж"},
      {"a\u00A0", "a"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // a lone byte is no space
      {"x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpaceText(c.in), c.want) << c.in;
}

TEST(Strings, ToLowerTextFoldsCyrillic) {
  EXPECT_EQ(ToLowerText("НЕВЕРНЫЙ Пароль ЁЖ Ѐ Abc-ё"), "неверный пароль ёж ѐ abc-ё");
  EXPECT_EQ(ToLowerText("яюэ"), "яюэ");
  EXPECT_EQ(ToLowerText(std::string_view("\xD0", 1)), "\xD0");
}

TEST(Strings, EqualFoldTextFoldsEveryScript) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Admin", "aDMIN", true},
      {"Müller", "MÜLLER", true},
      {"ΣΑΣ", "σας", true},
      {"Kelvin", "\u212Aelvin", true},
      {"Straße", "STRAẞE", true},
      {"ПЁТР", "пётр", true},
      {"", "", true},
      {"i", "İ", false},
      {"I", "ı", false},
      {"a", "ab", false},
      {"Müller", "Muller", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldText(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Strings, ToLowerASCIIKeepsOtherBytes) {
  EXPECT_EQ(ToLowerASCII("AbC.EXE"), "abc.exe");
  EXPECT_EQ(ToLowerASCII("ПРИВЕТ Z"), "ПРИВЕТ z");
  EXPECT_EQ(ToLowerASCII(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToLowerASCII(""), "");
  EXPECT_EQ(ToLowerASCII(" \t "), " \t ");
  EXPECT_EQ(ToLowerASCII("\xC0\xDA\xFF"), "\xC0\xDA\xFF");  // bytes past ASCII stay
}

TEST(Strings, EqualFoldASCIIFoldsOnlyASCIILetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Content-Length", "content-LENGTH", true},
           {"Upgrade", "upgrade ", false},
           {"", "", true},
           {"[", "{", false},        // one case bit apart, but not letters
           {"Я", "я", false},        // Cyrillic is not folded here
           {"\xC0", "\xE0", false},  // nor Latin-1 bytes
           {"\xFF", "\xFF", true},
           {"  ", "  ", true},
           {"WinLogon", "winlogon", true},
       }) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

// Each caller says which bytes stay; the rest are %XX, a blank "+" only where asked.
TEST(Strings, PercentEscapeKeepsWhatItsCallerKeeps) {
  auto alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto alnumSlash = [&](unsigned char c) { return alnum(c) || c == '/'; };
  struct Case {
    std::string_view in;
    bool slash, plus;
    std::string_view want;
  } cases[] = {
      {"", false, false, ""},
      {"aZ09", false, false, "aZ09"},
      {"a b", false, false, "a%20b"},
      {"a b", false, true, "a+b"},
      {"   ", false, true, "+++"},
      {"a/b", false, false, "a%2Fb"},
      {"a/b", true, false, "a/b"},
      {"\xD0\xAF\xFF", false, false, "%D0%AF%FF"},  // upper-case hex, byte by byte
      {std::string_view("\0%", 2), false, false, "%00%25"},
  };
  for (const auto& c : cases) {
    std::string got =
        c.slash ? PercentEscape(c.in, alnumSlash, c.plus) : PercentEscape(c.in, alnum, c.plus);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace qel
