// Pictures of the screen package: rectangles, the image interface and the 8-bit RGBA image that
// capture backends produce and encoders read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::screen {

// A rectangle [x0, x1) x [y0, y1). Empty when it has no width or no height.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  // The common part (an empty rectangle when they do not overlap).
  Rect Intersect(const Rect& o) const {
    Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    if (r.Empty()) return {};
    return r;
  }
  // True when every point of this rectangle lies in o (an empty rectangle lies in any).
  bool In(const Rect& o) const {
    if (Empty()) return true;
    return o.x0 <= x0 && x1 <= o.x1 && o.y0 <= y0 && y1 <= o.y1;
  }
  bool operator==(const Rect&) const = default;
};

// A colour with 16 bits per channel, alpha-premultiplied (0..65535).
struct Color64 {
  std::uint16_t r = 0, g = 0, b = 0, a = 0;
};

// Any picture: its bounds and its pixels read one at a time.
class Image {
 public:
  virtual ~Image() = default;
  virtual Rect Bounds() const = 0;
  virtual Color64 At(int x, int y) const = 0;
};

// How the four bytes of a pixel are ordered. kBGRX is the capture layout of a screen whose pixels
// are 32-bit 0x00RRGGBB (bytes B, G, R, then one that means nothing and reads as opaque); it is
// handed through uncopied to the consumers that read it and converted once by the others.
enum class PixelLayout : std::uint8_t { kRGBA, kBGRX };

// RGBAImage: four bytes R, G, B, A per pixel (B, G, R, X when Layout() is kBGRX), rows of
// Stride() bytes, top row first. Pixel (x, y) of the bounds starts at PixOffset(x, y). The pixel
// memory is either owned by the image or lent by its creator, which keeps it alive through the
// keep-alive handle. Only lent memory can be BGRX.
class RGBAImage final : public Image {
 public:
  // A new zeroed image with a tight stride (4 x width).
  explicit RGBAImage(Rect r);
  // The same with pixels left unset, for a caller that writes every one; the memory of large
  // pictures dropped earlier is reused (no zeroing and no fresh pages per picture).
  static std::shared_ptr<RGBAImage> ForOverwrite(Rect r);
  // An image over memory owned elsewhere; keep holds that memory alive for the image's life.
  RGBAImage(Rect r, int stride, std::uint8_t* pix, std::size_t len, std::shared_ptr<void> keep,
            PixelLayout layout = PixelLayout::kRGBA);
  RGBAImage(const RGBAImage&) = delete;
  RGBAImage& operator=(const RGBAImage&) = delete;

  Rect Bounds() const override { return rect_; }
  Color64 At(int x, int y) const override;

  PixelLayout Layout() const { return layout_; }
  int Stride() const { return stride_; }
  std::uint8_t* Pix() { return pix_; }
  const std::uint8_t* Pix() const { return pix_; }
  std::size_t PixLen() const { return len_; }
  std::ptrdiff_t PixOffset(int x, int y) const {
    return static_cast<std::ptrdiff_t>(y - rect_.y0) * stride_ +
           static_cast<std::ptrdiff_t>(x - rect_.x0) * 4;
  }
  // The first byte of row y (a y of the bounds).
  std::uint8_t* Row(int y) { return pix_ + PixOffset(rect_.x0, y); }
  const std::uint8_t* Row(int y) const { return pix_ + PixOffset(rect_.x0, y); }

 private:
  Rect rect_;
  int stride_ = 0;
  std::uint8_t* pix_ = nullptr;
  std::size_t len_ = 0;
  std::shared_ptr<void> keep_;
  PixelLayout layout_ = PixelLayout::kRGBA;
};

using ImagePtr = std::shared_ptr<const Image>;
using RGBAImagePtr = std::shared_ptr<RGBAImage>;

// The image with its pixels in RGBA: m itself when it is RGBA, else an owned RGBA copy (alpha
// 255). nullptr stays nullptr.
std::shared_ptr<const RGBAImage> InRGBA(std::shared_ptr<const RGBAImage> m);
// The w pixels of a row in dst's RGBA from src in the given layout.
void RowToRGBA(const std::uint8_t* src, PixelLayout layout, std::uint8_t* dst, int w);

// The image as an RGBAImage when it is one, else nullptr.
inline const RGBAImage* AsRGBAImage(const Image* m) {
  return dynamic_cast<const RGBAImage*>(m);
}

}  // namespace qel::screen
