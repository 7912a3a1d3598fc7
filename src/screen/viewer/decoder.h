// The H.264 decoder as the local viewer's pixel path sees it: H.264 frame messages in, raw
// pixel messages out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/log.h"

namespace qel::screen {

class PixelDecoder {
 public:
  virtual ~PixelDecoder() = default;
  // Given a whole MsgFrameV2 payload: a MsgPixels message without delay (byte 30, view width
  // and height u16 BE, RGBA rows), or nothing when the frame gave no picture.
  virtual std::optional<Bytes> Frame(ByteView payload) = 0;
  // Takes back a message that Frame made once it has been delivered, so that a later frame can
  // use its memory. Any thread; a decoder that keeps nothing drops it.
  virtual void GiveBack(Bytes) {}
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

// A decoder that gives no picture for any frame, as one whose platform transform cannot be
// created.
std::unique_ptr<PixelDecoder> NewUnavailableDecoder();

// The platform's H.264 decoder: made on the first key frame with a decoder configuration, made
// again when the coded size or configuration changes, pictures cropped to the visible size.
std::unique_ptr<PixelDecoder> NewH264PixelDecoder(Logger log = DefaultLogger());

}  // namespace qel::screen
