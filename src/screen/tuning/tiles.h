// Tile maps: which 64 x 64-pixel tiles of a frame changed, from damage rectangles or from a
// comparison with the previous frame, and the rectangles and MsgFrameRects body built from them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "base/io.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// tileDiff: one flag per tile, row-major; tiles of the last column and row may be narrower.
struct tileDiff {
  int cols = 0, rows = 0;  // ceil(w / 64), ceil(h / 64)
  int w = 0, h = 0;        // frame size in pixels
  std::vector<std::uint8_t> dirty;
  int count = 0;  // dirty tiles

  bool isDirty(int col, int row) const {
    return dirty[static_cast<std::size_t>(row) * cols + col] != 0;
  }
  // Marks a tile, counting it once.
  void mark(int col, int row);
  // Marks every tile dirty in other; false (and nothing marked) when the geometry differs.
  bool merge(const tileDiff& other);
  // Dirty tiles over all tiles (0 for an empty map).
  double share() const;
  // Runs of dirty tiles merged into rectangles in frame coordinates, in the order started.
  std::vector<Rect> rects() const;
};

// A map of a w x h frame with no dirty tile.
tileDiff newTileMask(int w, int h);

// The map of a frame from its damage rectangles (in the picture's own coordinates). full marks
// every tile. Without full, an absent list gives a clean map that is not known (second = false);
// a present list, even an empty one, gives a known map.
std::pair<tileDiff, bool> tilesFromDamage(int w, int h,
                                          const std::optional<std::vector<Rect>>& damage,
                                          bool full);

// The tiles that differ between two frames; every tile when their sizes differ.
tileDiff diffTiles(const RGBAImage& prev, const RGBAImage& cur);

// One changed rectangle of a frame and the JPEG of exactly that part of the frame.
struct encodedRect {
  Rect r;
  Bytes jpeg;
};

// The body of MsgFrameRects: u16 frame width, u16 height, u16 count, then per rectangle u16 x,
// y, width, height, u32 JPEG length and the JPEG.
Bytes EncodeFrameRects(int frame_w, int frame_h, const std::vector<encodedRect>& rects);

}  // namespace qel::screen
