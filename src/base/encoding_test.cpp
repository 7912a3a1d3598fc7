#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace qel {
namespace {

using std::chrono::seconds;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Base64, EncodesEachAlphabet) {
  struct Case {
    std::string in;
    std::string std, url, raw_std, raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
      {"\xfb\xef\xbe", "++++", "----", "++++", "----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kURL), c.url);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value(), B(c.in));
    EXPECT_EQ(Base64Decode(c.url, Base64::kURL).value(), B(c.in));
    EXPECT_EQ(Base64Decode(c.raw_std, Base64::kRawStd).value(), B(c.in));
    EXPECT_EQ(Base64Decode(c.raw_url, Base64::kRawURL).value(), B(c.in));
  }
}

TEST(Base64, RoundTripsEveryLength) {
  for (Base64 kind : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
    for (std::size_t n = 0; n < 70; ++n) {
      Bytes data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n);
      auto back = Base64Decode(Base64Encode(data, kind), kind);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, data);
    }
  }
}

TEST(Base64, ReportsTheOffsetOfCorruptInput) {
  // offset -1: valid input.
  struct Case {
    std::string in;
    int offset;
  } cases[] = {
      {"", -1},       {"\n", -1},         {"AAA=\n", -1}, {"AAAA\n", -1}, {"!!!!", 0},
      {"====", 0},    {"x===", 1},        {"=AAA", 0},    {"A=AA", 1},    {"AA=A", 2},
      {"AA==A", 4},   {"AAA=AAAA", 4},    {"AAAAA", 4},   {"AAAAAA", 4},  {"A=", 1},
      {"A==", 1},     {"AA=", 3},         {"AA==", -1},   {"AAA=", -1},   {"AAAA", -1},
      {"AAAAAA=", 7}, {"YWJjZA=====", 8}, {"A!\n", 1},    {"A=\n", 1},    {"Zm9v\r\nYmFy", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64Decode(c.in);
    if (c.offset < 0) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), fmt::format("illegal base64 data at input byte {}", c.offset));
    }
  }
}

TEST(Base64, AlphabetsAndPaddingAreNotMixed) {
  EXPECT_FALSE(Base64Decode("-_8=", Base64::kStd));     // URL symbols in standard text
  EXPECT_FALSE(Base64Decode("+/8=", Base64::kURL));     // standard symbols in URL text
  EXPECT_FALSE(Base64Decode("Zg", Base64::kStd));       // padding required
  EXPECT_FALSE(Base64Decode("Zg==", Base64::kRawURL));  // padding refused
  EXPECT_FALSE(Base64Decode("Z", Base64::kRawStd));     // one symbol is never whole
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(HexDecode("007FabFF").value(), B(std::string_view("\x00\x7f\xab\xff", 4)));
  EXPECT_EQ(HexDecode("").value(), Bytes{});
}

TEST(Hex, BadInputReadsLikeGo) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"\xc3\xa9"
       "a",
       "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"a", "encoding/hex: odd length hex string"},
  };
  for (const Case& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"back\\slash", R"("back\\slash")"},
      {"Привет, мир", "\"Привет, мир\""},
      {"bad\xff"
       "byte",
       R"("bad\xffbyte")"},
      {"\xd0", R"("\xd0")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u00a0nbsp", R"("\u00a0nbsp")"},
      {"zw\u200bsp", R"("zw\u200bsp")"},
      {"del\x7f", R"("del\x7f")"},
      {"\x04", R"("\x04")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufeffbom", R"("\ufeffbom")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0085nel", R"("\u0085nel")"},
      {"!\u2000!\u3000!", R"("!\u2000!\u3000!")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

WallTime At(std::int64_t unix_nanos) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(unix_nanos)));
}

TEST(RFC3339, FormatsWithOffsetsAndFractions) {
  WallTime t = At(1797351793123456789);  // 2026-12-15T16:23:13.123456789Z
  struct Case {
    seconds offset;
    std::string plain, nano, millis;
  } cases[] = {
      {seconds(0), "2026-12-15T16:23:13Z", "2026-12-15T16:23:13.123456789Z",
       "2026-12-15T16:23:13.123Z"},
      {seconds(3 * 3600), "2026-12-15T19:23:13+03:00", "2026-12-15T19:23:13.123456789+03:00",
       "2026-12-15T19:23:13.123+03:00"},
      {seconds(-(5 * 3600 + 30 * 60)), "2026-12-15T10:53:13-05:30",
       "2026-12-15T10:53:13.123456789-05:30", "2026-12-15T10:53:13.123-05:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(t, c.offset), c.millis);
  }
  // Trailing zeros of the fraction go; milliseconds are cut, not rounded.
  EXPECT_EQ(FormatRFC3339Nano(At(-500'000'000)), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1797351793000000000)), "2026-12-15T16:23:13Z");
  EXPECT_EQ(FormatRFC3339Millis(At(1797351793999999999)), "2026-12-15T16:23:13.999Z");
}

TEST(RFC3339, ParsesValidTimes) {
  struct Case {
    std::string in;
    std::int64_t unix_nanos;
    seconds offset;
  } cases[] = {
      {"2026-12-15T19:23:13.123+03:00", 1797351793123000000, seconds(10800)},
      {"2026-12-15T16:23:13Z", 1797351793000000000, seconds(0)},
      {"2026-12-15T16:23:13.1234567891Z", 1797351793123456789, seconds(0)},  // extra digit dropped
      {"2024-02-29T00:00:00Z", 1709164800000000000, seconds(0)},
      {"2026-12-15T10:53:13.5-05:30", 1797351793500000000, seconds(-19800)},
      {"1969-12-31T23:59:59.5Z", -500000000, seconds(0)},
  };
  for (const Case& c : cases) {
    seconds off{-1};
    auto r = ParseRFC3339(c.in, &off);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(r->time_since_epoch()).count(),
              c.unix_nanos)
        << c.in;
    EXPECT_EQ(off, c.offset) << c.in;
  }
}

TEST(RFC3339, RejectsMalformedTimes) {
  for (std::string_view in :
       {"", "2023-02-29T00:00:00Z", "2026-12-15t16:23:13Z", "2026-12-15T16:23:13z",
        "2026-12-15T24:00:00Z", "2026-12-15T16:23:60Z", "2026-12-15T16:23:13+0300",
        "2026-12-15T16:23:13+24:00", "2026-12-15T16:23:13.Z", "2026-12-15 16:23:13Z",
        "2026-12-15T16:23:13", "2026-13-01T00:00:00Z", "20x6-12-15T16:23:13Z",
        "2026-12-15T16:23:13Z ", "9999-12-31T23:59:59Z"}) {
    auto r = ParseRFC3339(in);
    EXPECT_FALSE(r) << in;
  }
}

TEST(RFC3339, RoundTripsThroughNano) {
  for (std::int64_t ns : {std::int64_t(0), std::int64_t(1), std::int64_t(-1),
                          std::int64_t(1797351793123456789), std::int64_t(951782400000000007)}) {
    for (seconds off : {seconds(0), seconds(3600 * 14), seconds(-3600 * 12)}) {
      auto text = FormatRFC3339Nano(At(ns), off);
      auto back = ParseRFC3339(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, At(ns)) << text;
    }
  }
}

TEST(LocalUtcOffset, FollowsTheProcessZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-3", 1);  // POSIX form: three hours east of UTC, no tz database needed
  ::tzset();
  EXPECT_EQ(LocalUtcOffset(At(1797351793000000000)), seconds(3 * 3600));
  ::setenv("TZ", "ABC+5:30", 1);
  ::tzset();
  EXPECT_EQ(LocalUtcOffset(At(1797351793000000000)), seconds(-(5 * 3600 + 30 * 60)));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    std::int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {-90000000000, "-1m30s"},
      {360000000000000, "100h0m0s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text);
}

TEST(Duration, ParsesGoSyntax) {
  struct Case {
    std::string in;
    std::int64_t ns;
  } ok[] = {
      {"0", 0},
      {"30s", 30000000000},
      {"1m30s", 90000000000},
      {"500ms", 500000000},
      {"1.5h", 5400000000000},
      {"-1.5h", -5400000000000},
      {"+5s", 5000000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"3\u00b5s", 3000},
      {"3\u03bcs", 3000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.000000001s", 1},
      {"1.0000000001s", 1000000000},
  };
  for (const Case& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"x", R"(time: invalid duration "x")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
  };
  for (const Bad& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Random, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[p], '-');
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    for (char c : *id) EXPECT_TRUE(c == '-' || (std::isxdigit(c) && !std::isupper(c))) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Random, BytesAreFreshEachCall) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RandomBytes(0).value().empty());
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(UTF8, ValidAndRepaired) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"Привет", true, "Привет"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},  // U+FFFD itself is valid
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},                                                            // stray byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xD0", false, "\xEF\xBF\xBD"},                                  // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace qel
