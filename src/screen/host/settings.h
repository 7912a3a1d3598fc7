// What the viewer chose for its stream, each value with one owner: the settings the reader
// publishes and the capture and encode loops read, and the window shown alone (internal to the
// host package).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "screen/input/contract.h"
#include "screen/protocol/image.h"
#include "screen/tuning/pace.h"

namespace qel::screen {

// The stream's settings at one moment: the display shown, the stream width, quality and frame
// rate the viewer asked for, the codec and the relay pace that may brake them.
struct viewSettings {
  int displayIndex = 0;
  Rect bounds;
  int scaleW = 0, quality = 0, fps = 0;
  std::string codec = "jpeg";
  paintPace pace;

  // The frame rate and quality in force (the pace's while it brakes).
  int FPS() const { return pace.fps > 0 ? pace.fps : fps; }
  int Quality() const { return pace.quality > 0 ? pace.quality : quality; }
};

// The one settings value of a stream, with the size of the frame last handed to the viewer (read
// with the display bounds by the input thread). The reader changes it; the loops read copies.
class streamSettings {
 public:
  // A copy after the pace's expiry at now; lifted: the pace was lifted by this read.
  viewSettings Read(std::chrono::steady_clock::time_point now, bool* lifted);
  // A copy as it stands.
  viewSettings Peek() const;
  // Changes the value under the lock; returns what fn returns.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(v_);
  }
  std::string Codec() const;
  void SetCodec(std::string codec);
  // One frame written to the viewer (the paint pace compares rates).
  void FrameSent();
  // The frame size last handed on.
  void SetFrameSize(int w, int h);
  InputGeometry Geometry() const;

 private:
  mutable std::mutex mu_;
  viewSettings v_;
  int frameW_ = 0, frameH_ = 0;
};

// The window shown alone and what goes with it: the viewer's choice (0: the whole display), a
// pause of the picture, a requested window list, a pending picture announcement and the window
// picture's handle and rectangle on the screen.
class windowChoice {
 public:
  std::atomic<std::uint64_t> target{0};
  std::atomic<bool> hold{false}, wantList{false}, markPicture{false};

  // The window picture's handle and rectangle.
  std::pair<std::uint64_t, Rect> Picture() const;
  // Stores them (with keep, a rectangle within 4 pixels of the stored one keeps the stored one);
  // returns the stored rectangle and whether either changed.
  std::pair<Rect, bool> StorePicture(std::uint64_t hwnd, Rect rect, bool keep);

 private:
  mutable std::mutex mu_;
  std::uint64_t hwnd_ = 0;
  Rect rect_;
};

}  // namespace qel::screen
