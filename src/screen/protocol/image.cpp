#include "screen/protocol/image.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bgrx.h"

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

namespace {

// Pixel memory of large pictures kept for the next picture of the same size: a few buffers, so a
// picture per tick reuses the memory of the one before instead of mapping and zeroing new pages.
class pixelPool {
 public:
  static constexpr std::size_t kMinSize = 256 * 1024;
  static constexpr std::size_t kKeep = 3;

  static pixelPool& Get() {
    static auto* p = new pixelPool();  // never destroyed: buffers may come back at exit
    return *p;
  }

  std::shared_ptr<std::uint8_t[]> Take(std::size_t len) {
    std::unique_ptr<std::uint8_t[]> mem;
    {
      std::lock_guard lk(mu_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->len == len) {
          mem = std::move(it->mem);
          free_.erase(it);
          break;
        }
      }
    }
    if (!mem) mem = std::make_unique_for_overwrite<std::uint8_t[]>(len);
    return std::shared_ptr<std::uint8_t[]>(mem.release(), [len](std::uint8_t* p) {
      Get().Give(std::unique_ptr<std::uint8_t[]>(p), len);
    });
  }

 private:
  struct entry {
    std::unique_ptr<std::uint8_t[]> mem;
    std::size_t len;
  };
  void Give(std::unique_ptr<std::uint8_t[]> mem, std::size_t len) {
    std::lock_guard lk(mu_);
    if (free_.size() >= kKeep) free_.erase(free_.begin());  // the oldest goes
    free_.push_back({std::move(mem), len});
  }
  std::mutex mu_;
  std::vector<entry> free_;
};

}  // namespace

std::shared_ptr<RGBAImage> RGBAImage::ForOverwrite(Rect r) {
  Rect b = r.Empty() ? Rect{r.x0, r.y0, r.x0, r.y0} : r;
  int stride = 4 * b.Width();
  std::size_t len = static_cast<std::size_t>(stride) * static_cast<std::size_t>(b.Height());
  if (len == 0) return std::make_shared<RGBAImage>(r);
  std::shared_ptr<std::uint8_t[]> mem = len >= pixelPool::kMinSize
                                            ? pixelPool::Get().Take(len)
                                            : std::make_shared_for_overwrite<std::uint8_t[]>(len);
  std::uint8_t* pix = mem.get();
  return std::make_shared<RGBAImage>(b, stride, pix, len, std::move(mem));
}

RGBAImage::RGBAImage(Rect r, int stride, std::uint8_t* pix, std::size_t len,
                     std::shared_ptr<void> keep, PixelLayout layout)
    : rect_(r), stride_(stride), pix_(pix), len_(len), keep_(std::move(keep)), layout_(layout) {}

Color64 RGBAImage::At(int x, int y) const {
  if (x < rect_.x0 || x >= rect_.x1 || y < rect_.y0 || y >= rect_.y1) return {};
  const std::uint8_t* p = pix_ + PixOffset(x, y);
  auto w = [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 0x101); };
  if (layout_ == PixelLayout::kBGRX) return {w(p[2]), w(p[1]), w(p[0]), 0xffff};
  return {w(p[0]), w(p[1]), w(p[2]), w(p[3])};
}

void RowToRGBA(const std::uint8_t* src, PixelLayout layout, std::uint8_t* dst, int w) {
  if (w <= 0) return;
  if (layout == PixelLayout::kBGRX) {
    platform::BGRXToRGBA(src, dst, w);
  } else {
    std::memmove(dst, src, static_cast<std::size_t>(w) * 4);
  }
}

std::shared_ptr<const RGBAImage> InRGBA(std::shared_ptr<const RGBAImage> m) {
  if (!m || m->Layout() == PixelLayout::kRGBA) return m;
  Rect b = m->Bounds();
  auto out = RGBAImage::ForOverwrite(b);  // every pixel is written below
  for (int y = b.y0; y < b.y1; ++y) RowToRGBA(m->Row(y), m->Layout(), out->Row(y), b.Width());
  return out;
}

}  // namespace qel::screen
