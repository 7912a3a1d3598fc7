// Baseline JPEG writer that keeps full chroma resolution: every component is sampled 1x1
// (4:4:4), Huffman-coded with the example tables of ITU-T T.81 Annex K, so any JPEG decoder
// reads its output. Encode is reentrant. Also the size that a JPEG's header declares, for
// callers that bound a picture before they decode it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/error.h"
#include "base/io.h"

namespace qel::jpeg444 {

struct Options {
  int Quality = 75;  // 1..100; values outside are clamped
};

// A rectangle [x0, x1) x [y0, y1): the bounds of an image, which need not start at (0, 0).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Four 8-bit samples R, G, B, A per pixel (B, G, R, X when bgrx is set); pixel (x, y) starts at
// pix + (y - rect.y0) * stride + (x - rect.x0) * 4. Alpha (X) is ignored.
struct RGBAImage {
  const std::uint8_t* pix = nullptr;
  int stride = 0;
  Rect rect;
  bool bgrx = false;
};

// One 8-bit sample per pixel, at pix + (y - rect.y0) * stride + (x - rect.x0).
struct GrayImage {
  const std::uint8_t* pix = nullptr;
  int stride = 0;
  Rect rect;
};

// How the chroma planes of a YCbCrImage are subsampled (horizontal x vertical).
enum class ChromaRatio { k444, k422, k420, k440, k411, k410 };

// A planar Y, Cb, Cr image. Luma of (x, y) is at y + (y - rect.y0) * y_stride + (x - rect.x0);
// chroma is at the subsampled position (x / sx - rect.x0 / sx, y / sy - rect.y0 / sy) of the
// chroma planes with c_stride.
struct YCbCrImage {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* cb = nullptr;
  const std::uint8_t* cr = nullptr;
  int y_stride = 0;
  int c_stride = 0;
  ChromaRatio ratio = ChromaRatio::k444;
  Rect rect;
};

// Any other picture, read pixel by pixel as 16-bit R, G, B.
class PixelSource {
 public:
  virtual ~PixelSource() = default;
  virtual Rect Bounds() const = 0;
  virtual void At(int x, int y, std::uint16_t& r, std::uint16_t& g, std::uint16_t& b) const = 0;
};

using Image = std::variant<RGBAImage, GrayImage, YCbCrImage, const PixelSource*>;

// "jpeg: image is too large to encode": a width or height of 65536 or more.
extern const Error& ErrTooLarge;

// Writes the whole JPEG stream of m to w (buffered in 4096-byte writes). No options means quality
// 75. Returns the first write error (later writes are skipped) or ErrTooLarge, in which case
// nothing is written.
Error Encode(Writer& w, const Image& m, const Options* o = nullptr);

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The dimensions that a JPEG's frame header declares, read from its markers alone (nothing is
// decoded, nothing is read past b); nullopt when the bytes hold no frame header with a width and
// height of at least 1 before the scan.
std::optional<Size> DeclaredSize(ByteView b);

}  // namespace qel::jpeg444
