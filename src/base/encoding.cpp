#include "base/encoding.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>

namespace qel {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// ---- base64 ----

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 kind) {
  return kind == Base64::kURL || kind == Base64::kRawURL;
}
bool IsPadded(Base64 kind) {
  return kind == Base64::kStd || kind == Base64::kURL;
}

using DecodeMap = std::array<std::uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = 0xFF;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

Error CorruptInput(std::size_t at) {
  return Errorf("illegal base64 data at input byte {}", at);
}

bool IsNewline(char c) {
  return c == '\n' || c == '\r';
}

// Decodes one group of up to four symbols starting at si, appending the bytes to out. Returns
// false at the end of input.
Result<bool> DecodeQuantum(std::string_view src, std::size_t& si, const DecodeMap& map, bool padded,
                           Bytes& out) {
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  Error trailing;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return false;
      if (j == 1 || padded) return Unexpected(CorruptInput(si - j));
      dlen = j;
      break;
    }
    char in = src[si++];
    std::uint8_t v = map[static_cast<unsigned char>(in)];
    if (v != 0xFF) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      --j;
      continue;
    }
    if (!padded || in != '=') return Unexpected(CorruptInput(si - 1));
    // Padding: only after two or three symbols, and "==" after two.
    if (j < 2) return Unexpected(CorruptInput(si - 1));
    if (j == 2) {
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Unexpected(CorruptInput(src.size()));
      if (src[si] != '=') return Unexpected(CorruptInput(si - 1));
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) trailing = CorruptInput(si);
    dlen = j;
    break;
  }
  std::uint32_t val = std::uint32_t(dbuf[0]) << 18 | std::uint32_t(dbuf[1]) << 12 |
                      std::uint32_t(dbuf[2]) << 6 | std::uint32_t(dbuf[3]);
  std::uint8_t bytes[3] = {std::uint8_t(val >> 16), std::uint8_t(val >> 8), std::uint8_t(val)};
  out.insert(out.end(), bytes, bytes + (dlen - 1));
  if (trailing) return Unexpected(trailing);
  return si < src.size();
}

// ---- UTF-8 ----

// Decodes one UTF-8 sequence at s[0..]; invalid or truncated input gives U+FFFD with width 1.
char32_t DecodeRune(std::string_view s, std::size_t& width) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  width = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    width = 2;
    return char32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                 char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    width = 4;
    return r;
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t r = DecodeRune(s.substr(i), w);
    if (r == 0xFFFD && w == 1) return false;
    i += w;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t r = DecodeRune(s.substr(i), w);
    if (r == 0xFFFD && w == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

namespace {

void AppendHexDigits(std::string& out, std::uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(v >> s) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexDigits(out, r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, r, 8);
  }
}

// ---- civil time ----

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Civil ToCivil(WallTime t, std::chrono::seconds utc_offset) {
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = FloorDiv(ns, kNanosPerSecond) + utc_offset.count();
  std::int64_t nanos = ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond;
  std::int64_t days = FloorDiv(secs, 86400);
  std::int64_t rem = secs - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(rem / 3600),
               unsigned(rem % 3600 / 60),
               unsigned(rem % 60),
               nanos};
}

enum class Frac { kNone, kMillis, kNano };

std::string FormatTime(WallTime t, std::chrono::seconds utc_offset, Frac frac) {
  Civil c = ToCivil(t, utc_offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (frac == Frac::kMillis) {
    out += fmt::format(".{:03}", c.nanos / 1'000'000);
  } else if (frac == Frac::kNano && c.nanos != 0) {
    std::string digits = fmt::format("{:09}", c.nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  std::int64_t off = utc_offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;  // RFC 3339 offsets have minute precision
    out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

// Reads s as an unsigned decimal within [lo, hi]; false on other text.
bool ParseFixed(std::string_view s, int lo, int hi, int& v) {
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= lo && v <= hi;
}

int DaysIn(int year, int month) {
  auto ymd = std::chrono::year{year} / std::chrono::month{unsigned(month)} / std::chrono::last;
  return int(unsigned(ymd.day()));
}

// ---- durations ----

// The digits of v as a fraction of 10^prec, trailing zeros removed ("" when zero).
std::string FracDigits(std::uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string Base64Encode(ByteView data, Base64 kind) {
  std::string_view alphabet = IsURL(kind) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t(data[i]) << 16;
  if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) out += alphabet[v >> 6 & 0x3F];
  if (IsPadded(kind)) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64 kind) {
  const DecodeMap& map = IsURL(kind) ? kURLDecode : kStdDecode;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < text.size()) {
    auto more = DecodeQuantum(text, si, map, IsPadded(kind), out);
    if (!more) return Unexpected(more.error());
    if (!*more) break;
  }
  return out;
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [](char c) {
    char32_t r = static_cast<unsigned char>(c);
    std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", std::uint32_t(r));
    if (IsPrintRune(r)) {
      text += " '";
      AppendRune(text, r);
      text += "'";
    }
    return Error(std::move(text));
  };
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = value(text[j - 1]), b = value(text[j]);
    if (a < 0) return Unexpected(invalid(text[j - 1]));
    if (b < 0) return Unexpected(invalid(text[j]));
    out.push_back(static_cast<std::uint8_t>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    if (value(text[j - 1]) < 0) return Unexpected(invalid(text[j - 1]));
    return Unexpected(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  if (r > 0x10FFFF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters at the end of every plane
  struct Range {
    char32_t lo, hi;
  };
  // Spaces other than U+0020, format characters, surrogates, private use and noncharacters.
  static constexpr Range kNotPrint[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& x : kNotPrint) {
    if (r < x.lo) return true;
    if (r <= x.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    std::size_t width = 1;
    char32_t r = static_cast<unsigned char>(s[0]);
    if (r >= 0x80) r = DecodeRune(s, width);
    if (width == 1 && r == 0xFFFD) {
      out += "\\x";
      AppendHexDigits(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r);
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string FormatRFC3339(WallTime t, std::chrono::seconds utc_offset) {
  return FormatTime(t, utc_offset, Frac::kNone);
}

std::string FormatRFC3339Nano(WallTime t, std::chrono::seconds utc_offset) {
  return FormatTime(t, utc_offset, Frac::kNano);
}

std::string FormatRFC3339Millis(WallTime t, std::chrono::seconds utc_offset) {
  return FormatTime(t, utc_offset, Frac::kMillis);
}

Result<WallTime> ParseRFC3339(std::string_view text, std::chrono::seconds* utc_offset) {
  auto bad = [&] {
    return Unexpected(Errorf("parsing time {}: not an RFC 3339 time", Quote(text)));
  };
  std::string_view s = text;
  if (s.size() < 19) return bad();
  int year, month, day, hour, minute, second;
  if (!ParseFixed(s.substr(0, 4), 0, 9999, year) || !ParseFixed(s.substr(5, 2), 1, 12, month) ||
      !ParseFixed(s.substr(8, 2), 1, DaysIn(year, month), day) ||
      !ParseFixed(s.substr(11, 2), 0, 23, hour) || !ParseFixed(s.substr(14, 2), 0, 59, minute) ||
      !ParseFixed(s.substr(17, 2), 0, 59, second)) {
    return bad();
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  s.remove_prefix(19);

  std::int64_t nanos = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      if (scale > 1) {  // digits past nanoseconds are read and dropped
        scale /= 10;
        nanos += (s[n] - '0') * scale;
      }
    }
    s.remove_prefix(n);
  }

  std::int64_t offset = 0;
  if (s != "Z") {
    int oh, om;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' ||
        !ParseFixed(s.substr(1, 2), 0, 23, oh) || !ParseFixed(s.substr(4, 2), 0, 59, om)) {
      return bad();
    }
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  std::chrono::sys_days days{std::chrono::year{year} / std::chrono::month{unsigned(month)} /
                             std::chrono::day{unsigned(day)}};
  std::int64_t secs = std::int64_t(days.time_since_epoch().count()) * 86400 + hour * 3600 +
                      minute * 60 + second - offset;
  // WallTime counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Unexpected(Errorf("parsing time {}: year out of range", Quote(text)));
  }
  if (utc_offset) *utc_offset = std::chrono::seconds(offset);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(secs * kNanosPerSecond + nanos)));
}

std::chrono::seconds LocalUtcOffset(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation keeps the most negative value exact.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = neg ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    int prec;
    std::string_view unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = FracDigits(u, prec);
    return out + std::to_string(u) + frac + std::string(unit);
  }
  std::string frac = FracDigits(u, 9);
  std::uint64_t secs = u % 60, mins = u / 60 % 60, hours = u / 3600;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (u >= 60) out += std::to_string(mins) + "m";
  return out + std::to_string(secs) + frac + "s";
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Unexpected(Error("time: invalid duration " + Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid();
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && digit(s[k]); ++k) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;  // further digits add no precision
          continue;
        }
        std::uint64_t y = f * 10 + std::uint64_t(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    if (u == 0) return Unexpected(Error("time: missing unit in duration " + Quote(text)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Unexpected(
          Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += std::uint64_t(double(f) * (double(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

Error FillRandom(MutableByteView out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("crypto/rand: secure random source failed");
  }
  return {};
}

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  if (Error err = FillRandom(out)) return Unexpected(err);
  return out;
}

Result<std::string> NewUUID() {
  std::uint8_t b[16];
  if (Error err = FillRandom(b)) return Unexpected(err);
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  std::string hex = HexEncode(ByteView(b, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace qel
