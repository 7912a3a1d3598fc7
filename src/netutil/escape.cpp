#include "netutil/escape.h"

namespace qel::netutil {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

template <typename Keep>
std::string Escape(std::string_view s, bool blank_as_plus, Keep keep) {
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

}  // namespace

std::string PathSegmentEscape(std::string_view s) {
  return Escape(s, false, [](unsigned char c) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        return true;
      default:
        return Unreserved(c);
    }
  });
}

bool IsDotSegment(std::string_view s) {
  return s == "." || s == "..";
}

Result<std::string> IDSegment(std::string_view id) {
  if (IsDotSegment(id))
    return Unexpected(Errorf("netutil: id \"{}\" cannot be a path segment", id));
  return PathSegmentEscape(id);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, true, Unreserved);
}

}  // namespace qel::netutil
