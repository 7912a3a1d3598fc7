// The operator side's H.264 decoder: a media-framework decoder transform matched to the stream's
// coded size and decoder configuration, the NV12 to RGBA conversion and the crop to the visible
// size, wrapped as raw pixel messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "platform/h264.h"

namespace qel::screen {

// The media framework's answer that the output type must be set again (encoder and decoder).
extern const Error& errStreamChange;  // "MF_E_TRANSFORM_STREAM_CHANGE"

// Starts the media framework once per process (per framework object); every call returns the
// first call's result.
Error mfEnsure(platform::MediaFramework& mf);

class mfH264Decoder {
 public:
  ~mfH264Decoder();
  mfH264Decoder(const mfH264Decoder&) = delete;
  mfH264Decoder& operator=(const mfH264Decoder&) = delete;

  // RGBA of the coded size, or nothing when the decoder needs more input.
  Result<std::optional<Bytes>> Decode(ByteView sample);
  // The same up to the picture: true when a new picture is held that converts (NV12, or I420
  // when i420 is set; I420 planes that the transform lends are not copied).
  Result<bool> decodePicture(ByteView sample);
  // RGBA of the top-left outW x outH pixels of the picture held into out (outW x 4 bytes a row).
  void convertPicture(int outW, int outH, std::uint8_t* out) const;
  void Close();

  int w = 0, h = 0;
  Bytes avcc;
  std::string kind;  // "cms" (the platform's decoder class) or "enum"
  int stride = 0;
  // The output type bound: I420 where the transform offers it (no interleaved chroma to make),
  // else NV12.
  bool i420 = false;
  std::int64_t time = 0;
  std::int64_t dur = 333333;

 private:
  friend Result<std::unique_ptr<mfH264Decoder>> newMFH264Decoder(int, int, ByteView,
                                                                 platform::MediaFramework*,
                                                                 const Logger&);
  mfH264Decoder() = default;
  Error configure();
  Error bindOutput();
  Result<bool> outputOnce();
  Result<bool> output();

  std::unique_ptr<platform::H264DecoderTransform> tf_;
  Bytes picture_, scratch_;
  platform::H264DecoderTransform::LentPlanes lent_;
  bool lends_ = true;      // false once the transform answered that it only copies
  bool lentHeld_ = false;  // the picture held is lent_, not picture_
  bool provides_ = false;
  std::uint32_t outSize_ = 0;
};

// A decoder for a coded size and decoder configuration record (mf: the system's when null).
Result<std::unique_ptr<mfH264Decoder>> newMFH264Decoder(int w, int h, ByteView avcc,
                                                        platform::MediaFramework* mf = nullptr,
                                                        const Logger& log = DefaultLogger());

// The stride by which an NV12 buffer of size bytes is read (the given one, or w when the buffer
// only holds a packed picture), or nothing when it is too short.
std::optional<int> nv12Stride(std::size_t size, int w, int h, int stride);

// The stride by which an I420 buffer of size bytes is read (as nv12Stride), or nothing when it
// is too short.
std::optional<int> i420Stride(std::size_t size, int w, int h, int stride);

// RGBA (alpha 255) of an NV12 picture with the given row stride, or empty when the buffer is too
// short; a buffer too short for the stride is read as tightly packed.
Bytes nv12ToRGBA(ByteView nv12, int w, int h, int stride);

// The top-left viewW x viewH pixels of an RGBA picture srcW wide, or the input when no crop
// applies.
Bytes cropViewRGBA(Bytes rgba, int srcW, int viewW, int viewH);

// One per pixel pipe: MsgFrameV2 payloads in, MsgPixels messages out.
class pixelDecoder {
 public:
  explicit pixelDecoder(platform::MediaFramework* mf = nullptr, Logger log = DefaultLogger());
  ~pixelDecoder();

  // The MsgPixels message of one frame, or nothing when it gave no picture.
  std::optional<Bytes> Frame(ByteView payload);
  // Takes back a message that Frame made, once delivered: its memory serves a later frame, so
  // that a picture is not allocated and zeroed afresh each time. Any thread.
  void giveBack(Bytes msg);
  struct firstWait {
    std::string name;
    int waits = 0;
  };
  // Once per decoder, after its first picture.
  std::optional<firstWait> takeFirstWait();
  void Close();

 private:
  platform::MediaFramework* mf_;
  Logger log_;
  std::mutex mu_;
  std::unique_ptr<mfH264Decoder> dec_;
  int w_ = 0, h_ = 0;
  std::string avcc_;
  std::string mft_;
  Bytes spare_;  // a delivered message whose memory the next frame takes
  int waits_ = 0;
  bool sawFrame_ = false, told_ = false;
};

}  // namespace qel::screen
