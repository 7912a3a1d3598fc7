// The drives on Linux: C: is the platform root, D: and the letters after it the mounts under
// /media, /mnt and /run/media.
#include "platform/drives.h"

#include <fstream>
#include <sstream>

#include "platform/knownfolders.h"

namespace qel::platform {

namespace fs = std::filesystem;

DriveMap SystemDrives() {
  std::vector<Drive> drives{{'C', PlatformRoot()}};
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  char next = 'D';
  while (next <= 'Z' && std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string dev, dir;
    if (!(in >> dev >> dir)) continue;
    // The table escapes blanks as octal.
    std::string unescaped;
    for (std::size_t i = 0; i < dir.size(); ++i) {
      if (dir[i] == '\\' && i + 3 < dir.size()) {
        int v = 0;
        bool ok = true;
        for (int k = 1; k <= 3; ++k) {
          char c = dir[i + k];
          if (c < '0' || c > '7') ok = false;
          v = v * 8 + (c - '0');
        }
        if (ok) {
          unescaped.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
      unescaped.push_back(dir[i]);
    }
    fs::path p(unescaped);
    auto s = p.generic_string();
    if (s.starts_with("/media/") || s.starts_with("/mnt/") || s.starts_with("/run/media/")) {
      drives.push_back({next++, p});
    }
  }
  return DriveMap(std::move(drives));
}

}  // namespace qel::platform
