// The H.264 decoder transform on libavcodec: Annex B access units in, NV12 pictures out (tight
// stride), one thread, low delay.
#include <algorithm>
#include <atomic>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "platform/media/media.h"

namespace qel::platform {
namespace {

// The decoder configuration record's SPS and PPS as Annex B, which libavcodec takes as extra
// data for a stream whose packets carry start codes.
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

class avcodecDecoder final : public H264DecoderTransform {
 public:
  ~avcodecDecoder() override {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }

  std::uint32_t SetLowLatency() override {
    lowDelay_ = true;
    return mf::OK;
  }

  std::uint32_t SetInputType(int width, int height, int, ByteView avcc) override {
    if (ctx_ || width < 2 || height < 2) return mf::EInvalidMediaType;
    Bytes extra = avccToAnnexB(avcc);
    if (extra.empty()) return mf::EInvalidMediaType;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return mf::ENotImpl;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !pkt_) return mf::EFail;
    ctx_->width = width;
    ctx_->height = height;
    ctx_->thread_count = 1;
    if (lowDelay_) ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->extradata =
        static_cast<std::uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx_->extradata) return mf::EFail;
    std::memcpy(ctx_->extradata, extra.data(), extra.size());
    ctx_->extradata_size = static_cast<int>(extra.size());
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return mf::EInvalidMediaType;
    w_ = width;
    h_ = height;
    return mf::OK;
  }

  std::uint32_t GetOutputAvailableType(int index, DecoderOutputType& t) override {
    if (!ctx_) return mf::ETypeNotSet;
    if (index != 0) return mf::ENoEventsAvailable;  // no more types
    t.nv12 = true;
    t.defaultStride = w_;
    return mf::OK;
  }
  std::uint32_t SetOutputType(const DecoderOutputType& t) override {
    if (!ctx_) return mf::ETypeNotSet;
    if (!t.nv12 || !*t.nv12) return mf::EInvalidMediaType;
    outputSet_ = true;
    return mf::OK;
  }
  OutputStreamInfo GetOutputStreamInfo() override {
    return {true, static_cast<std::uint32_t>(w_ * h_ * 3 / 2)};
  }
  std::uint32_t ProcessMessage(StreamMessage) override {
    return ctx_ && outputSet_ ? mf::OK : mf::ETypeNotSet;
  }

  std::uint32_t ProcessInput(ByteView annexB, std::int64_t time, std::int64_t) override {
    if (!ctx_ || !outputSet_) return mf::ETypeNotSet;
    if (annexB.empty()) return mf::EInvalidArg;
    if (av_new_packet(pkt_, static_cast<int>(annexB.size())) < 0) return mf::EFail;
    std::memcpy(pkt_->data, annexB.data(), annexB.size());
    pkt_->pts = time;
    int rc = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (rc == AVERROR(EAGAIN)) return mf::ENotAccepting;
    if (rc < 0) return mf::EFail;
    return mf::OK;
  }

  std::uint32_t ProcessOutput(std::uint32_t, Bytes& out) override {
    if (!ctx_) return mf::ETypeNotSet;
    if (!held_) {
      int rc = avcodec_receive_frame(ctx_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return mf::ENeedMoreInput;
      if (rc < 0) return mf::EFail;
      if (frame_->width != w_ || frame_->height != h_) {
        // A new picture size: the caller takes the new output type, then the picture.
        w_ = frame_->width;
        h_ = frame_->height;
        held_ = true;
        return mf::EStreamChange;
      }
    }
    held_ = false;
    bool ok = toNV12(out);
    av_frame_unref(frame_);
    return ok ? mf::OK : mf::EFail;
  }

 private:
  bool toNV12(Bytes& out) const {
    auto fmt = static_cast<AVPixelFormat>(frame_->format);
    if (fmt != AV_PIX_FMT_YUV420P && fmt != AV_PIX_FMT_YUVJ420P) return false;
    const int w = w_, h = h_;
    out.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    std::uint8_t* y = out.data();
    for (int r = 0; r < h; ++r)
      std::memcpy(y + static_cast<std::size_t>(r) * w, frame_->data[0] + r * frame_->linesize[0],
                  static_cast<std::size_t>(w));
    std::uint8_t* uv = out.data() + static_cast<std::size_t>(w) * h;
    for (int r = 0; r < h / 2; ++r) {
      const std::uint8_t* u = frame_->data[1] + r * frame_->linesize[1];
      const std::uint8_t* v = frame_->data[2] + r * frame_->linesize[2];
      std::uint8_t* d = uv + static_cast<std::size_t>(r) * w;
      for (int x = 0; x < w / 2; ++x) {
        d[2 * x] = u[x];
        d[2 * x + 1] = v[x];
      }
    }
    return true;
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int w_ = 0, h_ = 0;
  bool lowDelay_ = false, outputSet_ = false, held_ = false;
};

std::atomic<std::unique_ptr<H264EncoderTransform> (*)()>& softwareEncoder() {
  static std::atomic<std::unique_ptr<H264EncoderTransform> (*)()> make{nullptr};
  return make;
}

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
    if (!avcodec_find_decoder(AV_CODEC_ID_H264)) return {mf::ENotImpl, nullptr};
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
  return std::make_unique<avcodecDecoder>();
}

void setSoftwareEncoderClass(std::unique_ptr<H264EncoderTransform> (*make)()) {
  softwareEncoder().store(make);
}

MediaFramework& SystemMediaFramework() {
  static auto* mf = new linuxMediaFramework();  // never destroyed: streams may outlive exit
  return *mf;
}

}  // namespace qel::platform
