#include "platform/fake/fake_h264.h"

namespace qel::platform {
namespace {

// A baseline SPS of 1920x1088 (one reference frame, no VUI) and a PPS.
const std::uint8_t kSPS[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0xE0, 0x08, 0x99};
const std::uint8_t kPPS[] = {0x68, 0xCE, 0x3C, 0x80};

void putNAL(Bytes& out, std::initializer_list<std::uint8_t> nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal);
}

class fakeTransform final : public H264EncoderTransform {
 public:
  explicit fakeTransform(std::shared_ptr<FakeH264Encoder> s) : s_(std::move(s)) {}
  ~fakeTransform() override {
    std::lock_guard lk(s_->mu);
    s_->destroyed = true;
  }

  std::optional<std::uint32_t> AsyncAttribute() override {
    std::lock_guard lk(s_->mu);
    if (!s_->hasAttributes) return std::nullopt;
    return s_->asyncFlag;
  }
  std::uint32_t UnlockAsync() override {
    std::lock_guard lk(s_->mu);
    if (s_->unlockResult == mf::OK) unlocked_ = true;
    return s_->unlockResult;
  }
  bool HasEventGenerator() override {
    std::lock_guard lk(s_->mu);
    return s_->eventGenerator;
  }
  std::uint32_t SetLowLatency() override {
    std::lock_guard lk(s_->mu);
    return s_->hasAttributes ? mf::OK : mf::EPointer;
  }
  bool HasCodecAPI() override {
    std::lock_guard lk(s_->mu);
    return s_->codecAPI;
  }
  std::uint32_t SetCodecValue(CodecSetting key, std::uint32_t v) override {
    std::lock_guard lk(s_->mu);
    if (!s_->codecAPI) return mf::ENotImpl;
    auto hr = s_->codecValue ? s_->codecValue(key, v) : mf::OK;
    if (hr == mf::OK) {
      s_->accepted.emplace_back(key, v);
      if (key == CodecSetting::ForceKeyFrame && v) forceKey_ = true;
    }
    return hr;
  }
  std::uint32_t SetOutputType(const H264OutputType& t) override {
    std::lock_guard lk(s_->mu);
    auto hr = s_->outputType ? s_->outputType(t) : mf::OK;
    if (hr == mf::OK) {
      s_->outputTypes.push_back(t);
      out_ = t;
    }
    return hr;
  }
  std::uint32_t SetInputType(const NV12InputType&) override {
    std::lock_guard lk(s_->mu);
    return s_->inputTypeResult;
  }
  std::uint32_t GetOutputAvailableType(int index, H264OutputType& t) override {
    std::lock_guard lk(s_->mu);
    if (index != 0 || !out_) return mf::ENotImpl;
    t = *out_;
    return mf::OK;
  }
  OutputStreamInfo GetOutputStreamInfo() override {
    std::lock_guard lk(s_->mu);
    return s_->info;
  }
  std::uint32_t ProcessMessage(StreamMessage m) override {
    std::lock_guard lk(s_->mu);
    if (m == StreamMessage::BeginStreaming) return s_->beginResult;
    if (s_->startResult == mf::OK && isAsync() && !s_->stall)
      events_.push_back({mf::METransformNeedInput, 0});
    return s_->startResult;
  }
  std::uint32_t ProcessInput(ByteView picture, std::int64_t time, std::int64_t,
                             bool forceKey) override {
    std::lock_guard lk(s_->mu);
    int n = ++s_->inputs;
    s_->lastPicture.assign(picture.begin(), picture.end());
    s_->times.push_back(time);
    bool key = forceKey || forceKey_ || n == 1;
    s_->forcedKeys.push_back(forceKey || forceKey_);
    forceKey_ = false;
    if (s_->processInputResult != mf::OK) return s_->processInputResult;
    Bytes out = FakeH264Output(n, key);
    if (!isAsync()) {
      outputs_.push_back(std::move(out));
      return mf::OK;
    }
    if (n == s_->errorAtInput) {
      events_.push_back({mf::MEError, s_->errorStatus});
      return mf::OK;
    }
    lagged_.push_back(std::move(out));
    while (static_cast<int>(lagged_.size()) > s_->outputLag) {
      for (int i = 0; i < s_->outputsPerInput; ++i) {
        outputs_.push_back(lagged_.front());
        events_.push_back({mf::METransformHaveOutput, 0});
      }
      lagged_.pop_front();
    }
    if (!s_->stall) events_.push_back({mf::METransformNeedInput, 0});
    return mf::OK;
  }
  std::uint32_t ProcessOutput(std::uint32_t, Bytes& out) override {
    std::lock_guard lk(s_->mu);
    if (s_->streamChangeOnce && !changed_ && !outputs_.empty()) {
      changed_ = true;
      if (isAsync()) events_.push_back({mf::METransformHaveOutput, 0});
      return mf::EStreamChange;
    }
    if (outputs_.empty()) return mf::ENeedMoreInput;
    out = std::move(outputs_.front());
    outputs_.pop_front();
    return mf::OK;
  }
  std::uint32_t GetEvent(MediaEvent& ev) override {
    std::lock_guard lk(s_->mu);
    if (!isAsync()) return mf::ENotImpl;
    if (s_->getEventResult != mf::OK) return s_->getEventResult;
    if (events_.empty()) return mf::ENoEventsAvailable;
    ev = events_.front();
    events_.pop_front();
    return mf::OK;
  }
  void Shutdown() override {
    std::lock_guard lk(s_->mu);
    s_->shutdown = true;
  }

 private:
  bool isAsync() const { return s_->asyncFlag != 0 && unlocked_; }

  std::shared_ptr<FakeH264Encoder> s_;
  std::optional<H264OutputType> out_;
  bool unlocked_ = false, forceKey_ = false, changed_ = false;
  std::deque<MediaEvent> events_;
  std::deque<Bytes> lagged_, outputs_;
};

}  // namespace

Bytes FakeH264Output(int n, bool key) {
  Bytes out;
  auto tag = static_cast<std::uint8_t>(n & 0x7F);
  if (key) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), std::begin(kSPS), std::end(kSPS));
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), std::begin(kPPS), std::end(kPPS));
    putNAL(out, {0x65, 0x88, 0x84, tag, 0x21});
  } else {
    putNAL(out, {0x41, 0x9A, 0x02, tag, 0x44});
  }
  return out;
}

std::unique_ptr<H264EncoderTransform> NewFakeH264Transform(std::shared_ptr<FakeH264Encoder> s) {
  return std::make_unique<fakeTransform>(std::move(s));
}

MediaFramework::StartResult FakeMediaFramework::Startup() {
  std::lock_guard lk(mu);
  ++startups;
  return start;
}

std::uint32_t FakeMediaFramework::EnumEncoders(std::uint32_t flags, bool,
                                               std::vector<Activate<H264EncoderTransform>>& out) {
  std::lock_guard lk(mu);
  out.clear();
  if (!(flags & mf::EnumHardware)) return mf::OK;  // software comes from the class
  hardwareFlags.push_back(flags);
  if (enumHardwareResult != mf::OK) return enumHardwareResult;
  for (const auto& hw : hardware) {
    Activate<H264EncoderTransform> a;
    a.friendlyName = hw.name;
    a.activate = [hw]() -> std::pair<std::uint32_t, std::unique_ptr<H264EncoderTransform>> {
      if (hw.activateResult != mf::OK) return {hw.activateResult, nullptr};
      return {mf::OK, NewFakeH264Transform(hw.script)};
    };
    out.push_back(std::move(a));
  }
  return mf::OK;
}

std::pair<std::uint32_t, std::unique_ptr<H264EncoderTransform>>
FakeMediaFramework::CreateEncoderClass() {
  std::function<std::unique_ptr<H264EncoderTransform>()> make;
  {
    std::lock_guard lk(mu);
    if (!software) return {softwareClassResult, nullptr};
    ++softwareCreated;
    make = software;
  }
  return {mf::OK, make()};
}

std::pair<std::uint32_t, std::unique_ptr<H264DecoderTransform>>
FakeMediaFramework::CreateDecoderClass() {
  std::lock_guard lk(mu);
  if (!decoderClass) return {0x80040154, nullptr};
  return {mf::OK, decoderClass()};
}

std::uint32_t FakeMediaFramework::EnumDecoders(std::uint32_t,
                                               std::vector<Activate<H264DecoderTransform>>& out) {
  std::lock_guard lk(mu);
  out.clear();
  for (const auto& d : decoders) {
    Activate<H264DecoderTransform> a;
    a.activate = [d]() -> std::pair<std::uint32_t, std::unique_ptr<H264DecoderTransform>> {
      return {mf::OK, d()};
    };
    out.push_back(std::move(a));
  }
  return mf::OK;
}

namespace {

// The inner transform with every I420 output type left out of the list (unless kept), and no
// planes lent.
class nv12OnlyDecoder final : public H264DecoderTransform {
 public:
  nv12OnlyDecoder(std::unique_ptr<H264DecoderTransform> in, bool keepI420)
      : in_(std::move(in)), keepI420_(keepI420) {}
  std::uint32_t SetLowLatency() override { return in_->SetLowLatency(); }
  std::uint32_t SetInputType(int w, int h, int fps, ByteView avcc) override {
    return in_->SetInputType(w, h, fps, avcc);
  }
  std::uint32_t GetOutputAvailableType(int i, DecoderOutputType& t) override {
    if (keepI420_) return in_->GetOutputAvailableType(i, t);
    for (int k = 0;; ++k) {  // the i-th type that is not I420
      if (auto hr = in_->GetOutputAvailableType(k, t); hr != mf::OK) return hr;
      if (!t.i420.value_or(false) && i-- == 0) return mf::OK;
    }
  }
  std::uint32_t SetOutputType(const DecoderOutputType& t) override { return in_->SetOutputType(t); }
  OutputStreamInfo GetOutputStreamInfo() override { return in_->GetOutputStreamInfo(); }
  std::uint32_t ProcessMessage(StreamMessage m) override { return in_->ProcessMessage(m); }
  std::uint32_t ProcessInput(ByteView b, std::int64_t t, std::int64_t d) override {
    return in_->ProcessInput(b, t, d);
  }
  std::uint32_t ProcessOutput(std::uint32_t n, Bytes& out) override {
    return in_->ProcessOutput(n, out);
  }

 private:
  std::unique_ptr<H264DecoderTransform> in_;
  bool keepI420_;
};

}  // namespace

std::uint32_t NV12OnlyMediaFramework::EnumEncoders(
    std::uint32_t, bool, std::vector<Activate<H264EncoderTransform>>& out) {
  out.clear();
  return mf::OK;
}

std::pair<std::uint32_t, std::unique_ptr<H264EncoderTransform>>
NV12OnlyMediaFramework::CreateEncoderClass() {
  return {mf::ENotImpl, nullptr};
}

std::pair<std::uint32_t, std::unique_ptr<H264DecoderTransform>>
NV12OnlyMediaFramework::CreateDecoderClass() {
  return {mf::OK, std::make_unique<nv12OnlyDecoder>(make_(), keepI420_)};
}

std::uint32_t NV12OnlyMediaFramework::EnumDecoders(
    std::uint32_t, std::vector<Activate<H264DecoderTransform>>& out) {
  out.clear();
  return mf::OK;
}

}  // namespace qel::platform
