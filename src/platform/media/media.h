// The Linux media framework: the software H.264 encoder on libx264 (preset ultrafast, tuned for
// zero latency, one thread per stream) and the H.264 decoder on libavcodec. Linux has no
// hardware encoder transform; enumeration finds none and callers use the software class.
#pragma once

#include <memory>

#include "platform/h264.h"

namespace qel::platform {

// The process's media framework.
MediaFramework& SystemMediaFramework();

// A fresh software encoder transform (synchronous; provides its own output samples).
std::unique_ptr<H264EncoderTransform> NewSoftwareH264Encoder();
// A fresh decoder transform (synchronous; NV12 output with a tight stride).
std::unique_ptr<H264DecoderTransform> NewH264Decoder();

}  // namespace qel::platform
