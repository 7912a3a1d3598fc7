// Code pages (GetConsoleOutputCP, GetOEMCP, GetACP) and conversion of text in a code page to
// UTF-8 (MultiByteToWideChar without flags, then WideCharToMultiByte to UTF-8).
//
// On Linux the process reports the code pages of a Russian-locale Windows machine whose process
// has no console: console output 0, OEM 866, ANSI 1251. Conversion goes through iconv ("CP866",
// "CP1251", ...). As MultiByteToWideChar without flags does, bytes that are not valid in the code
// page become U+FFFD instead of failing the conversion.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qel::platform {

// The code page numbers this process reports; 0 means "none" (no console).
struct CodePages {
  unsigned console_output = 0;
  unsigned oem = 866;
  unsigned ansi = 1251;
  bool operator==(const CodePages&) const = default;
};

inline constexpr unsigned kCodePageUTF8 = 65001;

// GetConsoleOutputCP.
unsigned ConsoleOutputCodePage();
// GetOEMCP.
unsigned OEMCodePage();
// GetACP.
unsigned ANSICodePage();

// Converts bytes in code page cp to UTF-8. Fails for an unknown code page
// ("codepage: unsupported code page %d"); empty input gives empty text.
Result<std::string> CodePageToUTF8(unsigned cp, std::string_view bytes);

// Replaces the code pages this process reports and returns the previous ones (Linux: for
// tests that stand in for machines with other settings).
CodePages SetCodePages(CodePages pages);

}  // namespace qel::platform
