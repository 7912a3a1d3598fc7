#include "screen/host/viewer_testutil.h"

#include <turbojpeg.h>

#include "base/clock.h"
#include "screen/protocol/wire.h"

namespace qel::screen {

std::optional<Msg> testViewer::Next(Duration timeout) {
  conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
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
    f.pieces.push_back({Rect{x, y, x + w, y + h}, decodeJPEG(p.subspan(off, len))});
    off += len;
  }
  return f;
}

}  // namespace qel::screen
