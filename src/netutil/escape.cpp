#include "netutil/escape.h"

#include "base/strings.h"

namespace qel::netutil {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string PathSegmentEscape(std::string_view s) {
  return PercentEscape(s, [](unsigned char c) {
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
  return PercentEscape(s, Unreserved, true);
}

}  // namespace qel::netutil
