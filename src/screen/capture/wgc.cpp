#include "screen/capture/wgc.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"

namespace qel::screen {

bool wgcHardUnsupported(const Error& err) {
  if (!err) return false;
  std::string m = ToLowerASCII(err.Message());
  return m.find("issupported=false") != std::string::npos || m.find("factory") != std::string::npos;
}

bool wgcAlreadyInitialized(const Error& err) {
  if (!err) return false;
  std::string m = ToLowerASCII(err.Message());
  return m.find("0x80010115") != std::string::npos || m.find("0x80010106") != std::string::npos ||
         m.find("already") != std::string::npos;
}

Result<RGBAImagePtr> wgcTextureToRGBA(const platform::CaptureTexture& t, int width, int height) {
  if (t.width < 2 || t.height < 2 || t.width > 16000 || t.height > 16000)
    return Unexpected(Errorf("WGC texture size {}x{}", t.width, t.height));
  int w = (width <= 0 || width >= t.width) ? t.width : width;
  int h = (height <= 0 || height >= t.height) ? t.height : height;
  if (t.pitch < w * 4 || t.bgra.size() < std::size_t(t.pitch) * (h - 1) + std::size_t(w) * 4)
    return Unexpected(Error("WGC staging Map: 0x80004005"));
  auto img = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
  for (int y = 0; y < h; ++y) {
    std::uint8_t* out = img->Row(y);
    std::memcpy(out, t.bgra.data() + std::size_t(t.pitch) * y, std::size_t(w) * 4);
    for (int x = 0; x < w; ++x) std::swap(out[x * 4], out[x * 4 + 2]);
  }
  return img;
}

bool wgcFrameBlank(const RGBAImage* img) {
  if (!img) return true;
  Rect b = img->Bounds();
  int w = b.Width(), h = b.Height();
  if (w <= 1 || h <= 1) return true;
  int sx = w > 15 ? w / 16 : 1, sy = h > 15 ? h / 16 : 1;
  bool sampled = false;
  for (int y = 0; y < h; y += sy) {
    for (int x = 0; x < w; x += sx) {
      std::ptrdiff_t off = img->PixOffset(b.x0 + x, b.y0 + y);
      if (off < 0 || std::size_t(off) + 3 > img->PixLen()) continue;
      const std::uint8_t* p = img->Pix() + off;
      sampled = true;
      if (p[0] > 8 || p[1] > 8 || p[2] > 8) return false;
    }
  }
  return sampled;
}

CropRect windowCropRect(const Rect& screen, const Rect& window) {
  Rect o = screen.Intersect(window);
  if (o.Width() > 15 && o.Height() > 15)
    return {o.x0 - screen.x0, o.y0 - screen.y0, o.Width(), o.Height(), true};
  return {};
}

std::tuple<int, int, bool> mapFrameToWindow(int x, int y, int frameW, int frameH,
                                            const Rect& window) {
  if (frameW <= 0 || frameH <= 0 || window.Width() <= 0 || window.Height() <= 0)
    return {0, 0, false};
  x = std::clamp(x, 0, frameW - 1);
  y = std::clamp(y, 0, frameH - 1);
  int sx = window.x0 + static_cast<int>(std::int64_t(x) * window.Width() / frameW);
  int sy = window.y0 + static_cast<int>(std::int64_t(y) * window.Height() / frameH);
  sx = std::clamp(sx, window.x0, window.x1 - 1);
  sy = std::clamp(sy, window.y0, window.y1 - 1);
  return {sx, sy, true};
}

Rect holdWindowRect(const Rect& prev, const Rect& next) {
  if (!prev.Empty() && !next.Empty() && std::abs(next.x0 - prev.x0) <= 4 &&
      std::abs(next.y0 - prev.y0) <= 4 && std::abs(next.Width() - prev.Width()) <= 4 &&
      std::abs(next.Height() - prev.Height()) <= 4)
    return prev;
  return next;
}

WindowCapture::~WindowCapture() {
  std::lock_guard lk(mu_);
  closeSessionLocked();
}

std::uint64_t WindowCapture::beginWindowWGC() {
  std::lock_guard lk(mu_);
  return ++gen_;
}

void WindowCapture::endWindowWGC(std::uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation == gen_) closeSessionLocked();
}

void WindowCapture::releaseWindowWGC() {
  std::lock_guard lk(mu_);
  closeSessionLocked();
}

void WindowCapture::closeSessionLocked() {
  if (session_) session_->Close();
  session_.reset();
  item_.reset();
  hwnd_ = 0;
  blank_ = 0;
}

void WindowCapture::coolLocked(platform::WindowHandle window, Duration d) {
  coolHWND_ = window;
  coolTill_ = clock_.Now() + d;
}

Result<RGBAImagePtr> WindowCapture::tryGetNextFrameRGBALocked() {
  auto f = session_->TryGetNextFrame();
  if (!f) return Unexpected(f.error());
  if (!*f) return Unexpected(Error("WGC no frame yet"));
  return wgcTextureToRGBA(**f, itemW_, itemH_);
}

Result<RGBAImagePtr> WindowCapture::captureWindowWGC(platform::WindowHandle window) {
  if (!window || !rt_.IsWindow(window)) return Unexpected(Error("wgc window closed"));
  std::lock_guard lk(mu_);
  if (unsupported_) return Unexpected(stickyErr_ ? stickyErr_ : Error("wgc unsupported"));
  auto size = rt_.WindowCaptureSize(window);
  if (!size) return Unexpected(size.error());
  auto [cw, ch] = *size;
  if (session_ && hwnd_ == window && (std::abs(cw - openedW_) > 32 || std::abs(ch - openedH_) > 32))
    closeSessionLocked();
  if (session_ && hwnd_ == window) {
    auto pic = tryGetNextFrameRGBALocked();
    if (!pic) {
      if (pic.error()) return Unexpected(pic.error());
      return Unexpected(errWGCPending);
    }
    if (!wgcFrameBlank(pic->get())) {
      blank_ = 0;
      return *pic;
    }
    if (++blank_ < 8) return Unexpected(errWGCPending);
    closeSessionLocked();
    coolLocked(window, 5s);
    return Unexpected(Error("wgc blank frame"));
  }
  if (coolHWND_ == window && clock_.Now() < coolTill_) return Unexpected(Error("wgc cooldown"));
  if (Error e = openLocked(window, cw, ch)) {
    if (wgcHardUnsupported(e)) {
      unsupported_ = true;
      stickyErr_ = e;
    } else {
      coolLocked(window, 3s);
    }
    return Unexpected(e);
  }
  return Unexpected(errWGCPending);
}

Error WindowCapture::openLocked(platform::WindowHandle window, int width, int height) {
  closeSessionLocked();
  if (!initialized_) {
    Error e = rt_.RoInitialize();
    if (e && !wgcAlreadyInitialized(e)) return Wrap(e, "WGC RoInitialize");
    initialized_ = true;
  }
  auto sup = rt_.IsSupported();
  if (sup && !*sup) return Error("WGC GraphicsCaptureSession.IsSupported=false");
  if (!device_ || !wrapped_) {
    auto dev = rt_.NewDeviceBGRA();
    if (!dev) return dev.error();
    auto wrapped = rt_.WrapDirect3DDevice(**dev);
    if (!wrapped) return wrapped.error();  // the new device is released here
    device_ = std::move(*dev);
    wrapped_ = std::move(*wrapped);
  }
  auto item = rt_.CreateItemForWindow(window);
  if (!item) return item.error();
  int iw = (*item)->Width(), ih = (*item)->Height();
  if (iw <= 1 || ih <= 1) return Errorf("WGC window item Size: 0x{:x} ({}x{})", 0, iw, ih);
  auto session = rt_.StartSession(*wrapped_, **item, iw, ih);
  if (!session) return session.error();
  (void)(*session)->DisableBorder();  // a failure only leaves the border on
  hwnd_ = window;
  itemW_ = iw;
  itemH_ = ih;
  openedW_ = width;
  openedH_ = height;
  item_ = std::move(*item);
  session_ = std::move(*session);
  blank_ = 0;
  return {};
}

WindowCapture& DefaultWindowCapture() {
  static auto* w = new WindowCapture(platform::SystemGraphicsCapture());
  return *w;
}
std::uint64_t beginWindowWGC() {
  return DefaultWindowCapture().beginWindowWGC();
}
void endWindowWGC(std::uint64_t generation) {
  DefaultWindowCapture().endWindowWGC(generation);
}
void releaseWindowWGC() {
  DefaultWindowCapture().releaseWindowWGC();
}
Result<RGBAImagePtr> captureWindowWGC(platform::WindowHandle window) {
  return DefaultWindowCapture().captureWindowWGC(window);
}

}  // namespace qel::screen
