#include "screen/host/viewer_testutil.h"

#include <turbojpeg.h>

#include "base/clock.h"
#include "screen/protocol/wire.h"

namespace qel::screen {

std::optional<Msg> testViewer::Next(Duration timeout) {
  (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  auto m = ReadMsg(*conn_);
  if (!m) {
    err_ = m.error();
    return std::nullopt;
  }
  return std::move(*m);
}

std::optional<Msg> testViewer::WaitFor(std::uint8_t type, Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return std::nullopt;
    auto m = Next(left);
    if (!m) return std::nullopt;
    if (m->type == type) return m;
    seen_.push_back(std::move(*m));
  }
}

Error testViewer::Send(std::uint8_t type, ByteView payload) {
  return WriteMsg(*conn_, type, payload);
}

RGBAImagePtr decodeJPEG(ByteView jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs) != 0) {
    tjDestroy(h);
    return nullptr;
  }
  auto img = std::make_shared<RGBAImage>(Rect{0, 0, w, hh});
  int rc =
      tjDecompress2(h, jpeg.data(), jpeg.size(), img->Pix(), w, img->Stride(), hh, TJPF_RGBA, 0);
  tjDestroy(h);
  return rc == 0 ? img : nullptr;
}

rectsFrame decodeFrameRects(ByteView p) {
  rectsFrame f;
  if (p.size() < 6) return f;
  f.w = GetU16(p, 0);
  f.h = GetU16(p, 2);
  int n = GetU16(p, 4);
  std::size_t off = 6;
  for (int i = 0; i < n && off + 12 <= p.size(); ++i) {
    int x = GetU16(p, off), y = GetU16(p, off + 2), w = GetU16(p, off + 4), h = GetU16(p, off + 6);
    std::size_t len = GetU32(p, off + 8);
    off += 12;
    if (off + len > p.size()) break;
    auto jpeg = p.subspan(off, len);
    f.pieces.push_back(
        {Rect{x, y, x + w, y + h}, decodeJPEG(jpeg), Bytes(jpeg.begin(), jpeg.end())});
    off += len;
  }
  return f;
}

jpegTraits traitsOfJPEG(ByteView j) {
  jpegTraits t;
  std::size_t i = 2;  // after the start-of-image marker
  while (i + 4 <= j.size() && j[i] == 0xFF) {
    std::uint8_t marker = j[i + 1];
    std::size_t len = std::size_t(j[i + 2]) << 8 | j[i + 3];
    if (len < 2 || i + 2 + len > j.size()) break;
    ByteView body = j.subspan(i + 4, len - 2);
    if (marker == 0xDB) t.tables.insert(t.tables.end(), body.begin(), body.end());
    if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && body.size() >= 6) {
      std::size_t n = body[5];
      for (std::size_t c = 0; c < n && 6 + 3 * c + 1 < body.size(); ++c)
        t.sampling.push_back(body[6 + 3 * c + 1]);
    }
    if (marker == 0xDA) break;  // the scan follows
    i += 2 + len;
  }
  return t;
}

}  // namespace qel::screen
