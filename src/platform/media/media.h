// The Linux media framework: the software H.264 encoder on libx264 (preset ultrafast, tuned for
// zero latency, one thread per stream) and the H.264 decoder on OpenH264. Linux has no
// hardware encoder transform; enumeration finds none and callers use the software class.
//
// The encoder lives in its own library (qel_platform_media_x264, GPL): a program gets the
// software encoder class only through EncodingMediaFramework, so one that only decodes links no
// x264 code.
#pragma once

#include <memory>

#include "platform/h264.h"

namespace qel::platform {

// The process's media framework. Its software encoder class answers ENotImpl until
// EncodingMediaFramework has run.
MediaFramework& SystemMediaFramework();

// The process's media framework with the libx264 software encoder class (qel_platform_media_x264).
MediaFramework& EncodingMediaFramework();

// Makes the framework's software encoder class create transforms with make.
void setSoftwareEncoderClass(std::unique_ptr<H264EncoderTransform> (*make)());

// A fresh software encoder transform (synchronous; provides its own output samples;
// qel_platform_media_x264).
std::unique_ptr<H264EncoderTransform> NewSoftwareH264Encoder();
// A fresh decoder transform (synchronous; NV12 output with a tight stride).
std::unique_ptr<H264DecoderTransform> NewH264Decoder();

}  // namespace qel::platform
