#include "base/strings.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Strings, TrimSpaceASCII) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},   {" \t\r\n\v\f", ""}, {"  a b  ", "a b"},
      {"x", "x"}, {"\nx\n", "x"},      {"\xc2\xa0x", "\xc2\xa0x"},  // NBSP is not ASCII space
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
           {"[", "{", false},  // one case bit apart, but not letters
           {"Я", "я", false},  // Cyrillic is not folded here
       }) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace qel
