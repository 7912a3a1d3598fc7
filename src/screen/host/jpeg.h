// JPEG and JPEG-rectangle payloads of the encode loop (internal to the host package).
#pragma once

#include <optional>

#include "base/error.h"
#include "base/io.h"
#include "screen/protocol/image.h"

namespace qel::screen {

struct tileDiff;

// JPEG encoding of the encode loop: one reusable output buffer per stream.
class jpegEncoder {
 public:
  jpegEncoder();
  ~jpegEncoder();
  jpegEncoder(const jpegEncoder&) = delete;
  jpegEncoder& operator=(const jpegEncoder&) = delete;
  // The JPEG of the part r of m: full colour through the 4:4:4 writer, otherwise the standard
  // subsampled encoder.
  Result<Bytes> Encode(const RGBAImage& m, const Rect& r, int quality, bool full_colour);

 private:
  void* tj_ = nullptr;
  Bytes buf_;
};

// MsgFrameRects payload of the dirty tiles, or nothing when too many tiles changed (over 60%),
// there are more than 32 rectangles or an encoding failed.
std::optional<Bytes> encodeRects(jpegEncoder& enc, const RGBAImage& m, const tileDiff& map,
                                 int quality, bool full_colour);

}  // namespace qel::screen
