#include "platform/drives.h"

#include <cctype>

#include "base/winpath.h"

namespace qel::platform {

namespace fs = std::filesystem;

DriveMap::DriveMap(std::vector<Drive> drives) : drives_(std::move(drives)) {
  for (auto& d : drives_) {
    d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(d.letter)));
    d.folder = d.folder.lexically_normal();
  }
}

std::string DriveMap::LogicalDriveStrings() const {
  std::string out;
  for (const auto& d : drives_) {
    out += d.letter;
    out += ":\\";
    out.push_back('\0');
  }
  return out;
}

std::optional<fs::path> DriveMap::ToNative(std::string_view win) const {
  std::string clean = winpath::Clean(win);
  if (clean.size() < 3 || clean[1] != ':' || clean[2] != '\\') return std::nullopt;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(clean[0])));
  for (const auto& d : drives_) {
    if (d.letter != letter) continue;
    fs::path out = d.folder;
    std::string_view rest = std::string_view(clean).substr(3);
    // Clean resolved every ".." against the root, so the elements stay below the folder.
    while (!rest.empty()) {
      auto cut = rest.find('\\');
      std::string_view elem = rest.substr(0, cut);
      if (!elem.empty() && elem != "." && elem != "..") out /= std::string(elem);
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 1);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> DriveMap::ToWindows(const fs::path& native) const {
  if (!native.is_absolute()) return std::nullopt;
  fs::path p = native.lexically_normal();
  const Drive* best = nullptr;
  fs::path best_rel;
  for (const auto& d : drives_) {
    fs::path rel = p.lexically_relative(d.folder);
    if (rel.empty()) continue;
    auto first = rel.begin();
    if (first != rel.end() && *first == "..") continue;
    if (!best || d.folder.native().size() > best->folder.native().size()) {
      best = &d;
      best_rel = rel;
    }
  }
  if (!best) return std::nullopt;
  std::string out{best->letter, ':', '\\'};
  if (best_rel != ".") out += winpath::FromSlash(best_rel.generic_string());
  return winpath::Clean(out);
}

}  // namespace qel::platform
