// The platform's media framework as the H.264 encoder and decoder use it: transforms that take
// pictures or samples in and give encoded or decoded bytes out, set up through media types and
// a codec-settings interface, reporting results as 32-bit result codes. The encoder transform
// can be synchronous (input, then output) or asynchronous (it asks for input and announces
// output through events that the caller polls).
//
// On Linux the software encoder is libx264 and the decoder is OpenH264 (platform/media);
// there is no hardware encoder. platform/fake has a scriptable hardware
// encoder with the asynchronous event behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"

namespace qel::platform {

// Result codes of the media framework (0 is success).
namespace mf {
inline constexpr std::uint32_t OK = 0;
inline constexpr std::uint32_t ENotImpl = 0x80004001;
inline constexpr std::uint32_t EPointer = 0x80004003;
inline constexpr std::uint32_t EFail = 0x80004005;
inline constexpr std::uint32_t EInvalidArg = 0x80070057;
inline constexpr std::uint32_t ENoEventsAvailable = 0xC00D3E80;
inline constexpr std::uint32_t ENotAccepting = 0xC00D36B5;
inline constexpr std::uint32_t ETypeNotSet = 0xC00D6D60;
inline constexpr std::uint32_t EStreamChange = 0xC00D6D61;
inline constexpr std::uint32_t ENeedMoreInput = 0xC00D6D72;
inline constexpr std::uint32_t EInvalidMediaType = 0xC00D36B4;

// Event types of an asynchronous transform.
inline constexpr std::uint32_t MEError = 1;
inline constexpr std::uint32_t METransformNeedInput = 601;
inline constexpr std::uint32_t METransformHaveOutput = 602;

// Enumeration flags: hardware, asynchronous, synchronous, sorted and filtered.
inline constexpr std::uint32_t EnumSyncMFT = 0x01;
inline constexpr std::uint32_t EnumAsyncMFT = 0x02;
inline constexpr std::uint32_t EnumHardware = 0x04;
inline constexpr std::uint32_t EnumSortAndFilter = 0x40;

inline constexpr int ProfileMain = 77;
inline constexpr int ProfileHigh = 100;
}  // namespace mf

// The encoder's codec settings (the codec-settings interface's keys).
enum class CodecSetting {
  LowLatencyMode,        // boolean, all bits set for true
  DefaultBPictureCount,  // B-pictures between references
  GOPSize,               // frames between key frames
  RateControlMode,       // 0 constant bitrate, 1 peak-constrained variable bitrate
  MaxBitRate,            // bit/s
  MeanBitRate,           // bit/s
  QualityVsSpeed,        // 0..100
  ForceKeyFrame,         // 1: the next picture is a key frame
};

// The encoder's output type: H.264 of a profile and optionally a level.
struct H264OutputType {
  int width = 0, height = 0, fps = 0;
  std::uint32_t avgBitrate = 0;
  int profile = mf::ProfileHigh;
  std::optional<int> level;
};

// The encoder's input type: NV12 pictures.
struct NV12InputType {
  int width = 0, height = 0, fps = 0;
  int defaultStride = 0;
};

struct OutputStreamInfo {
  bool providesSamples = false;  // the transform allocates its own output samples
  std::uint32_t size = 0;        // the output buffer size it asks for otherwise
};

enum class StreamMessage { BeginStreaming, StartOfStream };

struct MediaEvent {
  std::uint32_t type = 0;
  std::uint32_t status = 0;
};

class H264EncoderTransform {
 public:
  virtual ~H264EncoderTransform() = default;
  // The transform's attribute store: nothing when it has none, else its asynchronous flag.
  virtual std::optional<std::uint32_t> AsyncAttribute() = 0;
  virtual std::uint32_t UnlockAsync() = 0;
  // Whether the transform generates events (asynchronous transforms do).
  virtual bool HasEventGenerator() = 0;
  // Low-latency attribute; EPointer without an attribute store.
  virtual std::uint32_t SetLowLatency() = 0;
  virtual bool HasCodecAPI() = 0;
  virtual std::uint32_t SetCodecValue(CodecSetting key, std::uint32_t value) = 0;
  virtual std::uint32_t SetOutputType(const H264OutputType& t) = 0;
  virtual std::uint32_t SetInputType(const NV12InputType& t) = 0;
  // The output type that the transform offers at index (after a stream change).
  virtual std::uint32_t GetOutputAvailableType(int index, H264OutputType& t) = 0;
  virtual OutputStreamInfo GetOutputStreamInfo() = 0;
  virtual std::uint32_t ProcessMessage(StreamMessage m) = 0;
  // One NV12 picture of the input type's size, time stamp and duration in 100-ns units.
  virtual std::uint32_t ProcessInput(ByteView nv12, std::int64_t time, std::int64_t duration,
                                     bool forceKey) = 0;
  // One output into out (Annex B bytes): OK, ENeedMoreInput, EStreamChange or a failure.
  // buffer is the size of the caller's buffer when the transform does not provide samples.
  virtual std::uint32_t ProcessOutput(std::uint32_t buffer, Bytes& out) = 0;
  // Asynchronous transforms: the next event without waiting (ENoEventsAvailable when none).
  virtual std::uint32_t GetEvent(MediaEvent& ev) = 0;
  // Asynchronous transforms: ends the transform's own work.
  virtual void Shutdown() = 0;
};

// The decoder's output type as offered by the decoder.
struct DecoderOutputType {
  std::optional<bool> nv12;  // the subtype is NV12 (nothing when it cannot be read)
  // The subtype is I420: planes Y (rows of stride bytes), then U and V of (w + 1) / 2 x
  // (h + 1) / 2 samples in rows of (stride + 1) / 2 bytes.
  std::optional<bool> i420;
  std::optional<int> defaultStride;
};

class H264DecoderTransform {
 public:
  virtual ~H264DecoderTransform() = default;
  // Low-latency attribute; EPointer without an attribute store.
  virtual std::uint32_t SetLowLatency() = 0;
  // H.264 input of the coded size at fps, with the decoder configuration record.
  virtual std::uint32_t SetInputType(int width, int height, int fps, ByteView avcc) = 0;
  virtual std::uint32_t GetOutputAvailableType(int index, DecoderOutputType& t) = 0;
  virtual std::uint32_t SetOutputType(const DecoderOutputType& t) = 0;
  virtual OutputStreamInfo GetOutputStreamInfo() = 0;
  virtual std::uint32_t ProcessMessage(StreamMessage m) = 0;
  // One Annex B access unit.
  virtual std::uint32_t ProcessInput(ByteView annexB, std::int64_t time, std::int64_t duration) = 0;
  // One decoded picture (of the output type set) into out: OK, ENeedMoreInput, EStreamChange or
  // a failure.
  virtual std::uint32_t ProcessOutput(std::uint32_t buffer, Bytes& out) = 0;
  // An I420 picture's planes, lent by the transform until its next ProcessInput or destruction.
  struct LentPlanes {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int yStride = 0, uvStride = 0;  // U and V share a stride
    int w = 0, h = 0;
  };
  // As ProcessOutput with the I420 output type, but the picture stays the transform's own: no
  // copy. ENotImpl where the transform only hands out copies.
  virtual std::uint32_t LendOutput(LentPlanes& out) {
    (void)out;
    return mf::ENotImpl;
  }
};

// One enumerated transform, not yet activated.
template <class T>
struct Activate {
  std::optional<std::string> friendlyName;
  std::function<std::pair<std::uint32_t, std::unique_ptr<T>>()> activate;
};

class MediaFramework {
 public:
  virtual ~MediaFramework() = default;

  struct StartResult {
    std::uint32_t hr = mf::OK;
    std::string systemError;
  };
  // Starts the framework on the first call; every call answers what the first one did.
  StartResult Ensure() {
    std::call_once(started_, [this] { start_ = Startup(); });
    return start_;
  }

  // H.264 encoders matching the flags, with NV12 input when asked, best first.
  virtual std::uint32_t EnumEncoders(std::uint32_t flags, bool nv12Input,
                                     std::vector<Activate<H264EncoderTransform>>& out) = 0;
  // The platform's own software encoder class.
  virtual std::pair<std::uint32_t, std::unique_ptr<H264EncoderTransform>> CreateEncoderClass() = 0;
  // The platform's own decoder class.
  virtual std::pair<std::uint32_t, std::unique_ptr<H264DecoderTransform>> CreateDecoderClass() = 0;
  // H.264 decoders with NV12 output matching the flags, best first.
  virtual std::uint32_t EnumDecoders(std::uint32_t flags,
                                     std::vector<Activate<H264DecoderTransform>>& out) = 0;

 protected:
  virtual StartResult Startup() = 0;

 private:
  std::once_flag started_;
  StartResult start_;
};

}  // namespace qel::platform
