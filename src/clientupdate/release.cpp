#include "clientupdate/release.h"

#include <charconv>

#include "base/fileutil.h"
#include "base/strings.h"

namespace qel::clientupdate {

std::optional<Release> parseRelease(std::string_view text) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, dash), counter = text.substr(dash + 1);
  if (date.size() != 10 || date.front() == '.' || date.back() == '.' ||
      date.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : date) {
    if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
  }
  if (!counter.empty() && counter.front() == 'q') counter.remove_prefix(1);
  Release r{std::string(date), 0};
  auto [p, ec] = std::from_chars(counter.data(), counter.data() + counter.size(), r.counter);
  if (counter.empty() || ec != std::errc() || p != counter.data() + counter.size()) {
    return std::nullopt;
  }
  return r;
}

bool Newer(std::string_view a, std::string_view b) {
  a = TrimSpaceASCII(a);
  b = TrimSpaceASCII(b);
  if (a.empty() || a == b) return false;
  if (b.empty()) return true;
  auto ra = parseRelease(a);
  if (!ra) return false;
  auto rb = parseRelease(b);
  if (!rb) return true;
  if (ra->date == rb->date) return ra->counter > rb->counter;
  return ra->date > rb->date;
}

std::string readLocalVersion(const std::filesystem::path& program) {
  auto text = ReadFileLimited(program.parent_path() / "release-version.txt", 4096);
  if (!text) return {};
  return std::string(TrimSpaceASCII(*text));
}

}  // namespace qel::clientupdate
