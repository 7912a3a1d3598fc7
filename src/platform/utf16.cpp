#include "platform/utf16.h"

#include <algorithm>

namespace qel::platform {

namespace {

void putUnit(Bytes& out, std::uint16_t u) {
  out.push_back(static_cast<std::uint8_t>(u & 0xff));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
}

void putUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

// UTF-16LE units of s with a terminating zero; an error for a zero character.
Result<Bytes> UTF16FromUTF8(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 2 + 2);
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) |
           (s[i + 3] & 0x3f);
      len = 4;
    }
    if (cp == 0) return Unexpected(Error("invalid argument"));
    if (cp >= 0x10000) {
      cp -= 0x10000;
      putUnit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      putUnit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      putUnit(out, static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  putUnit(out, 0);
  return out;
}

// UTF-8 of the units from start up to the first zero unit, at most max_units of them; an
// unpaired surrogate becomes U+FFFD. *end gets the unit after the zero.
std::string UTF8FromUTF16(ByteView b, std::size_t start, std::size_t max_units, std::size_t* end) {
  std::string out;
  std::size_t n = b.size() / 2, i = start, stop = std::min(n, start + max_units);
  auto unit = [&](std::size_t k) { return static_cast<char16_t>(b[2 * k] | (b[2 * k + 1] << 8)); };
  while (i < stop) {
    char16_t u = unit(i);
    if (u == 0) {
      ++i;
      break;
    }
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < stop && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) < 0xE000) {
      putUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      i += 2;
      continue;
    }
    putUTF8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    ++i;
  }
  if (end) *end = i;
  return out;
}

}  // namespace qel::platform
