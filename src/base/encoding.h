// Text encodings shared by the wire formats: base64, hex, quoted strings, RFC 3339 times,
// Go-style durations, UUIDs and secure random bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel {

// Base64 alphabets: standard and URL-safe, with "=" padding or without ("raw").
enum class Base64 { kStd, kURL, kRawStd, kRawURL };

// Encodes data in the given alphabet.
std::string Base64Encode(ByteView data, Base64 kind = Base64::kStd);
inline std::string Base64Encode(std::string_view data, Base64 kind = Base64::kStd) {
  return Base64Encode(AsBytes(data), kind);
}
// Decodes text; line feeds and carriage returns are skipped. Bad input gives
// "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text, Base64 kind = Base64::kStd);

// Lower-case hex of data.
std::string HexEncode(ByteView data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(AsBytes(data));
}
// Decodes hex of either case; "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'" on bad input.
Result<Bytes> HexDecode(std::string_view text);

// s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for bytes that are
// not valid UTF-8 and for ASCII controls, \uNNNN or \UNNNNNNNN for other non-printable characters;
// printable UTF-8 (Cyrillic included) stays as it is.
std::string Quote(std::string_view s);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUTF8(std::string_view s);
// s with every ill-formed byte replaced by U+FFFD, as Go's strings.ToValidUTF8 with "\uFFFD"
// per byte; text from outside is made valid this way before it goes into JSON.
std::string ToValidUTF8(std::string_view s);
// Whether a code point is printable in the sense of Quote (letters, marks, numbers, punctuation,
// symbols and the ASCII space; not controls, other spaces, format characters or private use).
bool IsPrintRune(char32_t r);

// RFC 3339 times. The offset is the zone's distance from UTC (east positive); zero is written
// as "Z".
// "2006-01-02T15:04:05Z07:00": whole seconds (fraction truncated).
std::string FormatRFC3339(WallTime t, std::chrono::seconds utc_offset = {});
// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, none when zero.
std::string FormatRFC3339Nano(WallTime t, std::chrono::seconds utc_offset = {});
// "2006-01-02T15:04:05.000Z07:00": always three fraction digits (truncated).
std::string FormatRFC3339Millis(WallTime t, std::chrono::seconds utc_offset = {});
// Parses an RFC 3339 time with optional fractional seconds (as many digits as given, nanosecond
// precision) and "Z" or a ±hh:mm offset. utc_offset, when given, receives the text's offset.
Result<WallTime> ParseRFC3339(std::string_view text, std::chrono::seconds* utc_offset = nullptr);

// The zone offset of the process's local time at t.
std::chrono::seconds LocalUtcOffset(WallTime t);

// A duration in Go's form: "1h2m3.5s", "1m30s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Parses Go's duration syntax: a signed sequence of decimal numbers with units ns, us, µs, ms, s,
// m, h ("30s", "1m30s", "-1.5h", "0"). Errors read like `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// n bytes from the system's secure random source.
Result<Bytes> RandomBytes(std::size_t n);
// Fills out from the secure random source.
Error FillRandom(MutableByteView out);
// A random (version 4) UUID in lower-case 8-4-4-4-12 form.
Result<std::string> NewUUID();

}  // namespace qel
