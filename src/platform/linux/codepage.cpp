// Code pages on Linux: fixed numbers of a Russian-locale machine and iconv for conversion.
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

namespace qel::platform {

namespace {

std::mutex& PagesMu() {
  static std::mutex mu;
  return mu;
}

CodePages& Pages() {
  static CodePages pages;
  return pages;
}

// The iconv name of a Windows code page number.
std::string IconvName(unsigned cp) {
  switch (cp) {
    case 65001:
      return "UTF-8";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20127:
      return "ASCII";
    case 936:
      return "GBK";
    case 54936:
      return "GB18030";
    case 932:
      return "CP932";
    case 949:
      return "CP949";
    case 950:
      return "CP950";
    default:
      break;
  }
  if (cp >= 28591 && cp <= 28605) return "ISO-8859-" + std::to_string(cp - 28590);
  return "CP" + std::to_string(cp);
}

}  // namespace

unsigned ConsoleOutputCodePage() {
  std::lock_guard lk(PagesMu());
  return Pages().console_output;
}

unsigned OEMCodePage() {
  std::lock_guard lk(PagesMu());
  return Pages().oem;
}

unsigned ANSICodePage() {
  std::lock_guard lk(PagesMu());
  return Pages().ansi;
}

CodePages SetCodePages(CodePages pages) {
  std::lock_guard lk(PagesMu());
  CodePages old = Pages();
  Pages() = pages;
  return old;
}

Result<std::string> CodePageToUTF8(unsigned cp, std::string_view bytes) {
  if (bytes.empty()) return std::string();
  iconv_t cd = iconv_open("UTF-8", IconvName(cp).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Unexpected(Errorf("codepage: unsupported code page {}", cp));
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or incomplete sequence: one replacement character, then go on after the byte.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  iconv_close(cd);
  return out;
}

}  // namespace qel::platform
