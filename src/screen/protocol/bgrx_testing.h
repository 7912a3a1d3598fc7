// For tests: the twin of an RGBA picture in the BGRX capture layout, as a screen lends it (rows
// padded past the pixels, a fourth byte that means nothing), to compare what a consumer makes of
// both layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "screen/protocol/image.h"

namespace qel::screen::testing {

inline RGBAImagePtr BGRXTwin(const RGBAImage& m, int pad = 12) {
  Rect b = m.Bounds();
  int stride = b.Width() * 4 + pad;
  auto mem = std::make_shared<std::vector<std::uint8_t>>(std::size_t(stride) * b.Height(), 0xEE);
  for (int y = 0; y < b.Height(); ++y) {
    const std::uint8_t* s = m.Row(b.y0 + y);
    std::uint8_t* d = mem->data() + std::ptrdiff_t(y) * stride;
    for (int x = 0; x < b.Width(); ++x) {
      d[4 * x] = s[4 * x + 2];
      d[4 * x + 1] = s[4 * x + 1];
      d[4 * x + 2] = s[4 * x];
      d[4 * x + 3] = static_cast<std::uint8_t>(x * 37 + y * 11);
    }
  }
  return std::make_shared<RGBAImage>(b, stride, mem->data(), mem->size(), mem, PixelLayout::kBGRX);
}

// A picture of varied opaque pixels (every channel differs from its neighbours').
inline RGBAImagePtr VariedPicture(Rect b) {
  auto m = std::make_shared<RGBAImage>(b);
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x) {
      std::uint8_t* p = m->Pix() + m->PixOffset(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<std::uint8_t>(x * 13 ^ y * 5);
      p[2] = static_cast<std::uint8_t>(255 - x * 3 - y * 17);
      p[3] = 255;
    }
  return m;
}

// Every pixel byte of the bounds, row after row.
inline std::vector<std::uint8_t> PixelBytes(const RGBAImage& m) {
  std::vector<std::uint8_t> out;
  Rect b = m.Bounds();
  for (int y = b.y0; y < b.y1; ++y) out.insert(out.end(), m.Row(y), m.Row(y) + b.Width() * 4);
  return out;
}

}  // namespace qel::screen::testing
