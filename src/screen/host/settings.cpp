#include "screen/host/settings.h"

#include "screen/capture/wgc.h"

namespace qel::screen {

viewSettings streamSettings::Read(std::chrono::steady_clock::time_point now, bool* lifted) {
  std::lock_guard lk(mu_);
  bool l = v_.pace.expire(now);
  if (lifted) *lifted = l;
  return v_;
}

viewSettings streamSettings::Peek() const {
  std::lock_guard lk(mu_);
  return v_;
}

std::string streamSettings::Codec() const {
  std::lock_guard lk(mu_);
  return v_.codec;
}

void streamSettings::SetCodec(std::string codec) {
  std::lock_guard lk(mu_);
  v_.codec = std::move(codec);
}

void streamSettings::FrameSent() {
  std::lock_guard lk(mu_);
  v_.pace.frameSent();
}

void streamSettings::SetFrameSize(int w, int h) {
  std::lock_guard lk(mu_);
  frameW_ = w;
  frameH_ = h;
}

InputGeometry streamSettings::Geometry() const {
  std::lock_guard lk(mu_);
  return InputGeometry{v_.bounds, v_.scaleW, frameW_, frameH_};
}

std::pair<std::uint64_t, Rect> windowChoice::Picture() const {
  std::lock_guard lk(mu_);
  return {hwnd_, rect_};
}

std::pair<Rect, bool> windowChoice::StorePicture(std::uint64_t hwnd, Rect rect, bool keep) {
  std::lock_guard lk(mu_);
  if (keep && hwnd == hwnd_) rect = holdWindowRect(rect_, rect);
  bool changed = hwnd != hwnd_ || rect != rect_;
  hwnd_ = hwnd;
  rect_ = rect;
  return {rect, changed};
}

}  // namespace qel::screen
