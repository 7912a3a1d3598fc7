// JPEG and JPEG-rectangle payloads of the encode loop.
#include <turbojpeg.h>

#include "base/io.h"
#include "jpeg444/jpeg444.h"
#include "screen/host/jpeg.h"
#include "screen/tuning/constants.h"
#include "screen/tuning/tiles.h"

namespace qel::screen {

jpegEncoder::jpegEncoder() : tj_(tjInitCompress()) {}

jpegEncoder::~jpegEncoder() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

Result<Bytes> jpegEncoder::Encode(const RGBAImage& m, const Rect& r, int quality,
                                  bool full_colour) {
  Rect part = r.Intersect(m.Bounds());
  if (part.Empty()) return std::unexpected(Error("jpeg: empty picture"));
  buf_.clear();
  if (full_colour) {
    BytesWriter w;
    jpeg444::RGBAImage src{m.Pix() + m.PixOffset(part.x0, part.y0),
                           m.Stride(),
                           {0, 0, part.Width(), part.Height()},
                           m.Layout() == PixelLayout::kBGRX};
    jpeg444::Options o{quality};
    if (auto err = jpeg444::Encode(w, src, &o)) return std::unexpected(err);
    buf_.swap(w.data());
    return buf_;
  }
  if (!tj_) return std::unexpected(Error("jpeg: encoder unavailable"));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(static_cast<tjhandle>(tj_), m.Pix() + m.PixOffset(part.x0, part.y0),
                       part.Width(), m.Stride(), part.Height(),
                       m.Layout() == PixelLayout::kBGRX ? TJPF_BGRX : TJPF_RGBA, &out, &size,
                       TJSAMP_420, quality, TJFLAG_FASTDCT);
  if (rc != 0) {
    std::string msg = tjGetErrorStr2(static_cast<tjhandle>(tj_));
    if (out) tjFree(out);
    return std::unexpected(Error("jpeg: " + msg));
  }
  buf_.assign(out, out + size);
  tjFree(out);
  return buf_;
}

std::optional<Bytes> encodeRects(jpegEncoder& enc, const RGBAImage& m, const tileDiff& map,
                                 int quality, bool full_colour) {
  if (map.count == 0 || map.share() > 0.6) return std::nullopt;
  auto rects = map.rects();
  if (rects.size() > static_cast<std::size_t>(rectsMaxCount)) return std::nullopt;
  std::vector<encodedRect> pieces;
  pieces.reserve(rects.size());
  for (const auto& r : rects) {
    auto j = enc.Encode(m, r, quality, full_colour);
    if (!j) return std::nullopt;
    pieces.push_back({r, std::move(*j)});
  }
  auto b = m.Bounds();
  return EncodeFrameRects(b.Width(), b.Height(), pieces);
}

}  // namespace qel::screen
