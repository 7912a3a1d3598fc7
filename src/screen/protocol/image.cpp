#include "screen/protocol/image.h"

#include <memory>

namespace qel::screen {

RGBAImage::RGBAImage(Rect r) : rect_(r.Empty() ? Rect{r.x0, r.y0, r.x0, r.y0} : r) {
  stride_ = 4 * rect_.Width();
  len_ = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(rect_.Height());
  if (len_ > 0) {
    auto owned = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[len_]());
    pix_ = owned.get();
    keep_ = std::move(owned);
  }
}

RGBAImage::RGBAImage(Rect r, int stride, std::uint8_t* pix, std::size_t len,
                     std::shared_ptr<void> keep)
    : rect_(r), stride_(stride), pix_(pix), len_(len), keep_(std::move(keep)) {}

Color64 RGBAImage::At(int x, int y) const {
  if (x < rect_.x0 || x >= rect_.x1 || y < rect_.y0 || y >= rect_.y1) return {};
  const std::uint8_t* p = pix_ + PixOffset(x, y);
  auto w = [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 0x101); };
  return {w(p[0]), w(p[1]), w(p[2]), w(p[3])};
}

}  // namespace qel::screen
