// The job that carries one captured picture from the capture thread to the encode loop.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/sync.h"
#include "screen/capture/capturer.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// hostEncodeJob: a lent picture goes back to its backend when the last job or frame holding it
// is dropped (its keep-alive, CaptureMeta::Lent).
struct hostEncodeJob {
  ImagePtr img;
  CaptureMeta meta;
  std::uint64_t window = 0;  // window shown alone; 0 = the whole screen
  Duration captureElapsed{};
  Duration resizeElapsed{};
};

// The encode loop's queue of one job (sendLatestEncodeJob, frame.h).
using encodeQueue = Chan<std::shared_ptr<hostEncodeJob>>;

}  // namespace qel::screen
