// A scriptable media framework for tests: hardware encoder transforms that behave like the
// platform's asynchronous ones (they ask for input and announce output through events, and can
// stall, lag, raise an error event, change their stream or refuse settings), a software encoder
// and decoder of the test's choice, and a record of every setting each transform was given.
// Linux has no hardware encoder transform, so this is how the hardware path is exercised. Also a
// framework whose decoder offers NV12 alone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/h264.h"

namespace qel::platform {

// What one fake encoder transform does, and what it was asked.
struct FakeH264Encoder {
  // Script (set before the transform is used; read under mu).
  bool hasAttributes = true;
  std::uint32_t asyncFlag = 1;  // 0: a synchronous transform
  std::uint32_t unlockResult = mf::OK;
  bool eventGenerator = true;
  bool codecAPI = true;
  // Result of a codec setting; every setting is accepted when empty.
  std::function<std::uint32_t(CodecSetting, std::uint32_t)> codecValue;
  // Result of an output type; every type is accepted when empty.
  std::function<std::uint32_t(const H264OutputType&)> outputType;
  std::uint32_t inputTypeResult = mf::OK;
  std::uint32_t beginResult = mf::OK, startResult = mf::OK;
  OutputStreamInfo info{true, 0};
  // Asynchronous behaviour.
  bool stall = false;       // never asks for input
  int outputLag = 0;        // the output of an input is announced this many inputs later
  int outputsPerInput = 1;  // output announcements per input
  int errorAtInput = -1;    // an error event instead of the output of this input (1 = first)
  std::uint32_t errorStatus = mf::EFail;
  std::uint32_t processInputResult = mf::OK;
  std::uint32_t getEventResult = mf::OK;  // a failure here fails every GetEvent
  bool streamChangeOnce = false;          // the first ProcessOutput reports a stream change

  // Record.
  std::vector<std::pair<CodecSetting, std::uint32_t>> accepted;  // accepted codec settings
  std::vector<H264OutputType> outputTypes;                       // accepted output types
  int inputs = 0;
  std::vector<bool> forcedKeys;     // per input: a key frame was asked for
  std::vector<std::int64_t> times;  // per input: its time stamp
  Bytes lastPicture;                // the picture of the latest input
  bool shutdown = false;
  bool destroyed = false;

  std::mutex mu;
};

// One enumerated hardware encoder.
struct FakeHardwareEncoder {
  std::optional<std::string> name;
  std::uint32_t activateResult = mf::OK;
  std::shared_ptr<FakeH264Encoder> script = std::make_shared<FakeH264Encoder>();
};

// A transform that follows script and records into it.
std::unique_ptr<H264EncoderTransform> NewFakeH264Transform(std::shared_ptr<FakeH264Encoder> script);

// The Annex B output the fake gives for its n-th picture (from 1): SPS, PPS and an IDR slice
// for a key frame, else one non-IDR slice.
Bytes FakeH264Output(int n, bool key);

class FakeMediaFramework final : public MediaFramework {
 public:
  std::mutex mu;
  StartResult start;
  int startups = 0;
  std::uint32_t enumHardwareResult = mf::OK;
  std::vector<FakeHardwareEncoder> hardware;
  // The software encoder class (nothing: the class cannot be created).
  std::function<std::unique_ptr<H264EncoderTransform>()> software;
  std::uint32_t softwareClassResult = 0x80040154;  // class not registered
  int softwareCreated = 0;
  // The decoder class (nothing: the class cannot be created) and enumerated decoders.
  std::function<std::unique_ptr<H264DecoderTransform>()> decoderClass;
  std::vector<std::function<std::unique_ptr<H264DecoderTransform>()>> decoders;
  std::vector<std::uint32_t> hardwareFlags;  // flags of each hardware enumeration

  std::uint32_t EnumEncoders(std::uint32_t flags, bool nv12Input,
                             std::vector<Activate<H264EncoderTransform>>& out) override;
  std::pair<std::uint32_t, std::unique_ptr<H264EncoderTransform>> CreateEncoderClass() override;
  std::pair<std::uint32_t, std::unique_ptr<H264DecoderTransform>> CreateDecoderClass() override;
  std::uint32_t EnumDecoders(std::uint32_t flags,
                             std::vector<Activate<H264DecoderTransform>>& out) override;

 protected:
  StartResult Startup() override;
};

// A media framework whose decoder class is make's transform with its I420 output types hidden,
// as a decoder that offers NV12 alone (no encoders); with keepI420, the types stay and only the
// lending of planes is hidden, as a decoder that hands out copies alone.
class NV12OnlyMediaFramework final : public MediaFramework {
 public:
  explicit NV12OnlyMediaFramework(std::unique_ptr<H264DecoderTransform> (*make)(),
                                  bool keepI420 = false)
      : make_(make), keepI420_(keepI420) {}
  std::uint32_t EnumEncoders(std::uint32_t, bool,
                             std::vector<Activate<H264EncoderTransform>>& out) override;
  std::pair<std::uint32_t, std::unique_ptr<H264EncoderTransform>> CreateEncoderClass() override;
  std::pair<std::uint32_t, std::unique_ptr<H264DecoderTransform>> CreateDecoderClass() override;
  std::uint32_t EnumDecoders(std::uint32_t,
                             std::vector<Activate<H264DecoderTransform>>& out) override;

 protected:
  StartResult Startup() override { return {}; }

 private:
  std::unique_ptr<H264DecoderTransform> (*make_)();
  bool keepI420_;
};

}  // namespace qel::platform
