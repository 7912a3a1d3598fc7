#include "screen/tuning/frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::screen {

namespace {

RGBAImagePtr newRGBA(int w, int h) {
  return std::make_shared<RGBAImage>(Rect{0, 0, w, h});
}

// Each channel of a 2 x 2 box: (sum + 2) / 4.
RGBAImagePtr box2(const RGBAImage& m, int ow, int oh) {
  auto out = newRGBA(ow, oh);
  Rect b = m.Bounds();
  for (int y = 0; y < oh; ++y) {
    const std::uint8_t* r0 = m.Row(b.y0 + 2 * y);
    const std::uint8_t* r1 = m.Row(b.y0 + 2 * y + 1);
    std::uint8_t* d = out->Row(y);
    for (int x = 0; x < ow * 4; x += 4) {
      const std::uint8_t* a = r0 + 2 * x;
      const std::uint8_t* c = r1 + 2 * x;
      for (int ch = 0; ch < 4; ++ch) {
        d[x + ch] = static_cast<std::uint8_t>((a[ch] + a[ch + 4] + c[ch] + c[ch + 4] + 2) >> 2);
      }
    }
  }
  return out;
}

// An approximate bilinear filter from src onto a w x h image at 0,0: each output pixel centre
// maps into the source, and the four nearest source pixels are weighted in 1/256 steps.
RGBAImagePtr bilinear(const RGBAImage& src, int w, int h) {
  auto out = newRGBA(w, h);
  Rect b = src.Bounds();
  int sw = b.Width(), sh = b.Height();
  struct tap {
    int i0, i1, f;  // first and second source index, weight of the second (0..256)
  };
  auto taps = [](int n, int sn) {
    std::vector<tap> t(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Source coordinate of the centre, in 1/256 pixel.
      std::int64_t s = ((2 * static_cast<std::int64_t>(i) + 1) * sn * 256) / (2 * n) - 128;
      s = std::clamp<std::int64_t>(s, 0, static_cast<std::int64_t>(sn - 1) * 256);
      int i0 = static_cast<int>(s >> 8);
      t[static_cast<std::size_t>(i)] = {i0, std::min(i0 + 1, sn - 1), static_cast<int>(s & 255)};
    }
    return t;
  };
  std::vector<tap> tx = taps(w, sw), ty = taps(h, sh);
  for (int y = 0; y < h; ++y) {
    const tap& vy = ty[static_cast<std::size_t>(y)];
    const std::uint8_t* r0 = src.Row(b.y0 + vy.i0);
    const std::uint8_t* r1 = src.Row(b.y0 + vy.i1);
    std::uint8_t* d = out->Row(y);
    for (int x = 0; x < w; ++x) {
      const tap& vx = tx[static_cast<std::size_t>(x)];
      const std::uint8_t* p00 = r0 + 4 * vx.i0;
      const std::uint8_t* p01 = r0 + 4 * vx.i1;
      const std::uint8_t* p10 = r1 + 4 * vx.i0;
      const std::uint8_t* p11 = r1 + 4 * vx.i1;
      for (int ch = 0; ch < 4; ++ch) {
        int top = p00[ch] * (256 - vx.f) + p01[ch] * vx.f;
        int bot = p10[ch] * (256 - vx.f) + p11[ch] * vx.f;
        d[4 * x + ch] = static_cast<std::uint8_t>((top * (256 - vy.f) + bot * vy.f + 32768) >> 16);
      }
    }
  }
  return out;
}

}  // namespace

RGBAImagePtr boxDownscale(const RGBAImage& m, int k) {
  Rect b = m.Bounds();
  int w = b.Width(), h = b.Height();
  int ow = std::max(1, w / k), oh = std::max(1, h / k);
  if (k == 2 && h > 1 && w > 1) return box2(m, ow, oh);
  auto out = newRGBA(ow, oh);
  const int area = k * k;
  std::vector<std::uint32_t> sum(static_cast<std::size_t>(ow) * 4);
  for (int y = 0; y < oh; ++y) {
    std::fill(sum.begin(), sum.end(), 0);
    for (int j = 0; j < k; ++j) {
      // A picture lower or narrower than the box repeats its last row or column.
      const std::uint8_t* r = m.Row(b.y0 + std::min(y * k + j, h - 1));
      for (int x = 0; x < ow; ++x) {
        for (int i = 0; i < k; ++i) {
          const std::uint8_t* p = r + 4 * std::min(x * k + i, w - 1);
          for (int ch = 0; ch < 4; ++ch) sum[static_cast<std::size_t>(x) * 4 + ch] += p[ch];
        }
      }
    }
    std::uint8_t* d = out->Row(y);
    for (int i = 0; i < ow * 4; ++i) {
      d[i] = static_cast<std::uint8_t>((sum[static_cast<std::size_t>(i)] + area / 2) / area);
    }
  }
  return out;
}

ImagePtr resizeToWidth(const ImagePtr& image, int width) {
  if (!image) return image;
  Rect b = image->Bounds();
  int iw = b.Width(), ih = b.Height();
  if (width <= 0 || width >= iw || ih <= 0) return image;
  int th = std::max(1, static_cast<int>(static_cast<std::int64_t>(ih) * width / iw));
  std::shared_ptr<const RGBAImage> src;
  if (const RGBAImage* any = AsRGBAImage(image.get()); any && any->Layout() != PixelLayout::kRGBA) {
    src = InRGBA(std::shared_ptr<const RGBAImage>(image, any));
    int k = iw / width;
    if (k >= 2) {
      RGBAImagePtr reduced = boxDownscale(*src, k);
      if (reduced->Bounds().Width() == width && reduced->Bounds().Height() == th) return reduced;
      src = std::move(reduced);
    }
  } else if (const RGBAImage* rgba = AsRGBAImage(image.get())) {
    int k = iw / width;
    if (k >= 2) {
      RGBAImagePtr reduced = boxDownscale(*rgba, k);
      if (reduced->Bounds().Width() == width && reduced->Bounds().Height() == th) return reduced;
      src = std::move(reduced);
    } else {
      src = std::shared_ptr<const RGBAImage>(image, rgba);
    }
  } else {
    src = asRGBA(image);
  }
  return bilinear(*src, width, th);
}

RGBAImagePtr cloneRGBA(const RGBAImage* m) {
  if (m == nullptr) return nullptr;
  Rect b = m->Bounds();
  auto out = RGBAImage::ForOverwrite(b);  // every byte is copied below
  std::size_t row = static_cast<std::size_t>(b.Width()) * 4;
  if (row == 0 || b.Height() <= 0) return out;
  if (m->Layout() != PixelLayout::kRGBA) {  // the copy is the one conversion
    for (int y = b.y0; y < b.y1; ++y) RowToRGBA(m->Row(y), m->Layout(), out->Row(y), b.Width());
  } else if (m->Stride() == out->Stride()) {
    std::memcpy(out->Pix(), m->Row(b.y0), row * static_cast<std::size_t>(b.Height()));
  } else {
    for (int y = b.y0; y < b.y1; ++y) std::memcpy(out->Row(y), m->Row(y), row);
  }
  return out;
}

ImagePtr ownEncodeImage(const ImagePtr& image, const Image* captured) {
  if (!image) return image;
  const RGBAImage* rgba = AsRGBAImage(image.get());
  if (rgba != nullptr && image.get() == captured) return cloneRGBA(rgba);
  return image;
}

std::shared_ptr<const RGBAImage> asRGBA(const ImagePtr& image) {
  if (!image) return nullptr;
  if (const RGBAImage* rgba = AsRGBAImage(image.get())) {
    return InRGBA(std::shared_ptr<const RGBAImage>(image, rgba));
  }
  Rect b = image->Bounds();
  auto out = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()});
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* d = out->Row(y);
    for (int x = 0; x < b.Width(); ++x) {
      Color64 c = image->At(b.x0 + x, b.y0 + y);
      d[4 * x] = static_cast<std::uint8_t>(c.r >> 8);
      d[4 * x + 1] = static_cast<std::uint8_t>(c.g >> 8);
      d[4 * x + 2] = static_cast<std::uint8_t>(c.b >> 8);
      d[4 * x + 3] = static_cast<std::uint8_t>(c.a >> 8);
    }
  }
  return out;
}

bool frameCovers(const Image* image, const Rect& wanted, const Rect& dup_bounds) {
  if (image == nullptr) return false;
  Rect b = image->Bounds();
  if (b.Empty()) return false;
  Rect abs = dup_bounds.Empty() ? Rect{0, 0, b.Width(), b.Height()} : dup_bounds;
  bool inside = (abs.Empty() && wanted.Empty()) || abs.In(wanted);
  return inside && abs.Width() == b.Width() && abs.Height() == b.Height();
}

}  // namespace qel::screen
