#include "screen/capture/cursor.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "screen/capture/png.h"
#include "screen/protocol/types.h"

namespace qel::screen {

namespace {

constexpr int kMaxCursorSide = 128;
constexpr std::uint8_t kOutline = 17;

}  // namespace

void CursorSampler::loadOEMCursors() {
  std::call_once(oemCursorOnce, [this] {
    const std::pair<std::uint32_t, std::uint8_t> table[] = {
        {platform::kOemIdcIbeam, CursorIBeam},
        {platform::kOemIdcWait, CursorWait},
        {platform::kOemIdcCross, CursorCross},
        {platform::kOemIdcSizeNWSE, CursorSizeNWSE},
        {platform::kOemIdcSizeNESW, CursorSizeNESW},
        {platform::kOemIdcSizeWE, CursorSizeWE},
        {platform::kOemIdcSizeNS, CursorSizeNS},
        {platform::kOemIdcSizeAll, CursorSizeAll},
        {platform::kOemIdcNo, CursorNo},
        {platform::kOemIdcHand, CursorHand},
        {platform::kOemIdcAppStarting, CursorAppStarting},
        {platform::kOemIdcHelp, CursorHelp},
        {platform::kOemIdcUpArrow, CursorUpArrow},
        {platform::kOemIdcArrow, CursorArrow},
    };
    for (auto [id, kind] : table) {
      if (platform::CursorHandle h = cursors_.LoadSystem(id)) oemCursorH.emplace_back(h, kind);
    }
  });
}

CursorSample CursorSampler::sampleHostCursor() {
  CursorSample s = sampleShape();
  addPicture(s);
  return s;
}

CursorSample CursorSampler::sampleShape() {
  CursorSample s;
  auto info = cursors_.Current();
  if (!info) {
    s.msg.Kind = CursorArrow;
    s.msg.CSS = std::string(CursorKindName(CursorArrow));
    return s;
  }
  if (!info->showing || info->handle == 0) {
    s.msg.Kind = CursorNone;
    s.msg.CSS = std::string(CursorKindName(CursorNone));
    s.hidden = true;
    return s;
  }
  loadOEMCursors();
  std::uint8_t kind = CursorCustom;
  for (const auto& [h, k] : oemCursorH) {
    if (h == info->handle) {
      kind = k;
      break;
    }
  }
  s.msg.Kind = kind;
  s.msg.CSS = std::string(CursorKindName(kind));
  s.handle = info->handle;
  return s;
}

void CursorSampler::addPicture(CursorSample& s) {
  if (s.msg.Kind != CursorCustom || s.handle == 0) return;
  if (auto pic = cursorPNG(s.handle)) {
    s.msg.PNG = std::move(pic->png);
    s.msg.HotX = pic->hot_x;
    s.msg.HotY = pic->hot_y;
  }
}

void CursorSampler::writeCursorIfChanged(const MsgWriteFunc& write, lastHostCursor* last) {
  // The picture of a custom cursor is made only when the cursor changed, not on every tick.
  CursorSample s = sampleShape();
  if (last) {
    if (s.handle == last->handle && s.hidden == last->hidden) return;
    last->handle = s.handle;
    last->hidden = s.hidden;
  }
  addPicture(s);
  Bytes payload = EncodeCursorMessage(s.msg);
  (void)write(MsgCursor, payload);
}

CursorMetrics CursorSampler::cursorMetrics(platform::CursorHandle cursor) {
  CursorMetrics m;
  auto info = cursors_.GetIconInfo(cursor);
  if (!info) return m;
  if (info->color || info->mask) {
    const platform::BitmapSize& b = info->color ? *info->color : *info->mask;
    m.width = b.width < 1 ? 32 : b.width;
    int h = b.height < 1 ? 32 : b.height;
    if (!info->color) h /= 2;  // a monochrome mask holds the AND mask above the XOR mask
    m.height = h < 1 ? 32 : h;
  }
  m.hot_x = info->hot_x;
  m.hot_y = info->hot_y;
  m.width = std::min(m.width, kMaxCursorSide);
  m.height = std::min(m.height, kMaxCursorSide);
  return m;
}

std::optional<Bytes> CursorSampler::drawCursorBG(platform::CursorHandle cursor, int width,
                                                 int height, std::uint8_t background) {
  auto px = cursors_.Draw(cursor, width, height, background);
  if (!px || px->size() != std::size_t(width) * height * 4) return std::nullopt;
  return px;
}

std::optional<CursorPicture> CursorSampler::cursorPNG(platform::CursorHandle cursor) {
  platform::CursorHandle copy = cursors_.Copy(cursor);
  platform::CursorHandle use = copy ? copy : cursor;
  struct Destroy {
    platform::Cursors& c;
    platform::CursorHandle h;
    ~Destroy() {
      if (h) c.Destroy(h);
    }
  } destroy{cursors_, copy};

  CursorMetrics m = cursorMetrics(use);
  if (m.width <= 0 || m.height <= 0) return std::nullopt;
  auto white = drawCursorBG(use, m.width, m.height, 255);
  auto black = drawCursorBG(use, m.width, m.height, 0);
  if (!white || !black) return std::nullopt;

  // A pixel that reads the same on white and on black is opaque; any other (transparent,
  // inverting or partly transparent) is left out.
  RGBAImage img(Rect{0, 0, m.width, m.height});
  for (int y = 0; y < m.height; ++y) {
    std::uint8_t* d = img.Row(y);
    for (int x = 0; x < m.width; ++x, d += 4) {
      const std::uint8_t* a = &(*white)[(std::size_t(y) * m.width + x) * 4];
      const std::uint8_t* b = &(*black)[(std::size_t(y) * m.width + x) * 4];
      if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) {
        d[0] = a[2];
        d[1] = a[1];
        d[2] = a[0];
        d[3] = 255;
      }
    }
  }
  auto [outlined, sx, sy] = outlineCursor(&img);
  auto png = EncodePNG(*outlined);
  if (!png || png->empty()) return std::nullopt;
  CursorPicture pic;
  pic.png = Base64Encode(ByteView(*png), Base64::kStd);
  int ow = outlined->Bounds().Width(), oh = outlined->Bounds().Height();
  pic.hot_x = std::clamp<std::int64_t>(std::int64_t(m.hot_x) + sx, 0, ow - 1);
  pic.hot_y = std::clamp<std::int64_t>(std::int64_t(m.hot_y) + sy, 0, oh - 1);
  return pic;
}

bool touchesBody(const RGBAImage& snapshot, const RGBAImage& image, int x, int y) {
  int w = image.Bounds().Width(), h = image.Bounds().Height();
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      int nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
      if (snapshot.Row(ny)[nx * 4 + 3] >= 128) return true;
    }
  }
  return false;
}

std::tuple<RGBAImagePtr, int, int> outlineCursor(const RGBAImage* image) {
  if (!image) return {std::make_shared<RGBAImage>(Rect{0, 0, 1, 1}), 0, 0};
  int w = image->Bounds().Width(), h = image->Bounds().Height();
  if (w <= 0 || h <= 0) {
    auto same = std::make_shared<RGBAImage>(image->Bounds());
    return {same, 0, 0};
  }
  auto out = std::make_shared<RGBAImage>(Rect{0, 0, w + 2, h + 2});
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = image->Row(image->Bounds().y0 + y);
    std::uint8_t* d = out->Row(y + 1) + 4;
    for (int x = 0; x < w; ++x) {
      if (s[x * 4 + 3] >= 128) std::memcpy(d + x * 4, s + x * 4, 4);
    }
  }
  RGBAImage snapshot(Rect{0, 0, w + 2, h + 2});
  std::memcpy(snapshot.Pix(), out->Pix(), out->PixLen());
  for (int y = 0; y < h + 2; ++y) {
    std::uint8_t* d = out->Row(y);
    for (int x = 0; x < w + 2; ++x) {
      if (snapshot.Row(y)[x * 4 + 3] >= 128 || !touchesBody(snapshot, *out, x, y)) continue;
      d[x * 4 + 0] = d[x * 4 + 1] = d[x * 4 + 2] = kOutline;
      d[x * 4 + 3] = 255;
    }
  }
  return {out, 1, 1};
}

CursorSampler& DefaultCursorSampler() {
  static CursorSampler s;
  return s;
}

}  // namespace qel::screen
