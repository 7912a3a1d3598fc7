// A scriptable desktop duplication for tests: outputs with their rectangles, failures of device
// creation and of each output's duplication, and a queue of frame results (a colour to paint, or
// an error such as access lost or device removed) that X11 never produces on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/duplication.h"

namespace qel::platform {

class FakeDuplication final : public DesktopDuplication {
 public:
  // One result of CopyFrame (or AcquireFrame): err, or a frame that paints one colour (R, G, B,
  // A) over the output's picture, all of it or the changed rectangles dirty.
  struct Frame {
    Error err;
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    std::vector<Rect> dirty;  // empty: the whole output
  };

  struct State {
    std::mutex mu;
    std::vector<Rect> outputs;                   // by output index
    Error create_error;                          // every CreateDevice fails with it
    std::map<unsigned, Error> duplicate_errors;  // DuplicateOutput of that index fails
    std::map<unsigned, Error> bounds_errors;     // DesktopBounds of that index fails
    std::deque<Frame> frames;                    // taken in order; empty: ErrNoNewFrame
    // Observations.
    int devices_created = 0, devices_alive = 0;
    int duplications_created = 0, duplications_alive = 0;
    std::vector<unsigned> duplicated;              // output index of each DuplicateOutput
    std::vector<std::chrono::milliseconds> waits;  // wait of each CopyFrame
    bool pointer_drawing = false;
    // LendFrame lends frames (B, G, R and a fourth byte 0x5A); else it answers
    // ErrLendUnavailable at once.
    bool lend = false;
    int lent = 0;  // frames lent
    // AcquireFrame takes frames and CopyRects copies parts of the output's picture; else they
    // answer ErrRectsUnavailable at once.
    bool rects = false;
    std::vector<Rect> copied;  // the rectangles of every CopyRects, in order
    // Called by CopyRects (mu held) with its target before it copies into it.
    std::function<void(const PixelTarget&)> before_copy;
    // Called (mu held) when a frame is taken, before the caller sees it.
    std::function<void()> on_take;
  };

  FakeDuplication() : state_(std::make_shared<State>()) {}

  State& state() { return *state_; }
  // A frame of one colour, or an error result.
  void PushFrame(std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // A frame that paints one colour over the rectangles dirty only.
  void PushChange(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::vector<Rect> dirty);
  void PushError(Error err);

  Result<std::unique_ptr<DuplicationDevice>> CreateDevice() override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel::platform
