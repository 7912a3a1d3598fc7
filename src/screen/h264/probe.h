// Finding an H.264 encoder transform in the media framework. Part of the decoder's library, so a
// program that only asks whether encoding is possible (the engine's setup) links no encoder.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/h264.h"

namespace qel::screen {

// The software encoder transform: an enumerated synchronous encoder (with NV12 input, then
// without), else the platform's own encoder class.
Result<std::unique_ptr<platform::H264EncoderTransform>> createH264Transform(
    platform::MediaFramework& mf);

// Whether H.264 encoding is available: the framework starts and a software transform can be made.
bool h264EncoderAvailable(platform::MediaFramework& mf);

// The class id of the platform's software H.264 encoder.
inline constexpr std::string_view kH264EncoderClassID = "{6CA50366-BDFA-4C62-B78F-85A47FF45EE8}";

// Whether that class is registered (HKLM SOFTWARE\Classes\CLSID\<id>, native or 32-bit view).
bool H264EncoderRegistered();
// Starts the framework, makes an encoder transform and releases it; the first error.
Error ProbeH264Encoder(platform::MediaFramework& mf);
// H264EncoderRegistered, or else ProbeH264Encoder without error.
bool H264Available(platform::MediaFramework& mf);

}  // namespace qel::screen
