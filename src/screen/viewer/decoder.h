// The H.264 decoder as the local viewer's pixel path sees it: H.264 frame messages in, raw
// pixel messages out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"

namespace qel::screen {

class PixelDecoder {
 public:
  virtual ~PixelDecoder() = default;
  // Given a whole MsgFrameV2 payload: a MsgPixels message without delay (byte 30, view width
  // and height u16 BE, RGBA rows), or nothing when the frame gave no picture.
  virtual std::optional<Bytes> Frame(ByteView payload) = 0;
  struct FirstWait {
    std::string name;  // the decoder's name, "unknown" when it has none
    int waits = 0;     // frames taken without a picture before the first one
  };
  // Once per decoder instance, after its first picture.
  virtual std::optional<FirstWait> TakeFirstWait() = 0;
  // Releases the decoder; it may be used again afterwards.
  virtual void Close() = 0;
};

using PixelDecoderFactory = std::function<std::unique_ptr<PixelDecoder>()>;

// The decoder used while this build has no platform H.264 decoder: every frame gives no
// picture, as a decoder whose platform transform cannot be created.
std::unique_ptr<PixelDecoder> NewUnavailableDecoder();

}  // namespace qel::screen
