#include "base/winpath.h"

#include <array>
#include <span>
#include <vector>

namespace qel::winpath {

namespace {

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the leading volume: "C:" (2), or a UNC "\\server\share" up to the share's end.
std::size_t VolumeNameLen(std::string_view path) {
  if (path.size() < 2) return 0;
  if (path[1] == ':' && IsLetter(path[0])) return 2;
  std::size_t l = path.size();
  if (l >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]) &&
      path[2] != '.') {
    // "\\" then a server name, one separator, then a share name.
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (!IsSeparator(path[n])) continue;
      ++n;
      if (IsSeparator(path[n]) || path[n] == '.') break;
      for (; n < l; ++n) {
        if (IsSeparator(path[n])) break;
      }
      return n;
    }
  }
  return 0;
}

bool IsUNC(std::string_view path) {
  return VolumeNameLen(path) > 2;
}

// The output of Clean, kept as a prefix of the input until it first differs from it.
class LazyBuf {
 public:
  LazyBuf(std::string_view path, std::string_view vol_and_path, std::size_t vol_len)
      : path_(path), vol_and_path_(vol_and_path), vol_len_(vol_len) {}

  char index(std::size_t i) const { return copied_ ? buf_[i] : path_[i]; }
  void append(char c) {
    if (!copied_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    buf_.resize(w_);
    buf_ += c;
    ++w_;
  }
  void prepend(std::string_view prefix) {
    if (!copied_) return;
    buf_.resize(w_);
    buf_.insert(0, prefix);
    w_ += prefix.size();
  }
  std::string str() const {
    if (!copied_) return std::string(vol_and_path_.substr(0, vol_len_ + w_));
    return std::string(vol_and_path_.substr(0, vol_len_)) + buf_.substr(0, w_);
  }
  bool copied() const { return copied_; }
  std::size_t w() const { return w_; }
  void set_w(std::size_t w) { w_ = w; }
  std::size_t vol_len() const { return vol_len_; }
  std::string_view buf() const { return std::string_view(buf_).substr(0, w_); }

 private:
  std::string_view path_;
  std::string buf_;
  bool copied_ = false;
  std::size_t w_ = 0;
  std::string_view vol_and_path_;
  std::size_t vol_len_;
};

// Upper-case partner of r for case-insensitive comparison; r itself when it has none.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 0x20 : r;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  auto even_upper = [](char32_t x) { return x & ~char32_t(1); };
  auto odd_upper = [](char32_t x) { return (x & 1) ? x : x - 1; };
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return even_upper(r);
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return odd_upper(r);
  // Greek.
  if (r == 0x3C2) return 0x3A3;  // final sigma
  if (r >= 0x3B1 && r <= 0x3CB) return r - 0x20;
  if (r == 0x3AC) return 0x386;
  if (r >= 0x3AD && r <= 0x3AF) return r - 0x25;
  if (r == 0x3CC) return 0x38C;
  if (r == 0x3CD || r == 0x3CE) return r - 0x3F;
  // Cyrillic.
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) {
    return even_upper(r);
  }
  if (r >= 0x4C1 && r <= 0x4CE) return odd_upper(r);
  if (r == 0x4CF) return 0x4C0;
  // Armenian and full-width Latin.
  if (r >= 0x561 && r <= 0x586) return r - 0x30;
  if (r >= 0xFF41 && r <= 0xFF5A) return r - 0x20;
  return r;
}

// Decodes one rune at s[i], advancing i; a byte that starts no valid sequence is returned as
// 0x110000 + byte so that it only equals itself.
char32_t NextRune(std::string_view s, std::size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0x110000 + b;
  }
  char32_t r = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0x110000 + b;
    }
    r = r << 6 | (c & 0x3F);
  }
  i += len;
  return r;
}

std::string JoinWithSeparator(std::span<const std::string_view> elems) {
  std::string out;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += elems[i];
  }
  return out;
}

}  // namespace

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string ToSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string Clean(std::string_view original) {
  std::size_t vol_len = VolumeNameLen(original);
  std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    if (vol_len > 1 && original[1] != ':') return FromSlash(original);  // a UNC share
    return std::string(original) + ".";
  }
  bool rooted = IsSeparator(path[0]);
  std::size_t n = path.size();
  LazyBuf out(path, original, vol_len);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.append(kSeparator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;  // "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      // ".." element: remove back to the last separator.
      r += 2;
      if (out.w() > dotdot) {
        out.set_w(out.w() - 1);
        while (out.w() > dotdot && !IsSeparator(out.index(out.w()))) out.set_w(out.w() - 1);
      } else if (!rooted) {
        if (out.w() > 0) out.append(kSeparator);
        out.append('.');
        out.append('.');
        dotdot = out.w();
      }
    } else {
      // A real element; separate it from the previous one.
      if ((rooted && out.w() != 1) || (!rooted && out.w() != 0)) out.append(kSeparator);
      // An element with a colon must not become the start of the path ("a\..\c:" would turn
      // into the drive "c:"): keep it behind ".\".
      if (out.w() == 0 && out.vol_len() == 0 && r != 0) {
        for (std::size_t i = r; i < n && !IsSeparator(path[i]); ++i) {
          if (path[i] == ':') {
            out.append('.');
            out.append(kSeparator);
            break;
          }
        }
      }
      for (; r < n && !IsSeparator(path[r]); ++r) out.append(path[r]);
    }
  }
  if (out.w() == 0) out.append('.');
  // Nor may cleaning produce "\??\", the prefix of an absolute device path ("\a\..\??\c:\x").
  if (out.vol_len() == 0 && out.copied()) {
    std::string_view b = out.buf();
    if (b.size() >= 3 && IsSeparator(b[0]) && b[1] == '?' && b[2] == '?' &&
        (b.size() == 3 || IsSeparator(b[3]))) {
      out.prepend("\\.");
    }
  }
  return FromSlash(out.str());
}

namespace {

std::string JoinAll(std::vector<std::string_view> all) {
  std::size_t first = 0;
  while (first < all.size() && all[first].empty()) ++first;
  if (first == all.size()) return "";
  std::span<const std::string_view> elems(all.data() + first, all.size() - first);
  if (elems[0].size() == 2 && elems[0][1] == ':') {
    // A bare drive stays relative to that drive's current folder: "C:" + "a" is "C:a".
    std::size_t i = 1;
    while (i < elems.size() && elems[i].empty()) ++i;
    return Clean(std::string(elems[0]) + JoinWithSeparator(elems.subspan(i)));
  }
  std::string p = Clean(JoinWithSeparator(elems));
  if (!IsUNC(p)) return p;
  // Only a first element that is a UNC path may give a UNC result.
  std::string head = Clean(elems[0]);
  if (IsUNC(head)) return p;
  std::string tail = Clean(JoinWithSeparator(elems.subspan(1)));
  if (head.back() == kSeparator) return head + tail;
  return head + kSeparator + tail;
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) {
  return JoinAll(std::vector<std::string_view>(elems));
}

std::string Join(std::span<const std::string> elems) {
  return JoinAll(std::vector<std::string_view>(elems.begin(), elems.end()));
}

std::string VolumeName(std::string_view path) {
  return FromSlash(path.substr(0, VolumeNameLen(path)));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(path));
  std::size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  std::size_t vol_len = VolumeNameLen(path);
  std::string vol = FromSlash(path.substr(0, vol_len));
  std::size_t i = path.size();
  while (i > vol_len && !IsSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(vol_len, i - vol_len));
  if (dir == "." && vol.size() > 2) return vol;  // a UNC share
  return vol + dir;
}

std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && !IsSeparator(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) {
  std::size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) return true;  // UNC
  path.remove_prefix(l);
  return !path.empty() && IsSeparator(path[0]);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base_vol = VolumeName(basepath);
  std::string targ_vol = VolumeName(targpath);
  std::string base_clean = Clean(basepath);
  std::string targ_clean = Clean(targpath);
  if (EqualFold(targ_clean, base_clean)) return std::string(".");
  std::string_view base = std::string_view(base_clean).substr(base_vol.size());
  std::string_view targ = std::string_view(targ_clean).substr(targ_vol.size());
  if (base == ".") {
    base = "";
  } else if (base.empty() && VolumeNameLen(base_vol) > 2) {
    base = "\\";  // a bare UNC share counts as its root
  }
  auto fail = [&] {
    return Unexpected(Error(fmt::format("Rel: can't make {} relative to {}", targpath, basepath)));
  };
  bool base_slashed = !base.empty() && base[0] == kSeparator;
  bool targ_slashed = !targ.empty() && targ[0] == kSeparator;
  if (base_slashed != targ_slashed || !EqualFold(base_vol, targ_vol)) return fail();
  // Find the first elements that differ.
  std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (!EqualFold(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Elements of base remain: go up from each before going down into targ.
    std::string out = "..";
    for (char c : base.substr(b0)) {
      if (c == kSeparator) out += "\\..";
    }
    if (t0 != tl) {
      out += kSeparator;
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldRune(NextRune(a, i)) != FoldRune(NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string DriveRoot(std::string_view drive) {
  bool ok =
      !drive.empty() && IsLetter(drive[0]) &&
      (drive.size() == 1 ||
       (drive[1] == ':' && (drive.size() == 2 || (drive.size() == 3 && IsSeparator(drive[2])))));
  if (!ok) return "";
  char letter = drive[0];
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  return std::string{letter, ':', kSeparator};
}

bool IsDriveRoot(std::string_view path) {
  return path.size() == 3 && IsLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]);
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  // Device names are reserved in every folder, with any extension and trailing spaces.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view d : kDevices) {
    if (EqualFold(stem, d)) return false;
  }
  if (EqualFold(stem, "CONIN$") || EqualFold(stem, "CONOUT$")) return false;
  if (stem.size() >= 4 &&
      (EqualFold(stem.substr(0, 3), "COM") || EqualFold(stem.substr(0, 3), "LPT"))) {
    std::string_view digit = stem.substr(3);
    // 1-9, and the superscript digits that Windows treats alike.
    if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" ||
        digit == "\u00b2" || digit == "\u00b3") {
      return false;
    }
  }
  return true;
}

}  // namespace qel::winpath
