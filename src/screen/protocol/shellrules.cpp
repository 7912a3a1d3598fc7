#include "screen/protocol/shellrules.h"

#include <optional>
#include "base/strings.h"

namespace qel::screen {

namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

// Length of the volume at the start of a Windows path: "C:" or "\\host\share".
std::size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !isSep(p[n])) ++n;  // host
    if (n + 1 < p.size()) {
      ++n;
      if (isSep(p[n])) return 0;
      while (n < p.size() && !isSep(p[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

// Windows path cleaning: one separator between elements, no "." elements, ".." resolved where
// it can be, backslashes throughout; an empty result is ".".
std::string cleanPath(std::string_view original) {
  std::size_t vol = volumeLen(original);
  std::string volume(original.substr(0, vol));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view path = original.substr(vol);
  if (path.empty()) {
    if (vol > 1 && isSep(original[0]) && isSep(original[1])) return volume;  // UNC share
    return volume + ".";
  }
  bool rooted = isSep(path[0]);
  std::string out;
  std::size_t r = 0, dotdot = 0, n = path.size();
  if (rooted) {
    out.push_back('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element and the separator before it.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return volume + out;
}

// The relative path from base to target (Windows rules, names compared without case), or none
// when it cannot be formed.
std::optional<std::string> relPath(std::string_view basepath, std::string_view targpath) {
  std::string base = cleanPath(basepath);
  std::string targ = cleanPath(targpath);
  if (EqualFoldASCII(targ, base)) return ".";
  std::size_t bvl = volumeLen(base), tvl = volumeLen(targ);
  std::string bvol = base.substr(0, bvl), tvol = targ.substr(0, tvl);
  base = base.substr(bvl);
  targ = targ.substr(tvl);
  if (base == ".") {
    base.clear();
  } else if (base.empty() && bvl > 2) {
    base = "\\";
  }
  bool bslashed = !base.empty() && base[0] == '\\';
  bool tslashed = !targ.empty() && targ[0] == '\\';
  if (bslashed != tslashed || !EqualFoldASCII(bvol, tvol)) return std::nullopt;
  std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '\\') ++bi;
    while (ti < tl && targ[ti] != '\\') ++ti;
    if (!EqualFoldASCII(std::string_view(targ).substr(t0, ti - t0),
                        std::string_view(base).substr(b0, bi - b0))) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '\\') out += "\\..";
    }
    if (t0 != tl) out += "\\" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

// The extension: from the last dot after the last separator.
std::string_view extension(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (isSep(c)) break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

// The last element of a Windows path ("." for an empty path).
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  p = p.substr(volumeLen(p));
  std::size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  p = p.substr(i);
  if (p.empty()) return "\\";
  return p;
}

}  // namespace

bool StartPathAllowed(std::string_view path, const std::vector<std::string>& roots) {
  std::string_view trimmed = TrimSpaceASCII(path);
  if (trimmed.empty()) return false;
  std::string clean = cleanPath(trimmed);
  if (!EqualFoldASCII(extension(clean), ".lnk")) return false;
  for (const std::string& root : roots) {
    std::string_view r = TrimSpaceASCII(root);
    if (r.empty()) continue;
    std::string rc = cleanPath(r);
    if (rc == ".") continue;
    auto rel = relPath(rc, clean);
    if (!rel) continue;
    if (*rel == ".." || rel->starts_with("..\\")) continue;
    return true;
  }
  return false;
}

std::string TaskbarAppKey(std::string_view image_path, std::string_view window_class) {
  std::string name;
  if (!image_path.empty()) {
    std::string_view base = baseName(image_path);
    if (base != "." && base != "..") {
      if (base.ends_with(".exe")) base.remove_suffix(4);
      name = ToLowerASCII(base);
    }
  }
  if (!name.empty() && name != "dllhost" && name != "svchost" && name != "applicationframehost") {
    return name;
  }
  std::string cls = ToLowerASCII(TrimSpaceASCII(window_class));
  if (cls.empty()) return "";
  return "class:" + cls;
}

}  // namespace qel::screen
