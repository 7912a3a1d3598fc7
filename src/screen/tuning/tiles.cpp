#include "screen/tuning/tiles.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "screen/protocol/wire.h"
#include "screen/tuning/constants.h"

namespace qel::screen {

namespace {
int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}
}  // namespace

void tileDiff::mark(int col, int row) {
  std::uint8_t& d = dirty[static_cast<std::size_t>(row) * cols + col];
  if (d == 0) {
    d = 1;
    ++count;
  }
}

bool tileDiff::merge(const tileDiff& other) {
  if (other.w != w || other.h != h || other.dirty.size() != dirty.size()) return false;
  for (std::size_t i = 0; i < dirty.size(); ++i) {
    if (other.dirty[i] != 0 && dirty[i] == 0) {
      dirty[i] = 1;
      ++count;
    }
  }
  return true;
}

double tileDiff::share() const {
  if (dirty.empty()) return 0;
  return static_cast<double>(count) / static_cast<double>(dirty.size());
}

std::vector<Rect> tileDiff::rects() const {
  struct run {
    int c0, c1;        // first column, one past the last
    std::size_t rect;  // index of its rectangle
  };
  std::vector<Rect> out;
  std::vector<run> prev, cur;
  for (int row = 0; row < rows; ++row) {
    cur.clear();
    int bottom = std::min(h, (row + 1) * diffTile);
    for (int c = 0; c < cols;) {
      if (!isDirty(c, row)) {
        ++c;
        continue;
      }
      int c0 = c;
      while (c < cols && isDirty(c, row)) ++c;
      auto same = std::find_if(prev.begin(), prev.end(),
                               [&](const run& r) { return r.c0 == c0 && r.c1 == c; });
      if (same != prev.end()) {
        out[same->rect].y1 = bottom;
        cur.push_back({c0, c, same->rect});
      } else {
        out.push_back({c0 * diffTile, row * diffTile, std::min(w, c * diffTile), bottom});
        cur.push_back({c0, c, out.size() - 1});
      }
    }
    std::swap(prev, cur);
  }
  return out;
}

tileDiff newTileMask(int w, int h) {
  tileDiff t;
  t.w = std::max(w, 0);
  t.h = std::max(h, 0);
  t.cols = ceilDiv(t.w, diffTile);
  t.rows = ceilDiv(t.h, diffTile);
  t.dirty.assign(static_cast<std::size_t>(t.cols) * t.rows, 0);
  return t;
}

std::pair<tileDiff, bool> tilesFromDamage(int w, int h,
                                          const std::optional<std::vector<Rect>>& damage,
                                          bool full) {
  tileDiff t = newTileMask(w, h);
  if (full) {
    std::fill(t.dirty.begin(), t.dirty.end(), 1);
    t.count = static_cast<int>(t.dirty.size());
    return {std::move(t), true};
  }
  if (!damage) return {std::move(t), false};
  Rect frame{0, 0, t.w, t.h};
  for (const Rect& d : *damage) {
    Rect r = d.Intersect(frame);
    if (r.Empty()) continue;
    int c1 = std::min(t.cols, ceilDiv(r.x1, diffTile));
    int r1 = std::min(t.rows, ceilDiv(r.y1, diffTile));
    for (int row = r.y0 / diffTile; row < r1; ++row) {
      for (int col = r.x0 / diffTile; col < c1; ++col) t.mark(col, row);
    }
  }
  return {std::move(t), true};
}

tileDiff diffTiles(const RGBAImage& prev, const RGBAImage& cur) {
  Rect pb = prev.Bounds(), cb = cur.Bounds();
  tileDiff t = newTileMask(cb.Width(), cb.Height());
  if (pb.Width() != cb.Width() || pb.Height() != cb.Height()) {
    std::fill(t.dirty.begin(), t.dirty.end(), 1);
    t.count = static_cast<int>(t.dirty.size());
    return t;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(t.w) * 4;
  const std::size_t tile_bytes = static_cast<std::size_t>(diffTile) * 4;
  // Pictures not in RGBA are compared as their RGBA rows (a BGRX fourth byte means nothing);
  // rows whose bytes are equal in one layout need no conversion.
  const bool same = prev.Layout() == cur.Layout();
  const bool rgba = same && prev.Layout() == PixelLayout::kRGBA;
  std::vector<std::uint8_t> rowA(rgba ? 0 : row_bytes), rowB(rgba ? 0 : row_bytes);
  for (int tr = 0; tr < t.rows; ++tr) {
    int y_end = std::min(t.h, (tr + 1) * diffTile);
    int clean = t.cols;  // tiles of this tile row not yet dirty
    for (int y = tr * diffTile; y < y_end && clean > 0; ++y) {
      const std::uint8_t* a = prev.Row(pb.y0 + y);
      const std::uint8_t* b = cur.Row(cb.y0 + y);
      // While no tile of the row is dirty, one comparison of the whole row usually settles it.
      if (clean == t.cols && same && std::memcmp(a, b, row_bytes) == 0) continue;
      if (!rgba) {
        RowToRGBA(a, prev.Layout(), rowA.data(), t.w);
        RowToRGBA(b, cur.Layout(), rowB.data(), t.w);
        a = rowA.data();
        b = rowB.data();
        if (clean == t.cols && std::memcmp(a, b, row_bytes) == 0) continue;
      }
      for (int tc = 0; tc < t.cols; ++tc) {
        if (t.isDirty(tc, tr)) continue;
        std::size_t off = static_cast<std::size_t>(tc) * tile_bytes;
        std::size_t len = std::min(tile_bytes, row_bytes - off);
        if (std::memcmp(a + off, b + off, len) != 0) {
          t.mark(tc, tr);
          --clean;
        }
      }
    }
  }
  return t;
}

Bytes EncodeFrameRects(int frame_w, int frame_h, const std::vector<encodedRect>& rects) {
  std::size_t size = 6;
  for (const auto& r : rects) size += 12 + r.jpeg.size();
  Bytes out;
  out.reserve(size);
  PutU16(out, static_cast<std::uint16_t>(frame_w));
  PutU16(out, static_cast<std::uint16_t>(frame_h));
  PutU16(out, static_cast<std::uint16_t>(rects.size()));
  for (const auto& r : rects) {
    PutU16(out, static_cast<std::uint16_t>(r.r.x0));
    PutU16(out, static_cast<std::uint16_t>(r.r.y0));
    PutU16(out, static_cast<std::uint16_t>(r.r.Width()));
    PutU16(out, static_cast<std::uint16_t>(r.r.Height()));
    PutU32(out, static_cast<std::uint32_t>(r.jpeg.size()));
    PutBytes(out, r.jpeg);
  }
  return out;
}

}  // namespace qel::screen
