#include "screen/h264/encoder.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/media/media.h"
#include "screen/h264/bitstream.h"

namespace qel::screen {

using platform::CodecSetting;
namespace mf = platform::mf;

const Error& errAsyncStall = *new Error("h264 hardware encoder stalled");

namespace {

constexpr std::uint32_t kENoInterface = 0x80004002;
constexpr auto kInputWait = std::chrono::milliseconds(250);
constexpr auto kOutputWait = std::chrono::milliseconds(40);
constexpr auto kPollSleep = std::chrono::microseconds(500);

Error hrError(std::string_view what, std::uint32_t hr) {
  return Error(fmt::format("{}: 0x{:08x}", what, hr));
}

// "%s: %w": the name, and the cause kept attached.
Error named(std::string_view name, const Error& cause) {
  return Error(fmt::format("{}: {}", name, cause.Message()), cause);
}

std::int64_t ticks100ns(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

}  // namespace

std::atomic<bool>& h264HardwareBroken() {
  static std::atomic<bool> broken{false};
  return broken;
}

mfH264Encoder::mfH264Encoder(const h264Env& env)
    : mf_(env.mf ? env.mf : &platform::EncodingMediaFramework()),
      clock_(env.clock ? env.clock : &RealClock()),
      sleep_(env.sleep ? env.sleep : [](Duration d) { std::this_thread::sleep_for(d); }),
      broken_(env.hardwareBroken ? env.hardwareBroken : &h264HardwareBroken()) {}

mfH264Encoder::~mfH264Encoder() {
  Close();
}

Result<std::unique_ptr<mfH264Encoder>> newMFH264Encoder(int w, int h, int fps, int quality,
                                                        const h264Env& env) {
  std::unique_ptr<mfH264Encoder> e(new mfH264Encoder(env));
  if (auto err = mfEnsure(*e->mf_)) return Unexpected(err);
  e->w = codedH264Size(w);
  e->h = codedH264Size(h);
  e->fps = std::max(fps, 5);
  e->quality = std::clamp(quality, 20, 95);
  e->started_ = e->clock_->Now();
  e->duration = 10000000 / e->fps;

  std::optional<std::string> hw = env.hwSetting ? env.hwSetting() : platform::Getenv("QEL_H264_HW");
  bool tryHW = !(hw && *hw == "0") && !e->broken_->load();
  Error hwErr;
  if (tryHW) {
    hwErr = e->openHardware();
    if (!hwErr) return e;
  }
  auto t = createH264Transform(*e->mf_);
  if (!t) return Unexpected(t.error());
  e->transform_ = std::move(*t);
  e->settings.clear();
  if (auto err = e->configure()) {
    e->closeTransform();
    return Unexpected(err);
  }
  if (tryHW) e->settings.insert(e->settings.begin(), "hw_unavailable=" + hwErr.Message());
  return e;
}

Error mfH264Encoder::openHardware() {
  constexpr std::uint32_t flags = mf::EnumHardware | mf::EnumAsyncMFT | mf::EnumSortAndFilter;
  std::vector<platform::Activate<platform::H264EncoderTransform>> found;
  auto hr = mf_->EnumEncoders(flags, true, found);
  if (hr != mf::OK) return hrError("MFTEnumEx h264", hr);
  if (found.empty()) return Error("no hardware h264 encoder");
  Error last;
  for (auto& cand : found) {
    std::string n = cand.friendlyName.value_or("unknown");
    auto [ahr, t] = cand.activate();
    if (ahr != mf::OK || !t) {
      last = Error(fmt::format("{}: ActivateObject 0x{:08x}", n, ahr ? ahr : mf::EPointer));
      continue;
    }
    transform_ = std::move(t);
    settings.clear();
    if (auto err = unlockAsync()) {
      last = named(n, err);
      closeTransform();
      continue;
    }
    if (auto err = configure()) {
      last = named(n, err);
      closeTransform();
      continue;
    }
    name = n;
    settings.insert(settings.begin(), "hw=" + n);
    return {};
  }
  return last;
}

Error mfH264Encoder::unlockAsync() {
  auto flag = transform_->AsyncAttribute();
  if (!flag || *flag == 0) {
    async = false;
    return {};
  }
  if (auto hr = transform_->UnlockAsync(); hr != mf::OK) {
    auto cause = hrError("SetUINT32", hr);
    return Error("async unlock: " + cause.Message(), cause);
  }
  if (!transform_->HasEventGenerator()) return hrError("IMFMediaEventGenerator", kENoInterface);
  async = true;
  return {};
}

bool mfH264Encoder::setCodecValue(CodecSetting key, std::uint32_t v) {
  if (!codecAPI_ || !transform_) return false;
  return transform_->SetCodecValue(key, v) == mf::OK;
}

void mfH264Encoder::applyCodecAPI(std::int64_t mean, std::int64_t peak) {
  if (!transform_->HasCodecAPI()) {
    codecAPI_ = false;
    settings.push_back("codecapi=none");
    return;
  }
  codecAPI_ = true;
  if (setCodecValue(CodecSetting::LowLatencyMode, 0xFFFFFFFFu)) settings.push_back("low_latency");
  if (setCodecValue(CodecSetting::DefaultBPictureCount, 0)) settings.push_back("b_frames=0");
  auto gop = static_cast<std::uint32_t>(fps * 10);
  if (setCodecValue(CodecSetting::GOPSize, gop)) settings.push_back(fmt::format("gop={}", gop));
  if (setCodecValue(CodecSetting::RateControlMode, 1)) {
    settings.push_back("rc=peak_vbr");
    peakRate = setCodecValue(CodecSetting::MaxBitRate, static_cast<std::uint32_t>(peak));
    if (peakRate) settings.push_back(fmt::format("max={}", peak));
  } else if (setCodecValue(CodecSetting::RateControlMode, 0)) {
    settings.push_back("rc=cbr");
  }
  if (setCodecValue(CodecSetting::MeanBitRate, static_cast<std::uint32_t>(mean)))
    settings.push_back(fmt::format("mean={}", mean));
  if (setCodecValue(CodecSetting::QualityVsSpeed, 50)) settings.push_back("quality_vs_speed=50");
}

Error mfH264Encoder::configure() {
  auto mean = h264Bitrate(w, h, fps, quality);
  auto peak = h264Peak(mean);
  int lvl = h264Level(w, h, fps, peak);
  applyCodecAPI(mean, peak);

  struct attempt {
    int profile;
    std::optional<int> level;
  };
  const attempt attempts[] = {
      {mf::ProfileHigh, lvl}, {mf::ProfileMain, lvl}, {mf::ProfileMain, {}}};
  std::uint32_t hr = mf::EFail;
  bool accepted = false;
  for (const auto& a : attempts) {
    platform::H264OutputType t{w, h, fps, static_cast<std::uint32_t>(mean), a.profile, a.level};
    hr = transform_->SetOutputType(t);
    if (hr != mf::OK) continue;
    settings.push_back(a.profile == mf::ProfileHigh ? "profile=high" : "profile=main");
    level = a.level.value_or(0);
    settings.push_back(fmt::format("level={}", level));
    accepted = true;
    break;
  }
  if (!accepted) return hrError("SetOutputType", hr);
  if (auto ihr = transform_->SetInputType({w, h, fps, w}); ihr != mf::OK)
    return hrError("SetInputType", ihr);
  transform_->SetLowLatency();
  auto info = transform_->GetOutputStreamInfo();
  provides_ = info.providesSamples;
  outSize_ = info.size < 4096 ? 1048576 : info.size;
  if (auto mhr = transform_->ProcessMessage(platform::StreamMessage::BeginStreaming); mhr != mf::OK)
    return hrError("BEGIN_STREAMING", mhr);
  if (auto mhr = transform_->ProcessMessage(platform::StreamMessage::StartOfStream); mhr != mf::OK)
    return hrError("START_OF_STREAM", mhr);
  return {};
}

Result<mfH264Encoder::Output> mfH264Encoder::Encode(const RGBAImage* frame, bool forceKey,
                                                    const std::vector<Rect>* changed) {
  if (!transform_ || !frame) return Unexpected(Error("nil encoder"));
  return encodeOnce(frame, forceKey, changed);
}

bool mfH264Encoder::convert(const RGBAImage* frame, bool forceKey,
                            const std::vector<Rect>* changed) {
  auto b = frame->Bounds();
  const bool partial = changed && !forceKey && nv12SrcW_ == b.Width() && nv12SrcH_ == b.Height();
  nv12SrcW_ = nv12SrcH_ = 0;
  bool ok =
      partial ? rgbaToNV12Update(frame, w, h, *changed, nv12_) : rgbaToNV12Into(frame, w, h, nv12_);
  if (!ok) return false;
  nv12SrcW_ = b.Width();
  nv12SrcH_ = b.Height();
  return true;
}

Result<mfH264Encoder::Output> mfH264Encoder::encodeOnce(const RGBAImage* frame, bool forceKey,
                                                        const std::vector<Rect>* changed) {
  if (!convert(frame, forceKey, changed)) return Unexpected(Error("empty nv12"));
  const Bytes& nv12 = nv12_;
  std::int64_t t = ticks100ns(clock_->Now() - started_);
  if (timeSet_ && t <= time_) t = time_ + 1;
  time_ = t;
  timeSet_ = true;
  if (forceKey) setCodecValue(CodecSetting::ForceKeyFrame, 1);

  Bytes annex;
  if (async) {
    auto r = encodeAsync(nv12, t, forceKey);
    if (!r) {
      Error cause = r.error();
      if (auto fb = fallbackSoftware(cause)) {
        return Unexpected(
            Error(fmt::format("{}; software fallback: {}", cause.Message(), fb.Message()), fb));
      }
      return Encode(frame, true);
    }
    if (!*r) return Output{};
    annex = std::move(**r);
  } else {
    if (auto hr = transform_->ProcessInput(nv12, t, duration, forceKey); hr != mf::OK)
      return Unexpected(hrError("ProcessInput", hr));
    auto out = processOutput();
    if (!out) return Unexpected(out.error());
    if (!*out) return Unexpected(Error("h264 encoder produced no sample"));
    annex = std::move(**out);
  }
  auto s = annexBToAVCCSample(annex);
  if (s.sample.empty()) return Unexpected(Error("h264 annex-b parse empty"));
  if (!s.avcc.empty()) {
    avcc = std::move(s.avcc);
    avcCodec = std::move(s.codec);
  }
  return Output{std::move(s.sample), s.keyframe};
}

Result<std::optional<Bytes>> mfH264Encoder::processOutputOnce() {
  Bytes out;
  auto hr = transform_->ProcessOutput(provides_ ? 0 : outSize_, out);
  if (hr == mf::ENeedMoreInput) return std::optional<Bytes>{};
  if (hr == mf::EStreamChange) return Unexpected(errStreamChange);
  if (hr != mf::OK) return Unexpected(hrError("ProcessOutput", hr));
  if (out.empty()) return Unexpected(Error("ProcessOutput empty sample"));
  return std::optional<Bytes>(std::move(out));
}

Result<std::optional<Bytes>> mfH264Encoder::processOutput() {
  auto r = processOutputOnce();
  if (r || !Is(r.error(), errStreamChange)) return r;
  platform::H264OutputType t;
  if (auto hr = transform_->GetOutputAvailableType(0, t); hr != mf::OK)
    return Unexpected(hrError("GetOutputAvailableType after stream change", hr));
  if (auto hr = transform_->SetOutputType(t); hr != mf::OK)
    return Unexpected(hrError("SetOutputType after stream change", hr));
  auto info = transform_->GetOutputStreamInfo();
  provides_ = info.providesSamples;
  if (info.size >= 4096) outSize_ = info.size;
  if (async) return std::optional<Bytes>{};
  return processOutputOnce();
}

Error mfH264Encoder::pumpEvents(TimePoint deadline, const std::function<bool()>& until) {
  while (true) {
    if (until()) return {};
    platform::MediaEvent ev;
    auto hr = transform_->GetEvent(ev);
    if (hr == mf::ENoEventsAvailable) {
      if (clock_->Now() >= deadline) return {};
      sleep_(kPollSleep);
      continue;
    }
    if (hr != mf::OK) return hrError("GetEvent", hr);
    switch (ev.type) {
      case mf::MEError:
        return hrError("h264 hardware MEError", ev.status);
      case mf::METransformNeedInput:
        ++needInput_;
        break;
      case mf::METransformHaveOutput: {
        auto out = processOutput();
        if (!out) return out.error();
        if (*out && !(*out)->empty()) ready_.push_back(std::move(**out));
        break;
      }
      default:
        break;
    }
  }
}

Result<std::optional<Bytes>> mfH264Encoder::encodeAsync(ByteView nv12, std::int64_t t,
                                                        bool forceKey) {
  if (auto err = pumpEvents(clock_->Now() + kInputWait, [this] { return needInput_ > 0; }))
    return Unexpected(err);
  if (needInput_ <= 0) return Unexpected(errAsyncStall);
  if (auto hr = transform_->ProcessInput(nv12, t, duration, forceKey); hr != mf::OK)
    return Unexpected(hrError("ProcessInput", hr));
  --needInput_;
  std::size_t before = ready_.size();
  if (auto err = pumpEvents(clock_->Now() + kOutputWait,
                            [this, before] { return ready_.size() > before; }))
    return Unexpected(err);
  if (ready_.empty()) return std::optional<Bytes>{};
  if (ready_.size() > 4)
    return Unexpected(Error(fmt::format("h264 hardware output queue {}", ready_.size())));
  Bytes oldest = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return std::optional<Bytes>(std::move(oldest));
}

Error mfH264Encoder::fallbackSoftware(const Error& cause) {
  broken_->store(true);
  std::string hwName = name;
  closeTransform();
  auto t = createH264Transform(*mf_);
  if (!t) return t.error();
  transform_ = std::move(*t);
  settings.clear();
  time_ = 0;
  started_ = clock_->Now();
  if (auto err = configure()) {
    closeTransform();
    return err;
  }
  settings.insert(settings.begin(), fmt::format("hw_failed={} ({})", hwName, cause.Message()));
  return {};
}

void mfH264Encoder::closeTransform() {
  codecAPI_ = false;
  if (transform_ && async) transform_->Shutdown();
  transform_.reset();
  async = false;
  name.clear();
  needInput_ = 0;
  ready_.clear();
}

void mfH264Encoder::Close() {
  closeTransform();
}

std::string mfH264Encoder::Settings() const {
  std::string s;
  for (const auto& n : settings) {
    if (!s.empty()) s += ",";
    s += n;
  }
  return s;
}

std::int64_t mfH264Encoder::currentPeak() const {
  return h264Peak(h264Bitrate(w, h, fps, quality));
}

bool mfH264Encoder::SetRate(int newFPS, int q) {
  if (!codecAPI_ || newFPS <= 0) return false;
  int old = fps;
  fps = newFPS;
  if (!Retune(q)) {
    fps = old;
    return false;
  }
  return true;
}

bool mfH264Encoder::Retune(int q) {
  if (!codecAPI_) return false;
  auto mean = h264Bitrate(w, h, fps, std::clamp(q, 20, 95));
  auto peak = h264Peak(mean);
  if (level != 0 && h264Level(w, h, fps, peak) > level) return false;
  auto m32 = static_cast<std::uint32_t>(mean), p32 = static_cast<std::uint32_t>(peak);
  if (peakRate) {
    if (peak < currentPeak()) {
      if (!setCodecValue(CodecSetting::MeanBitRate, m32)) return false;
      if (!setCodecValue(CodecSetting::MaxBitRate, p32)) return false;
    } else {
      if (!setCodecValue(CodecSetting::MaxBitRate, p32)) return false;
      if (!setCodecValue(CodecSetting::MeanBitRate, m32)) return false;
    }
  } else if (!setCodecValue(CodecSetting::MeanBitRate, m32)) {
    return false;
  }
  quality = q;
  return true;
}

bool mfH264Encoder::BoostForStill(double mult) {
  auto base = h264Bitrate(w, h, fps, quality);
  auto b = boostBitrates(base, mult, level);
  if (!b.ok) return false;
  return applyBitrates(b.mean, b.peak);
}

bool mfH264Encoder::applyBitrates(std::int64_t mean, std::int64_t peak) {
  if (!codecAPI_ || mean <= 0 || peak <= 0) return false;
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v, 0xFFFFFFFF));
  };
  if (!peakRate) return setCodecValue(CodecSetting::MeanBitRate, clamp32(mean));
  peak = std::max(peak, mean);
  bool ok;
  if (peak < currentPeak()) {
    ok = setCodecValue(CodecSetting::MeanBitRate, clamp32(mean));
    ok = setCodecValue(CodecSetting::MaxBitRate, clamp32(peak)) && ok;
  } else {
    ok = setCodecValue(CodecSetting::MaxBitRate, clamp32(peak));
    ok = setCodecValue(CodecSetting::MeanBitRate, clamp32(mean)) && ok;
  }
  return ok;
}

}  // namespace qel::screen
