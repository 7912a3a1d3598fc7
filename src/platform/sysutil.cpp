#include "platform/sysutil.h"

#include <cstring>

namespace qel::platform::detail {

Error ErrnoError(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(std::move(text));
}

std::string EscapeObjectName(std::string_view name) {
  return PercentEscape(name, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::string> UnescapeObjectName(std::string_view file_name) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < file_name.size(); i++) {
    char c = file_name[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= file_name.size()) return std::nullopt;
    int hi = hex(file_name[i + 1]), lo = hex(file_name[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace qel::platform::detail
