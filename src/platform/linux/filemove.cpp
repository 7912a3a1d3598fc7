#include "platform/filemove.h"

#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "platform/knownfolders.h"
#include "platform/sessions.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

fs::path heldList() {
  return PlatformRoot() / ".kernel" / "held-files.txt";
}

std::string normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().generic_string();
}

std::vector<std::string> heldPatterns() {
  std::vector<std::string> out;
  auto text = ReadFileLimited(heldList(), 1 << 20);
  if (!text) return out;
  std::size_t i = 0;
  while (i < text->size()) {
    std::size_t j = text->find('\n', i);
    if (j == std::string::npos) j = text->size();
    if (j > i) out.push_back(text->substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Error saveHeld(const std::vector<std::string>& patterns) {
  if (Error e = MakeDirs(heldList().parent_path())) return e;
  std::string text;
  for (const auto& p : patterns) text += p + "\n";
  return WriteFileAtomic(heldList(), text);
}

bool held(const std::vector<std::string>& patterns, const std::string& file) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return ::fnmatch(p.c_str(), file.c_str(), FNM_PATHNAME) == 0;
  });
}

}  // namespace

Error MovePath(const fs::path& from, const fs::path& to) {
  const auto patterns = heldPatterns();
  std::error_code ec;
  if (!patterns.empty()) {
    if (fs::is_directory(fs::symlink_status(from, ec))) {
      for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        if (held(patterns, normal(it->path())))
          return Wrap(SystemError(kErrorAccessDenied), from.string());
      }
    } else if (held(patterns, normal(from))) {
      return Wrap(SystemError(kErrorSharingViolation), from.string());
    }
  }
  fs::rename(from, to, ec);
  if (ec) return Errorf("{}: {}", from.string(), ec.message());
  return {};
}

Error HoldFileOpen(const fs::path& pattern) {
  auto patterns = heldPatterns();
  patterns.push_back(normal(pattern));
  return saveHeld(patterns);
}

Error ReleaseHeldFile(const fs::path& pattern) {
  auto patterns = heldPatterns();
  std::erase(patterns, normal(pattern));
  return saveHeld(patterns);
}

}  // namespace qel::platform
