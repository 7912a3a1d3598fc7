// Small ASCII string helpers shared by the parsers of settings, replies and file names.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// s without leading and trailing ASCII white space (space, \t, \r, \n, \v, \f).
std::string_view TrimSpaceASCII(std::string_view s);

// s without leading and trailing Unicode white space (UTF-8: the ASCII spaces, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as Go's strings.TrimSpace.
std::string_view TrimSpaceText(std::string_view s);

// s with the ASCII letters A-Z lower-cased; other bytes, UTF-8 included, are kept.
std::string ToLowerASCII(std::string_view s);

// Whether a and b are equal with ASCII letters compared without regard to case (header names,
// header tokens, host names).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s with ASCII and Cyrillic letters lower-cased (UTF-8; "Ё" and "ПАРОЛЬ" become "ё" and
// "пароль"), for matching texts of people in any letter case; other bytes are kept.
std::string ToLowerText(std::string_view s);

// Whether a and b are equal under Unicode simple case folding (UTF-8, as Go's strings.EqualFold:
// "Müller" and "MÜLLER", "ΣΑΣ" and "σας", "K" and the Kelvin sign); ill-formed bytes compare
// exactly.
bool EqualFoldText(std::string_view a, std::string_view b);

// s with every byte that keep (a bool(unsigned char)) refuses written as %XX in upper-case hex,
// as URLs and file names escape; with blank_as_plus a refused blank becomes "+" (URL queries).
template <class Keep>
std::string PercentEscape(std::string_view s, Keep keep, bool blank_as_plus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace qel
