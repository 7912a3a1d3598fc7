// The job that carries one captured picture from the capture thread to the encode loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/sync.h"
#include "screen/capture/capturer.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// hostEncodeJob: whoever holds a job calls release exactly once (releaseJob, frame.h).
struct hostEncodeJob {
  ImagePtr img;
  CaptureMeta meta;
  std::uint64_t window = 0;  // window shown alone; 0 = the whole screen
  Duration captureElapsed{};
  Duration resizeElapsed{};
  std::function<void()> release;  // gives a lent capture buffer back; may be empty
};

// The encode loop's queue of one job (sendLatestEncodeJob, frame.h).
using encodeQueue = Chan<std::shared_ptr<hostEncodeJob>>;

}  // namespace qel::screen
