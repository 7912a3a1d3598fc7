#include "base/plainname.h"

#include <algorithm>

#include "base/strings.h"
#include "base/winpath.h"

namespace qel {

namespace {
constexpr std::size_t kMaxNameBytes = 180;
}  // namespace

std::string PlainFileName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::string base;
  if (s.empty()) {
    base = name.empty() ? "." : "/";
  } else {
    auto slash = s.rfind('/');
    base = slash == std::string::npos ? s : s.substr(slash + 1);
  }
  for (auto& c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  base = std::string(TrimSpaceASCII(base));
  if (base.empty() || base == "." || base == "..") return "file.bin";
  if (base.size() > kMaxNameBytes) base.resize(kMaxNameBytes);
  // A reserved device name ("CON", "nul.txt") would name a device, not a file.
  if (!winpath::IsPlainFileName(base)) {
    base.insert(base.begin(), '_');
    if (base.size() > kMaxNameBytes) base.resize(kMaxNameBytes);
    if (!winpath::IsPlainFileName(base)) return "file.bin";
  }
  return base;
}

}  // namespace qel
