// XPS documents to JPEG pages on Linux: xpstojpeg (libgxps), then the pages renamed.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/folderhandle.h"
#include "platform/printing.h"

namespace qel::platform {

namespace fs = std::filesystem;

Command XpsRasterCommand(const fs::path& xps, const fs::path& out, int max_pages) {
  Command c;
  c.program = "xpstojpeg";
  c.args = {"-r",         "150",
            "-l",         std::to_string(std::max(1, max_pages)),
            xps.string(), (out / "raw").string()};
  return c;
}

Error CollectXpsPages(const FolderHandle& out) {
  auto entries = out.List();
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string_view n = e.name;
    if (!e.regular || !n.starts_with("raw-") || !n.ends_with(".jpg")) continue;
    std::string_view digits = n.substr(4, n.size() - 8);
    int page = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
    if (ec != std::errc() || end != digits.data() + digits.size() || page < 1 || page > 999) {
      continue;
    }
    if (Error err = out.Rename(e.name, fmt::format("page-{:03d}.jpg", page))) return err;
  }
  return {};
}

}  // namespace qel::platform
