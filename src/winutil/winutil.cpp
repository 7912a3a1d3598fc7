#include "winutil/winutil.h"

#include <cstdint>

#include "base/strings.h"

namespace qel::winutil {

namespace {

// The code point at s[i] and its length; length 0 for an invalid sequence.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  char32_t cp = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string DecodeCmdOutputWith(std::string_view bytes, const platform::CodePages& pages) {
  std::string_view trimmed = TrimSpaceText(bytes);
  if (trimmed.empty()) return "";
  if (ValidUTF8(trimmed)) return std::string(trimmed);
  unsigned cp = pages.console_output;
  if (cp == 0) cp = pages.oem;
  if (cp == 0) cp = pages.ansi;
  if (cp == 0 || cp == platform::kCodePageUTF8) return std::string(trimmed);
  auto text = platform::CodePageToUTF8(cp, trimmed);
  if (!text || text->empty()) return std::string(trimmed);
  return std::string(TrimSpaceText(*text));
}

std::string DecodeCmdOutput(std::string_view bytes) {
  return DecodeCmdOutputWith(
      bytes, platform::CodePages{platform::ConsoleOutputCodePage(), platform::OEMCodePage(),
                                 platform::ANSICodePage()});
}

}  // namespace qel::winutil
