#include "base/strings.h"

#include <locale.h>

#include <cwctype>
#include <optional>
#include <utility>

namespace qel {

std::string_view TrimSpaceASCII(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerText(std::string_view s) {
  std::string out = ToLowerASCII(s);
  for (std::size_t i = 0; i + 1 < out.size(); i++) {
    auto b0 = static_cast<unsigned char>(out[i]), b1 = static_cast<unsigned char>(out[i + 1]);
    if (b0 != 0xD0 || b1 < 0x80 || b1 > 0xAF) continue;
    if (b1 >= 0x90 && b1 <= 0x9F) {  // А-П
      out[i + 1] = static_cast<char>(b1 + 0x20);
    } else if (b1 >= 0xA0) {  // Р-Я
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(b1 - 0x20);
    } else {  // Ѐ-Џ
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(b1 + 0x10);
    }
    i++;
  }
  return out;
}

namespace {

// The code point that starts at s[i] and its length in bytes; nullopt length 1 for an
// ill-formed byte.
std::pair<std::optional<char32_t>, std::size_t> runeAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {std::nullopt, 1};
  char32_t r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {std::nullopt, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  bool shortest = (n == 2) || (n == 3 && r >= 0x800) || (n == 4 && r >= 0x10000);
  if (!shortest || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {std::nullopt, 1};
  return {r, n};
}

// The C library's Unicode case tables (the UTF-8 C locale), or none where it is missing.
locale_t unicodeCase() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Whether two code points share a simple case-folding orbit: equal lower or upper case forms.
// The Turkish dotted and dotless I fold only to themselves.
bool foldEqual(char32_t x, char32_t y) {
  if (x == y) return true;
  if (x == 0x130 || x == 0x131 || y == 0x130 || y == 0x131) return false;
  auto lowerASCII = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  if (x < 0x80 && y < 0x80) return lowerASCII(x) == lowerASCII(y);
  locale_t loc = unicodeCase();
  if (loc == static_cast<locale_t>(0)) return false;
  auto wx = static_cast<wint_t>(x), wy = static_cast<wint_t>(y);
  return towlower_l(wx, loc) == towlower_l(wy, loc) || towupper_l(wx, loc) == towupper_l(wy, loc);
}

}  // namespace

namespace {

bool unicodeSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

}  // namespace

std::string_view TrimSpaceText(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    auto [r, n] = runeAt(s, 0);
    if (!r || !unicodeSpace(*r)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    // The start of the last code point: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    auto [r, n] = runeAt(s, start);
    if (!r || start + n != s.size() || !unicodeSpace(*r)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool EqualFoldText(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, la] = runeAt(a, i);
    auto [rb, lb] = runeAt(b, j);
    if (ra && rb ? !foldEqual(*ra, *rb) : a.substr(i, la) != b.substr(j, lb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace qel
