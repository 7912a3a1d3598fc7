// The software H.264 encoder transform on libx264. Settings are collected until streaming
// begins, then the encoder opens; rate changes later go through the encoder's reconfiguration.
#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "platform/media/media.h"

namespace qel::platform {
namespace {

class x264Transform final : public H264EncoderTransform {
 public:
  x264Transform() {
    x264_param_default_preset(&p_, "ultrafast", "zerolatency");
    p_.i_threads = 1;
    p_.b_sliced_threads = 0;
    p_.i_lookahead_threads = 1;
    p_.i_log_level = X264_LOG_NONE;
    p_.b_repeat_headers = 1;
    p_.b_annexb = 1;
    p_.b_aud = 0;
    p_.b_vfr_input = 0;
    p_.i_timebase_num = 1;
    p_.i_timebase_den = 10000000;
    p_.rc.i_rc_method = X264_RC_ABR;
    p_.i_csp = X264_CSP_I420;
  }
  ~x264Transform() override {
    if (enc_) x264_encoder_close(enc_);
  }

  std::optional<std::uint32_t> AsyncAttribute() override { return 0u; }
  std::uint32_t UnlockAsync() override { return mf::ENotImpl; }
  bool HasEventGenerator() override { return false; }
  std::uint32_t SetLowLatency() override { return mf::OK; }
  bool HasCodecAPI() override { return true; }

  std::uint32_t SetCodecValue(CodecSetting key, std::uint32_t v) override {
    switch (key) {
      case CodecSetting::LowLatencyMode:
        return enc_ ? mf::ENotAccepting : mf::OK;  // zero-latency tuning is always on
      case CodecSetting::DefaultBPictureCount:
        if (enc_) return mf::ENotAccepting;
        p_.i_bframe = static_cast<int>(v);
        return mf::OK;
      case CodecSetting::GOPSize:
        if (enc_) return mf::ENotAccepting;
        p_.i_keyint_max = v == 0 ? X264_KEYINT_MAX_INFINITE : static_cast<int>(v);
        return mf::OK;
      case CodecSetting::RateControlMode:
        if (enc_ || v > 1) return mf::EInvalidArg;
        cbr_ = v == 0;
        return mf::OK;
      case CodecSetting::MaxBitRate:
        if (v == 0) return mf::EInvalidArg;
        max_ = v;
        return applyRates();
      case CodecSetting::MeanBitRate:
        if (v == 0) return mf::EInvalidArg;
        mean_ = v;
        return applyRates();
      case CodecSetting::QualityVsSpeed:
        // The preset stays ultrafast: screen streaming favours speed.
        return v <= 100 ? mf::OK : mf::EInvalidArg;
      case CodecSetting::ForceKeyFrame:
        forceKey_ = v != 0;
        return mf::OK;
    }
    return mf::EInvalidArg;
  }

  std::uint32_t SetOutputType(const H264OutputType& t) override {
    if (enc_) return mf::ENotAccepting;
    if (t.width < 16 || t.height < 16 || (t.width & 1) || (t.height & 1) || t.fps <= 0)
      return mf::EInvalidMediaType;
    if (t.profile != mf::ProfileHigh && t.profile != mf::ProfileMain) return mf::EInvalidMediaType;
    out_ = t;
    haveOut_ = true;
    return mf::OK;
  }
  std::uint32_t SetInputType(const NV12InputType& t) override {
    if (enc_) return mf::ENotAccepting;
    if (!haveOut_) return mf::ETypeNotSet;
    if (t.width != out_.width || t.height != out_.height) return mf::EInvalidMediaType;
    in_ = t;
    haveIn_ = true;
    return mf::OK;
  }
  std::uint32_t GetOutputAvailableType(int index, H264OutputType& t) override {
    if (index != 0 || !haveOut_) return mf::ENotImpl;
    t = out_;
    return mf::OK;
  }
  OutputStreamInfo GetOutputStreamInfo() override { return {true, 0}; }

  std::uint32_t ProcessMessage(StreamMessage m) override {
    if (m == StreamMessage::StartOfStream) return enc_ ? mf::OK : mf::ETypeNotSet;
    if (enc_) return mf::OK;
    if (!haveOut_ || !haveIn_) return mf::ETypeNotSet;
    p_.i_width = out_.width;
    p_.i_height = out_.height;
    p_.i_fps_num = static_cast<std::uint32_t>(out_.fps);
    p_.i_fps_den = 1;
    p_.i_level_idc = out_.level ? *out_.level : -1;
    if (mean_ == 0) mean_ = out_.avgBitrate ? out_.avgBitrate : 2000000;
    setRateParams(p_);
    if (x264_param_apply_profile(&p_, out_.profile == mf::ProfileHigh ? "high" : "main") < 0)
      return mf::EInvalidMediaType;
    enc_ = x264_encoder_open(&p_);
    if (!enc_) return mf::EFail;
    return mf::OK;
  }

  std::uint32_t ProcessInput(ByteView nv12, std::int64_t time, std::int64_t,
                             bool forceKey) override {
    if (!enc_) return mf::ETypeNotSet;
    if (havePending_) return mf::ENotAccepting;
    const int w = out_.width, h = out_.height;
    const std::size_t ySize = static_cast<std::size_t>(w) * h;
    if (nv12.size() < ySize * 3 / 2) return mf::EInvalidArg;
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    pic.img.plane[0] = const_cast<std::uint8_t*>(nv12.data());
    pic.img.i_stride[0] = w;
    pic.img.plane[1] = const_cast<std::uint8_t*>(nv12.data()) + ySize;
    pic.img.i_stride[1] = w;
    pic.i_pts = time;
    pic.i_type = (forceKey || forceKey_) ? X264_TYPE_IDR : X264_TYPE_AUTO;
    forceKey_ = false;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(enc_, &nals, &count, &pic, &out);
    if (size < 0) return mf::EFail;
    pending_.clear();
    if (size > 0) {
      // With Annex B on, the payloads of one call lie back to back.
      pending_.assign(nals[0].p_payload, nals[0].p_payload + size);
    }
    havePending_ = true;
    return mf::OK;
  }

  std::uint32_t ProcessOutput(std::uint32_t, Bytes& out) override {
    if (!havePending_ || pending_.empty()) {
      havePending_ = false;
      return mf::ENeedMoreInput;
    }
    out = std::move(pending_);
    pending_.clear();
    havePending_ = false;
    return mf::OK;
  }

  std::uint32_t GetEvent(MediaEvent&) override { return mf::ENotImpl; }
  void Shutdown() override {}

 private:
  void setRateParams(x264_param_t& p) const {
    std::uint32_t peak = cbr_ ? mean_ : std::max(max_, mean_);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(mean_ / 1000);
    p.rc.i_vbv_max_bitrate = static_cast<int>(peak / 1000);
    p.rc.i_vbv_buffer_size = static_cast<int>(peak / 1000);  // one second
  }
  std::uint32_t applyRates() {
    if (!enc_) return mf::OK;
    x264_param_t cur;
    x264_encoder_parameters(enc_, &cur);
    setRateParams(cur);
    return x264_encoder_reconfig(enc_, &cur) < 0 ? mf::EInvalidArg : mf::OK;
  }

  x264_param_t p_{};
  x264_t* enc_ = nullptr;
  H264OutputType out_;
  NV12InputType in_;
  bool haveOut_ = false, haveIn_ = false;
  bool cbr_ = false, forceKey_ = false;
  std::uint32_t mean_ = 0, max_ = 0;
  Bytes pending_;
  bool havePending_ = false;
};

}  // namespace

std::unique_ptr<H264EncoderTransform> NewSoftwareH264Encoder() {
  return std::make_unique<x264Transform>();
}

MediaFramework& EncodingMediaFramework() {
  static const bool installed = [] {
    setSoftwareEncoderClass(&NewSoftwareH264Encoder);
    return true;
  }();
  (void)installed;
  return SystemMediaFramework();
}

}  // namespace qel::platform
