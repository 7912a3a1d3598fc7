#include "screen/capture/capturer.h"

#include <algorithm>

#include "screen/capture/gdicapture.h"

namespace qel::screen {

const Error& errFrameStale = *new Error("frame bus has no fresh picture");
const Error& errMirrorLost = *new Error("desktop mirror lost the output");
const Error& errWGCPending = *new Error("wgc pending");

std::optional<CallerMarks::Mark> CallerMarks::Get() const {
  auto me = std::this_thread::get_id();
  for (const Entry& e : entries_)
    if (e.id == me) return e.mark;
  return std::nullopt;
}

void CallerMarks::Set(std::optional<Mark> mark) {
  auto me = std::this_thread::get_id();
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == me; });
  if (!mark) {
    if (it != entries_.end()) entries_.erase(it);
    return;
  }
  if (it == entries_.end()) {
    if (entries_.size() >= kCallers) {
      // The caller that captured longest ago makes room.
      it = std::min_element(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.used < b.used; });
    } else {
      it = entries_.insert(entries_.end(), Entry{});
    }
    it->id = me;
  }
  it->mark = *mark;
  it->used = ++uses_;
}

CaptureChain::CaptureChain(std::vector<std::shared_ptr<Capturer>> backends)
    : backends_(std::move(backends)) {}

std::shared_ptr<Capturer> CaptureChain::Active() {
  std::lock_guard lk(mu_);
  return active_;
}

std::vector<std::string> CaptureChain::Capabilities() {
  std::vector<std::string> out;
  for (const auto& b : backends_) {
    auto caps = b->Capabilities();
    out.insert(out.end(), caps.begin(), caps.end());
  }
  return out;
}

bool CaptureChain::passedOver(const Capturer* member) {
  std::lock_guard lk(mu_);
  return std::find(dead_.begin(), dead_.end(), member) != dead_.end();
}

void CaptureChain::failed(const std::shared_ptr<Capturer>& member, const CaptureResult& r) {
  std::lock_guard lk(mu_);
  if (active_ == member) active_.reset();  // another stream may have moved on already
  if (r.Kind() == CaptureKind::kPermanentFailure &&
      std::find(dead_.begin(), dead_.end(), member.get()) == dead_.end())
    dead_.push_back(member.get());
}

CaptureResult CaptureChain::Capture(const Context& ctx, const Rect& bounds) {
  Error last;
  // The member calls run without the lock: each member locks its own state, and the streams of
  // one tunnel capture through one chain at the same time.
  if (auto active = Active()) {
    CaptureResult r = active->Capture(ctx, bounds);
    if (!r.err) return r;
    last = Wrap(r.err, active->Name());
    failed(active, r);
  }
  if (backends_.empty()) return {nullptr, {}, last ? last : Error("no capture backends")};
  bool allPermanent = true;
  for (const auto& b : backends_) {
    if (passedOver(b.get())) continue;
    CaptureResult r = b->Capture(ctx, bounds);
    if (!r.err) {
      std::lock_guard lk(mu_);
      active_ = b;
      return r;
    }
    last = Wrap(r.err, b->Name());
    failed(b, r);
    allPermanent = allPermanent && r.Kind() == CaptureKind::kPermanentFailure;
  }
  CaptureResult out{nullptr, {}, last ? last : Error("every capture backend failed until reset")};
  out.permanent = allPermanent;
  return out;
}

std::string CaptureChain::Name() {
  auto active = Active();
  return active ? active->Name() : "capture_chain";
}

void CaptureChain::Reset() {
  {
    std::lock_guard lk(mu_);
    active_.reset();
    dead_.clear();
  }
  for (const auto& b : backends_) b->Reset();
}

std::vector<std::string> ScreenshotCapturer::Capabilities() {
  return {"dxgi_screenshot", "jpeg", "full_frame", "multi_monitor"};
}

CaptureResult ScreenshotCapturer::Capture(const Context&, const Rect& bounds) {
  CaptureResult r;
  r.meta.Backend = "dxgi_screenshot";
  r.meta.Mode = "dxgi_screenshot";
  if (bounds.Width() <= 0 || bounds.Height() <= 0) {
    r.err = Error("empty capture bounds");
    return r;
  }
  auto img = std::make_shared<RGBAImage>(Rect{0, 0, bounds.Width(), bounds.Height()});
  platform::PixelTarget t{img->Pix(), img->Stride(), bounds.Width(), bounds.Height()};
  if (Error e =
          gdi_.CopyFromDC(gdi_.DesktopWindow(), bounds.x0, bounds.y0, platform::kSrcCopy, t)) {
    r.meta.Mode = "dxgi_unavailable";
    r.err = e;
    return r;
  }
  if (screenshotFrameUnusable(img.get())) {
    r.meta.Mode = "dxgi_unavailable";
    r.err = Error("DXGI produced an empty or black frame");
    return r;
  }
  r.image = std::move(img);
  return r;
}

bool screenshotFrameUnusable(const RGBAImage* image) {
  if (!image || image->Bounds().Width() <= 0 || image->Bounds().Height() <= 0) return true;
  int w = image->Bounds().Width(), h = image->Bounds().Height();
  int sy = std::max(h / 8, 1), sx = std::max(w / 8, 1);
  long samples = 0, black = 0;
  for (int y = 0; y < h; y += sy) {
    const std::uint8_t* row = image->Pix() + static_cast<std::ptrdiff_t>(y) * image->Stride();
    for (int x = 0; x < w; x += sx) {
      const std::uint8_t* p = row + x * 4;
      ++samples;
      if (p[0] < 6 && p[1] < 6 && p[2] < 6) ++black;
    }
  }
  return black * 100 / samples >= 98;
}

ComposeCapturer::ComposeCapturer(bool lendBGRX) : gdi_(DefaultGdiCapture()), lendBGRX_(lendBGRX) {}

std::vector<std::string> ComposeCapturer::Capabilities() {
  return {"windows_compose", "jpeg", "full_frame", "multi_monitor", "rdp_safe_fallback"};
}

CaptureResult ComposeCapturer::Capture(const Context&, const Rect& bounds) {
  CaptureResult r;
  auto img = gdi_.CaptureFrame(bounds.x0, bounds.y0, bounds.Width(), bounds.Height(), lendBGRX_);
  r.meta.Backend = "windows_compose";
  r.meta.Mode = gdi_.LastCaptureMode();
  if (r.meta.Mode.empty()) r.meta.Mode = "windows_compose";
  if (img) {
    r.image = std::move(*img);
  } else {
    r.err = img.error();
  }
  return r;
}

void ComposeCapturer::Reset() {
  gdi_.ResetCaptureContext();
}

}  // namespace qel::screen
