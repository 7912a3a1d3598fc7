// The H.264 encoder of a host stream: captured RGBA frames in, length-prefixed samples out,
// through the media framework's encoder transform. A hardware transform is tried first (driven
// through its events when it is asynchronous); the software transform serves otherwise, and
// takes over for the rest of the process when the hardware one fails while streaming.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/h264.h"
#include "screen/h264/decoder.h"
#include "screen/h264/probe.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// The hardware encoder asked for no input within its waits.
extern const Error& errAsyncStall;  // "h264 hardware encoder stalled"

// What an encoder is made with; every empty member takes the process's own.
struct h264Env {
  platform::MediaFramework* mf = nullptr;  // the system's media framework
  Clock* clock = nullptr;                  // real time
  // Waits while polling an asynchronous transform (a real sleep).
  std::function<void(Duration)> sleep;
  // The value of QEL_H264_HW, read at every creation.
  std::function<std::optional<std::string>()> hwSetting;
  // Set once a hardware transform failed while streaming (the process's flag).
  std::atomic<bool>* hardwareBroken = nullptr;
};

// The process's flag: later encoders skip hardware once it is set.
std::atomic<bool>& h264HardwareBroken();

class mfH264Encoder {
 public:
  ~mfH264Encoder();
  mfH264Encoder(const mfH264Encoder&) = delete;
  mfH264Encoder& operator=(const mfH264Encoder&) = delete;

  struct Output {
    Bytes sample;  // empty: an asynchronous transform had nothing yet
    bool keyframe = false;
  };
  // Encodes one frame of any size (fitted into the coded size without resampling). changed: the
  // parts of the frame (its top-left at 0,0) that differ from the frame of the previous call;
  // only they are converted again. Without it, for a key frame, after a size change or a failed
  // conversion, the whole frame is.
  Result<Output> Encode(const RGBAImage* frame, bool forceKey,
                        const std::vector<Rect>* changed = nullptr);
  // A new frame rate for rates and levels; false (old rate kept) when it cannot be applied.
  bool SetRate(int fps, int quality);
  // New bitrates for a quality; false without codec settings, above the level, or when refused.
  bool Retune(int quality);
  // Bitrates raised by mult within the level's cap, for one still picture.
  bool BoostForStill(double mult);
  bool applyBitrates(std::int64_t mean, std::int64_t peak);
  // Releases the transform; safe in any state.
  void Close();

  // The settings notes joined by ",".
  std::string Settings() const;

  // Read by the host.
  int w = 0, h = 0, fps = 0, quality = 0;
  bool async = false;
  Bytes avcc;
  std::string avcCodec;
  std::vector<std::string> settings;
  int level = 0;
  bool peakRate = false;
  std::string name;
  std::int64_t duration = 0;

 private:
  friend Result<std::unique_ptr<mfH264Encoder>> newMFH264Encoder(int, int, int, int,
                                                                 const h264Env&);
  explicit mfH264Encoder(const h264Env& env);

  Error openHardware();
  Error unlockAsync();
  Error configure();
  void applyCodecAPI(std::int64_t mean, std::int64_t peak);
  bool setCodecValue(platform::CodecSetting key, std::uint32_t v);
  Result<Output> encodeOnce(const RGBAImage* frame, bool forceKey,
                            const std::vector<Rect>* changed);
  bool convert(const RGBAImage* frame, bool forceKey, const std::vector<Rect>* changed);
  Result<std::optional<Bytes>> encodeAsync(ByteView nv12, std::int64_t t, bool forceKey);
  Error pumpEvents(TimePoint deadline, const std::function<bool()>& until);
  Result<std::optional<Bytes>> processOutputOnce();
  Result<std::optional<Bytes>> processOutput();
  Error fallbackSoftware(const Error& cause);
  void closeTransform();
  std::int64_t currentPeak() const;

  platform::MediaFramework* mf_;
  Clock* clock_;
  std::function<void(Duration)> sleep_;
  std::atomic<bool>* broken_;

  std::unique_ptr<platform::H264EncoderTransform> transform_;
  bool codecAPI_ = false;
  TimePoint started_{};
  std::int64_t time_ = 0;
  bool timeSet_ = false;
  bool provides_ = false;
  std::uint32_t outSize_ = 0;
  int needInput_ = 0;
  std::vector<Bytes> ready_;
  Bytes nv12_;  // the input picture, its storage reused from frame to frame
  // The source size of the frame nv12_ holds (0 x 0: none).
  int nv12SrcW_ = 0, nv12SrcH_ = 0;
};

// A new encoder for a frame size (coded size applied), frame rate (at least 5) and quality
// (20..95).
Result<std::unique_ptr<mfH264Encoder>> newMFH264Encoder(int w, int h, int fps, int quality,
                                                        const h264Env& env = {});

}  // namespace qel::screen
