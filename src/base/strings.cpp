#include "base/strings.h"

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

}  // namespace qel
