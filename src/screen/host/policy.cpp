// The transfer policy record and the pipe hint for log lines.
#include <algorithm>
#include <cctype>
#include <string>

#include "base/strings.h"
#include "platform/desktops.h"
#include "product/product.h"
#include "screen/capture/gdicapture.h"
#include "screen/host/policy.h"

namespace qel::screen {
namespace {

constexpr std::int64_t kDefaultMaxBytes = 52428800;

}  // namespace

bool TransferPolicy::AllowsUpload() const {
  auto m = ToLowerASCII(Mode);
  return m == "upload" || m == "both";
}

bool TransferPolicy::AllowsDownload() const {
  auto m = ToLowerASCII(Mode);
  return m == "download" || m == "both";
}

bool TransferPolicy::AllowsSize(std::int64_t n) const {
  if (n < 0) return false;
  if (MaxBytes > 0) return n <= MaxBytes;
  if (Mode == "off") return false;
  return n == 0;
}

bool TransferPolicy::AllowsName(std::string_view name) const {
  auto exts = TrimSpaceASCII(Exts);
  if (exts.empty()) return true;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return false;
  auto ext = ToLowerASCII(std::string(name.substr(dot)));
  std::string_view rest = exts;
  while (true) {
    auto comma = rest.find(',');
    auto entry = ToLowerASCII(TrimSpaceASCII(rest.substr(0, comma)));
    if (!entry.empty()) {
      if (entry[0] != '.') entry.insert(entry.begin(), '.');
      if (entry == ext) return true;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return false;
}

TransferPolicy NormalizeTransferPolicy(std::string_view mode, std::int64_t max_bytes,
                                       std::string_view exts) {
  TransferPolicy p;
  auto m = ToLowerASCII(TrimSpaceASCII(mode));
  if (m.empty()) {
    p.Mode = "both";
  } else if (m == "off" || m == "both" || m == "upload" || m == "download") {
    p.Mode = m;
  } else {
    p.Mode = "off";
  }
  if (max_bytes > 0) {
    p.MaxBytes = max_bytes;
  } else if (max_bytes == 0 && m == "off") {
    p.MaxBytes = 0;
  } else {
    p.MaxBytes = kDefaultMaxBytes;
  }
  p.Exts = std::string(TrimSpaceASCII(exts));
  return p;
}

std::string helperPipeHint(std::uint32_t session_id) {
  auto base = product::PipeBase();
  if (session_id == 0 || session_id == 0xFFFFFFFFu) return base;
  return base + ".s" + std::to_string(session_id);
}

std::string helperPipeHint() {
  return helperPipeHint(currentProcessSessionID(platform::SystemDesktops()));
}

}  // namespace qel::screen
