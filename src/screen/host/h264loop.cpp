#include "screen/host/h264loop.h"

#include <algorithm>

#include "base/encoding.h"
#include "platform/media/media.h"
#include "product/product.h"
#include "screen/carrier/carrier.h"
#include "screen/h264/bitstream.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/tuning/codec.h"
#include "screen/tuning/constants.h"

namespace qel::screen {
namespace {

constexpr int kH264FailLimit = 8;
constexpr double kStillBoost = 2.5;
constexpr auto kPeriodicKeySlowSend = std::chrono::milliseconds(600);

class msgCarrierLink final : public carrierLink {
 public:
  explicit msgCarrierLink(std::shared_ptr<MsgCarrier> c) : c_(std::move(c)) {}
  bool Writing() const override { return c_->Writing(); }
  Error WriteFrameDroppable(std::uint8_t type, ByteView payload) override {
    return c_->WriteFrameDroppable(type, payload);
  }
  bool ConsumeKeyframe() override { return c_->ConsumeKeyframe(); }

 private:
  std::shared_ptr<MsgCarrier> c_;
};

}  // namespace

std::shared_ptr<carrierLink> carrierLinkOf(const ConnPtr& conn) {
  if (auto c = std::dynamic_pointer_cast<MsgCarrier>(conn))
    return std::make_shared<msgCarrierLink>(c);
  return std::dynamic_pointer_cast<carrierLink>(conn);
}

H264Encoders withDefaultEncoders(H264Encoders e) {
  if (!e.Available)
    e.Available = [] { return h264EncoderAvailable(platform::EncodingMediaFramework()); };
  if (!e.New) {
    e.New = [](int w, int h, int fps, int quality) { return newMFH264Encoder(w, h, fps, quality); };
  }
  return e;
}

std::vector<std::string> hostCodecsFor(int product_line, const H264Encoders& encoders) {
  if (product_line == product::LineV2 && encoders.Available && encoders.Available())
    return {"h264", "jpeg"};
  return {"jpeg"};
}

h264Loop::h264Loop(h264Deps deps, Clock& clock) : d_(std::move(deps)), clock_(clock) {}

h264Loop::~h264Loop() {
  close();
}

void h264Loop::close() {
  if (enc_) enc_->Close();
  enc_.reset();
  converted_.reset();
}

void h264Loop::toJPEG() {
  d_.settings->SetCodec("jpeg");
  d_.remembered->Store("jpeg");
  WriteLiveScreenCodec("jpeg", product::Current(), product::ConfigDir());
}

h264Loop::result h264Loop::encode(const hostEncodeJob& job, const RGBAImage& img, bool changed,
                                  stillAction& action, int fps, int tuned, TimePoint now,
                                  Duration lastSend, const frameChanges* since) {
  // Back-pressure: a busy carrier skips frames until a key frame is due.
  if (d_.carrier && d_.carrier->Writing() && !needKey) {
    if (lastKeyAt_ && now - *lastKeyAt_ >= h264KeyframeInterval) {
      needKey = true;
    } else {
      d_.dropped->fetch_add(1);
      return {};
    }
  }

  // The encoder for this size, rate and quality.
  auto ib = img.Bounds();
  const int w = codedH264Size(ib.Width()), h = codedH264Size(ib.Height());
  const int rate = std::max(fps, 5);
  const int quality = std::clamp(tuned, 20, 95);
  if (enc_ && enc_->w == w && enc_->h == h) {
    if (enc_->fps != rate) {
      int from = enc_->fps;
      if (enc_->SetRate(rate, enc_->quality))
        d_.log.Info("h264 rate", {{"fps_from", from}, {"fps", rate}});
    }
    if (enc_->fps == rate && enc_->quality != quality) {
      int from = enc_->quality;
      if (enc_->Retune(quality))
        d_.log.Info("h264 retune", {{"quality_from", from}, {"quality", quality}});
    }
  }
  if (!(enc_ && enc_->w == w && enc_->h == h && enc_->fps == rate && enc_->quality == quality)) {
    close();
    auto e = d_.encoders.New(w, h, rate, quality);
    if (!e) {
      d_.log.Info("h264 encoder unavailable, jpeg fallback", {{"err", e.error()}});
      toJPEG();
      return {result::jpeg};
    }
    enc_ = std::move(*e);
    d_.log.Info("h264 encoder", {{"w", enc_->w},
                                 {"h", enc_->h},
                                 {"fps", enc_->fps},
                                 {"quality", enc_->quality},
                                 {"settings", enc_->Settings()}});
    fail_ = 0;
    needKey = true;
  }

  // Key frames: after a path change, for a new encoder or picture, and now and then while the
  // screen stands still and sends are quick.
  if (d_.carrier && d_.carrier->ConsumeKeyframe()) needKey = true;
  if (action == stillSharpH264 && needKey) action = stillEncode;
  const bool refine = action == stillSharpH264;
  bool boosted = refine && enc_->BoostForStill(kStillBoost);
  bool forceKey = false;
  bool periodic = !changed && (!lastKeyAt_ || now - *lastKeyAt_ >= h264KeyframeInterval);
  if (!refine) forceKey = needKey || (periodic && lastSend <= kPeriodicKeySlowSend);
  if (!forceKey && periodic && lastSend > kPeriodicKeySlowSend) lastKeyAt_ = now;

  const bool wasAsync = enc_->async;
  // The encoder keeps the picture it took last: the changes are enough when they are relative
  // to that very frame (compared by owner, so a new frame at a freed one's address never is).
  const std::vector<Rect>* rects = nullptr;
  if (since && since->base && !converted_.owner_before(since->base) &&
      !since->base.owner_before(converted_))
    rects = &since->rects;
  auto out = enc_->Encode(&img, forceKey, rects);
  if (since && since->frame.get() == &img)
    converted_ = since->frame;
  else
    converted_.reset();
  if (boosted && !enc_->Retune(enc_->quality)) {
    auto mean = h264Bitrate(w, h, rate, enc_->quality);
    enc_->applyBitrates(mean, h264Peak(mean));
  }
  if (wasAsync && !enc_->async)
    d_.log.Info("h264 hardware encoder failed, software encoder", {{"settings", enc_->Settings()}});
  ++frameSeq_;

  if (!out) {
    if (++fail_ < kH264FailLimit) return {};
    d_.log.Info("h264 encode failed, jpeg fallback", {{"err", out.error()}});
    close();
    toJPEG();
    return {result::jpeg};
  }
  if (out->sample.empty()) return {};
  if (refine)
    d_.log.Info("h264 still refine", {{"nal_bytes", out->sample.size()}, {"boosted", boosted}});
  FrameV2Meta m;
  m.Seq = frameSeq_;
  m.Codec = "h264";
  m.Width = enc_->w;
  m.Height = enc_->h;
  m.ViewW = ib.Width() & ~1;
  m.ViewH = ib.Height() & ~1;
  m.Backend = job.meta.Mode;
  m.Keyframe = out->keyframe;
  m.TimestampUS =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.WallNow().time_since_epoch())
          .count();
  m.AvcCodec = enc_->avcCodec;
  if (!enc_->avcc.empty()) m.AvcC = Base64Encode(enc_->avcc);
  d_.settings->SetFrameSize(static_cast<int>(m.ViewW), static_cast<int>(m.ViewH));
  result r{result::frame, EncodeFrameV2(out->sample, m), out->keyframe, refine};
  if (out->keyframe) {
    lastKeyAt_ = now;
    needKey = false;
  }
  fail_ = 0;
  return r;
}

Error h264Loop::send(const result& r) {
  if (!r.keyframe && d_.carrier) return d_.carrier->WriteFrameDroppable(MsgFrameV2, r.payload);
  return d_.write(MsgFrameV2, r.payload);
}

void h264Loop::adapt(int quality, double sendMS, std::int64_t skipped) {
  if (!enc_ || enc_->quality == quality) return;
  if (enc_->Retune(quality))
    d_.log.Info("h264 adapt", {{"quality", quality}, {"send_ms", sendMS}, {"skipped", skipped}});
}

}  // namespace qel::screen
