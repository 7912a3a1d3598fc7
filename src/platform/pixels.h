// Rectangles and pixel buffers as the screen facilities of the platform exchange them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::platform {

// A rectangle in screen pixels, as the platform's RECT: left and top inside, right and bottom
// outside. Empty when it has no width or no height.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;

  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
  bool Empty() const { return left >= right || top >= bottom; }
  // The common part, or an empty rectangle.
  Rect Intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
    if (r.Empty()) return {};
    return r;
  }
  bool operator==(const Rect&) const = default;
};

// Where a copy writes: width × height pixels of four bytes R, G, B, A, top row first, rows
// stride bytes apart. The caller owns the memory; a copy writes every pixel of it.
struct PixelTarget {
  std::uint8_t* pix = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;

  std::uint8_t* Row(int y) const { return pix + static_cast<std::ptrdiff_t>(y) * stride; }
};

// Pixels of the screen lent uncopied in the screen's own layout: width × height pixels of four
// bytes B, G, R, X (32-bit little-endian 0x00RRGGBB), top row first, rows stride bytes apart,
// len bytes in all. The memory stays valid and unchanged while keep is held.
struct LentPixels {
  std::uint8_t* pix = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  std::size_t len = 0;
  std::shared_ptr<void> keep;
};

}  // namespace qel::platform
