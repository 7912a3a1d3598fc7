// The H.264 decoder transform on OpenH264 (BSD-licensed, so the viewer's decoder carries no
// GPL code): Annex B access units in, NV12 or I420 pictures out (tight stride), one thread, no
// delay.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <wels/codec_api.h>

#include "platform/media/media.h"

namespace qel::platform {
namespace {

// The decoder configuration record's SPS and PPS as Annex B, which the decoder is given before
// the first access unit.
Bytes avccToAnnexB(ByteView avcc) {
  Bytes out;
  if (avcc.size() < 7 || avcc[0] != 1) return out;
  std::size_t pos = 5;
  for (int kind = 0; kind < 2; ++kind) {
    if (pos >= avcc.size()) return {};
    int count = kind == 0 ? (avcc[pos] & 0x1F) : avcc[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > avcc.size()) return {};
      std::size_t n = (static_cast<std::size_t>(avcc[pos]) << 8) | avcc[pos + 1];
      pos += 2;
      if (pos + n > avcc.size()) return {};
      static const std::uint8_t sc[] = {0, 0, 0, 1};
      out.insert(out.end(), sc, sc + 4);
      out.insert(out.end(), avcc.begin() + static_cast<std::ptrdiff_t>(pos),
                 avcc.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
  }
  return out;
}

std::atomic<std::unique_ptr<H264EncoderTransform> (*)()>& softwareEncoder() {
  static std::atomic<std::unique_ptr<H264EncoderTransform> (*)()> make{nullptr};
  return make;
}

class openH264Decoder final : public H264DecoderTransform {
 public:
  ~openH264Decoder() override {
    if (dec_) {
      dec_->Uninitialize();
      WelsDestroyDecoder(dec_);
    }
  }

  std::uint32_t SetLowLatency() override { return mf::OK; }  // it never holds pictures back

  std::uint32_t SetInputType(int width, int height, int, ByteView avcc) override {
    if (dec_ || width < 2 || height < 2) return mf::EInvalidMediaType;
    Bytes extra = avccToAnnexB(avcc);
    if (extra.empty()) return mf::EInvalidMediaType;
    if (WelsCreateDecoder(&dec_) != 0 || !dec_) {
      dec_ = nullptr;
      return mf::ENotImpl;
    }
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    if (dec_->Initialize(&p) != 0) return mf::EFail;
    int threads = 0;
    dec_->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
    w_ = width;
    h_ = height;
    // The parameter sets alone give no picture.
    if (!decode(extra)) return mf::EInvalidMediaType;
    return mf::OK;
  }

  std::uint32_t GetOutputAvailableType(int index, DecoderOutputType& t) override {
    if (!dec_) return mf::ETypeNotSet;
    if (index > 1) return mf::ENoEventsAvailable;  // no more types
    t = {};
    (index == 0 ? t.nv12 : t.i420) = true;
    t.defaultStride = w_;
    return mf::OK;
  }
  std::uint32_t SetOutputType(const DecoderOutputType& t) override {
    if (!dec_) return mf::ETypeNotSet;
    bool nv12 = t.nv12 && *t.nv12, i420 = t.i420 && *t.i420;
    if (nv12 == i420) return mf::EInvalidMediaType;
    i420_ = i420;
    outputSet_ = true;
    return mf::OK;
  }
  OutputStreamInfo GetOutputStreamInfo() override {
    return {true, static_cast<std::uint32_t>(w_ * h_ * 3 / 2)};
  }
  std::uint32_t ProcessMessage(StreamMessage) override {
    return dec_ && outputSet_ ? mf::OK : mf::ETypeNotSet;
  }

  std::uint32_t ProcessInput(ByteView annexB, std::int64_t, std::int64_t) override {
    if (!dec_ || !outputSet_) return mf::ETypeNotSet;
    if (annexB.empty()) return mf::EInvalidArg;
    if (have_) return mf::ENotAccepting;
    return decode(annexB) ? mf::OK : mf::EFail;
  }

  std::uint32_t ProcessOutput(std::uint32_t, Bytes& out) override {
    if (auto hr = take(); hr != mf::OK) return hr;
    copyPicture(out);
    return mf::OK;
  }

  std::uint32_t LendOutput(LentPlanes& out) override {
    if (!i420_) return mf::ENotImpl;  // NV12 is made, not lent
    if (auto hr = take(); hr != mf::OK) return hr;
    out = lent_;
    return mf::OK;
  }

 private:
  // The pending picture is taken: OK, ENeedMoreInput or EStreamChange.
  std::uint32_t take() {
    if (!dec_) return mf::ETypeNotSet;
    if (!have_) return mf::ENeedMoreInput;
    if (!held_ && (lent_.w != w_ || lent_.h != h_)) {
      // A new picture size: the caller takes the new output type, then the picture.
      w_ = lent_.w;
      h_ = lent_.h;
      held_ = true;
      return mf::EStreamChange;
    }
    held_ = false;
    have_ = false;
    return mf::OK;
  }

  // The decoder's planes cut to the picture (tight stride), as I420 or NV12.
  void copyPicture(Bytes& out) const {
    const int w = lent_.w, h = lent_.h;
    if (i420_) {
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      out.resize(static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch);
      std::uint8_t* d = out.data();
      for (int r = 0; r < h; ++r, d += w)
        std::memcpy(d, lent_.y + r * lent_.yStride, static_cast<std::size_t>(w));
      for (const std::uint8_t* p : {lent_.u, lent_.v})
        for (int r = 0; r < ch; ++r, d += cw)
          std::memcpy(d, p + r * lent_.uvStride, static_cast<std::size_t>(cw));
      return;
    }
    out.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    std::uint8_t* y = out.data();
    for (int r = 0; r < h; ++r)
      std::memcpy(y + static_cast<std::size_t>(r) * w, lent_.y + r * lent_.yStride,
                  static_cast<std::size_t>(w));
    std::uint8_t* uv = out.data() + static_cast<std::size_t>(w) * h;
    for (int r = 0; r < h / 2; ++r) {
      const std::uint8_t* u = lent_.u + r * lent_.uvStride;
      const std::uint8_t* v = lent_.v + r * lent_.uvStride;
      std::uint8_t* d = uv + static_cast<std::size_t>(r) * w;
      for (int x = 0; x < w / 2; ++x) {
        d[2 * x] = u[x];
        d[2 * x + 1] = v[x];
      }
    }
  }

  // Decodes one access unit (or parameter sets); a picture it completes stays in the decoder's
  // planes (valid until the next decode), which are kept for ProcessOutput or LendOutput.
  bool decode(ByteView data) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    DECODING_STATE st =
        dec_->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
    if (st != dsErrorFree) return false;
    if (info.iBufferStatus != 1) return true;
    const auto& b = info.UsrData.sSystemBuffer;
    if (b.iWidth < 2 || b.iHeight < 2 || !planes[0] || !planes[1] || !planes[2]) return false;
    lent_ = {planes[0], planes[1], planes[2], b.iStride[0], b.iStride[1], b.iWidth, b.iHeight};
    have_ = true;
    return true;
  }

  ISVCDecoder* dec_ = nullptr;
  LentPlanes lent_;  // the last picture decoded
  int w_ = 0, h_ = 0;
  bool outputSet_ = false, have_ = false, held_ = false, i420_ = false;
};

class linuxMediaFramework final : public MediaFramework {
 public:
  std::uint32_t EnumEncoders(std::uint32_t, bool,
                             std::vector<Activate<H264EncoderTransform>>& out) override {
    out.clear();  // no enumerable encoder transforms: the software class serves
    return mf::OK;
  }
  std::pair<std::uint32_t, std::unique_ptr<H264EncoderTransform>> CreateEncoderClass() override {
    auto make = softwareEncoder().load();
    if (!make) return {mf::ENotImpl, nullptr};
    return {mf::OK, make()};
  }
  std::pair<std::uint32_t, std::unique_ptr<H264DecoderTransform>> CreateDecoderClass() override {
    return {mf::OK, NewH264Decoder()};
  }
  std::uint32_t EnumDecoders(std::uint32_t,
                             std::vector<Activate<H264DecoderTransform>>& out) override {
    out.clear();
    return mf::OK;
  }

 protected:
  StartResult Startup() override { return {}; }
};

}  // namespace

std::unique_ptr<H264DecoderTransform> NewH264Decoder() {
  return std::make_unique<openH264Decoder>();
}

void setSoftwareEncoderClass(std::unique_ptr<H264EncoderTransform> (*make)()) {
  softwareEncoder().store(make);
}

MediaFramework& SystemMediaFramework() {
  static auto* mf = new linuxMediaFramework();  // never destroyed: streams may outlive exit
  return *mf;
}

}  // namespace qel::platform
