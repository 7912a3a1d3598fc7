#include "screen/h264/decoder.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "platform/media/media.h"
#include "screen/h264/kernels.h"
#include "screen/protocol/records.h"

namespace qel::screen {

const Error& errStreamChange = *new Error("MF_E_TRANSFORM_STREAM_CHANGE");

namespace mf = platform::mf;

namespace {

constexpr std::uint8_t kMsgPixels = 30;  // raw RGBA pixels for the UI

Error hrError(std::string_view what, std::uint32_t hr) {
  return Error(fmt::format("{}: 0x{:08x}", what, hr));
}

// Length-prefixed NAL units as Annex B; the input as it is when nothing converts.
Bytes sampleToAnnexB(ByteView s) {
  Bytes out;
  out.reserve(s.size() + 16);
  std::size_t pos = 0;
  while (s.size() - pos >= 4) {
    std::size_t n = (std::size_t{s[pos]} << 24) | (std::size_t{s[pos + 1]} << 16) |
                    (std::size_t{s[pos + 2]} << 8) | s[pos + 3];
    pos += 4;
    if (n == 0 || n > s.size() - pos) break;
    static const std::uint8_t sc[] = {0, 0, 0, 1};
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(pos),
               s.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  if (out.empty()) out.assign(s.begin(), s.end());
  return out;
}

}  // namespace

Error mfEnsure(platform::MediaFramework& m) {
  auto r = m.Ensure();
  if (r.hr == mf::OK) return {};
  return Error(fmt::format("MFStartup: 0x{:08x} {}", r.hr, r.systemError));
}

Result<std::unique_ptr<mfH264Decoder>> newMFH264Decoder(int w, int h, ByteView avcc,
                                                        platform::MediaFramework* m,
                                                        const Logger& log) {
  if (w < 2 || h < 2 || avcc.size() < 8)
    return Unexpected(Error("h264 decoder needs size and avcC"));
  if (!m) m = &platform::SystemMediaFramework();
  if (auto err = mfEnsure(*m)) return Unexpected(err);
  std::unique_ptr<mfH264Decoder> d(new mfH264Decoder());
  auto [chr, cls] = m->CreateDecoderClass();
  if (chr == mf::OK && cls) {
    d->tf_ = std::move(cls);
    d->kind = "cms";
  } else {
    std::vector<platform::Activate<platform::H264DecoderTransform>> found;
    auto hr = m->EnumDecoders(mf::EnumSyncMFT | mf::EnumSortAndFilter, found);
    if (hr == mf::OK && !found.empty()) {
      auto [ahr, t] = found.front().activate();
      if (ahr == mf::OK && t) {
        d->tf_ = std::move(t);
        d->kind = "enum";
      } else {
        hr = ahr ? ahr : mf::EPointer;
      }
    } else if (hr == mf::OK) {
      hr = chr ? chr : mf::EPointer;
    }
    if (!d->tf_) return Unexpected(hrError("CMSH264DecoderMFT", hr));
  }
  log.Info("h264 viewer decoder", {{"mft", d->kind}});
  d->w = w;
  d->h = h;
  d->avcc.assign(avcc.begin(), avcc.end());
  d->stride = w;
  d->dur = 333333;
  d->time = 0;
  if (auto err = d->configure()) {
    d->Close();
    return Unexpected(err);
  }
  return d;
}

mfH264Decoder::~mfH264Decoder() {
  Close();
}

void mfH264Decoder::Close() {
  tf_.reset();
}

Error mfH264Decoder::configure() {
  tf_->SetLowLatency();
  if (avcc.empty()) return Error("empty blob");
  if (auto hr = tf_->SetInputType(w, h, 30, avcc); hr != mf::OK)
    return hrError("decode SetInputType", hr);
  if (auto err = bindOutput()) return err;
  tf_->ProcessMessage(platform::StreamMessage::BeginStreaming);
  if (auto hr = tf_->ProcessMessage(platform::StreamMessage::StartOfStream); hr != mf::OK)
    return hrError("decode StartOfStream", hr);
  return {};
}

Error mfH264Decoder::bindOutput() {
  // I420 first, then NV12 (a subtype that cannot be read counts as NV12).
  for (bool planar : {true, false}) {
    for (int i = 0; i < 8; ++i) {
      platform::DecoderOutputType t;
      if (tf_->GetOutputAvailableType(i, t) != mf::OK) break;
      bool isI420 = t.i420.value_or(false);
      if (planar ? !isI420 : (isI420 || (t.nv12 && !*t.nv12))) continue;
      if (tf_->SetOutputType(t) != mf::OK) continue;
      i420 = isI420;
      if (t.defaultStride && *t.defaultStride >= w) stride = *t.defaultStride;
      auto info = tf_->GetOutputStreamInfo();
      provides_ = info.providesSamples;
      std::size_t whole = static_cast<std::size_t>(stride) * h +
                          (i420 ? 2 * static_cast<std::size_t>((stride + 1) / 2) * ((h + 1) / 2)
                                : static_cast<std::size_t>(stride) * (h / 2));
      outSize_ = info.size < 4096 ? static_cast<std::uint32_t>(whole) : info.size;
      return {};
    }
  }
  return Error("h264 decoder has no NV12 output");
}

// The next picture: I420 planes lent where the transform lends them, else a copy taken into
// scratch_ and swapped with picture_ (the two buffers are reused from frame to frame).
Result<bool> mfH264Decoder::outputOnce() {
  auto check = [](std::uint32_t hr, std::string_view what) -> Result<bool> {
    if (hr == mf::ENeedMoreInput) return false;
    if (hr == mf::EStreamChange) return Unexpected(errStreamChange);
    if (hr != mf::OK) return Unexpected(hrError(what, hr));
    return true;
  };
  if (i420 && lends_) {
    platform::H264DecoderTransform::LentPlanes p;
    auto hr = tf_->LendOutput(p);
    if (hr != mf::ENotImpl) {
      auto r = check(hr, "decode LendOutput");
      if (r && *r) {
        lent_ = p;
        lentHeld_ = true;
      }
      return r;
    }
    lends_ = false;  // this transform only copies
  }
  auto r = check(tf_->ProcessOutput(provides_ ? 0 : outSize_, scratch_), "decode ProcessOutput");
  if (!r || !*r) return r;
  if (scratch_.empty()) return Unexpected(Error("decode ProcessOutput empty"));
  std::swap(scratch_, picture_);
  lentHeld_ = false;
  return true;
}

Result<bool> mfH264Decoder::output() {
  auto r = outputOnce();
  if (r || !Is(r.error(), errStreamChange)) return r;
  if (auto err = bindOutput()) return Unexpected(err);
  return outputOnce();
}

Result<bool> mfH264Decoder::decodePicture(ByteView sample) {
  if (!tf_ || sample.empty()) return Unexpected(Error("nil decoder"));
  Bytes annex = sampleToAnnexB(sample);
  auto t = time;
  time += dur;
  if (auto hr = tf_->ProcessInput(annex, t, dur); hr != mf::OK)
    return Unexpected(hrError("decode ProcessInput", hr));
  // Drain: only the newest picture is kept.
  bool kept = false;
  while (true) {
    auto r = output();
    if (!r) {
      if (kept) break;
      return Unexpected(r.error());
    }
    if (!*r) break;
    kept = true;
  }
  if (!kept) return false;
  if (lentHeld_) {
    const auto& p = lent_;
    if (!p.y || !p.u || !p.v || p.w < w || p.h < h || p.yStride < w || p.uvStride < (w + 1) / 2)
      return Unexpected(Error(fmt::format("i420 planes do not fit ({}x{}, strides {} {})", p.w, p.h,
                                          p.yStride, p.uvStride)));
    return true;
  }
  if (i420 ? !i420Stride(picture_.size(), w, h, stride)
           : !nv12Stride(picture_.size(), w, h, stride))
    return Unexpected(
        Error(fmt::format("nv12 convert failed ({} bytes, stride {})", picture_.size(), stride)));
  return true;
}

Result<std::optional<Bytes>> mfH264Decoder::Decode(ByteView sample) {
  auto r = decodePicture(sample);
  if (!r) return Unexpected(r.error());
  if (!*r) return std::optional<Bytes>{};
  Bytes out(static_cast<std::size_t>(w) * h * 4);
  convertPicture(w, h, out.data());
  return std::optional<Bytes>(std::move(out));
}

std::optional<int> i420Stride(std::size_t size, int w, int h, int stride) {
  if (w < 2 || h < 2) return std::nullopt;
  auto need = [&](int s) {
    return static_cast<std::size_t>(s) * h +
           2 * static_cast<std::size_t>((s + 1) / 2) * static_cast<std::size_t>((h + 1) / 2);
  };
  if (stride < w) stride = w;
  if (size < need(stride)) {
    if (size < need(w)) return std::nullopt;
    stride = w;
  }
  return stride;
}

std::optional<int> nv12Stride(std::size_t size, int w, int h, int stride) {
  if (w < 2 || h < 2) return std::nullopt;
  if (stride < w) stride = w;
  if (size < static_cast<std::size_t>(stride) * (h + h / 2)) {
    if (size < static_cast<std::size_t>(w) * h * 3 / 2) return std::nullopt;
    stride = w;
  }
  // The last chroma pair read decides whether every read lies inside the buffer.
  std::size_t lastPair = static_cast<std::size_t>(h) * stride +
                         static_cast<std::size_t>((h - 1) / 2) * stride +
                         static_cast<std::size_t>((w - 1) & ~1);
  if (lastPair + 1 >= size) return std::nullopt;
  return stride;
}

namespace {

// RGBA of the top-left outW x outH pixels of an NV12 picture, written to out.
void convertRows(ByteView nv12, int h, int stride, int outW, int outH, std::uint8_t* out) {
  const std::uint8_t* base = nv12.data();
  const std::size_t ySize = static_cast<std::size_t>(h) * stride;
  const auto& k = detail::kernels();
  for (int y = 0; y < outH; ++y) {
    k.rgbaRow(base + static_cast<std::size_t>(y) * stride,
              base + ySize + static_cast<std::size_t>(y / 2) * stride,
              out + static_cast<std::size_t>(y) * outW * 4, outW);
  }
}

// The same from I420 planes.
void convertRowsI420(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                     std::size_t yStride, std::size_t uvStride, int outW, int outH,
                     std::uint8_t* out) {
  const auto& k = detail::kernels();
  for (int r = 0; r < outH; ++r) {
    std::size_t c = static_cast<std::size_t>(r / 2) * uvStride;
    k.rgbaRowPlanar(y + static_cast<std::size_t>(r) * yStride, u + c, v + c,
                    out + static_cast<std::size_t>(r) * outW * 4, outW);
  }
}

}  // namespace

void mfH264Decoder::convertPicture(int outW, int outH, std::uint8_t* out) const {
  if (lentHeld_) {
    convertRowsI420(lent_.y, lent_.u, lent_.v, static_cast<std::size_t>(lent_.yStride),
                    static_cast<std::size_t>(lent_.uvStride), outW, outH, out);
  } else if (i420) {
    // One buffer: Y rows of st bytes, then U and V of (st + 1) / 2 bytes a row.
    const int st = *i420Stride(picture_.size(), w, h, stride);
    const std::size_t cs = static_cast<std::size_t>((st + 1) / 2);
    const std::uint8_t* u = picture_.data() + static_cast<std::size_t>(h) * st;
    convertRowsI420(picture_.data(), u, u + cs * static_cast<std::size_t>((h + 1) / 2),
                    static_cast<std::size_t>(st), cs, outW, outH, out);
  } else {
    convertRows(picture_, h, *nv12Stride(picture_.size(), w, h, stride), outW, outH, out);
  }
}

Bytes nv12ToRGBA(ByteView nv12, int w, int h, int stride) {
  auto st = nv12Stride(nv12.size(), w, h, stride);
  if (!st) return {};
  Bytes out(static_cast<std::size_t>(w) * h * 4);
  convertRows(nv12, h, *st, w, h, out.data());
  return out;
}

Bytes cropViewRGBA(Bytes rgba, int srcW, int viewW, int viewH) {
  if (viewW <= 1 || viewH <= 1 || srcW < viewW) return rgba;
  std::size_t rowIn = static_cast<std::size_t>(srcW) * 4,
              rowOut = static_cast<std::size_t>(viewW) * 4;
  if (rgba.size() < rowIn * viewH) return rgba;
  if (srcW == viewW && rgba.size() == rowOut * viewH) return rgba;
  Bytes out(rowOut * viewH);
  for (int y = 0; y < viewH; ++y)
    std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(rowIn * y), rowOut,
                out.begin() + static_cast<std::ptrdiff_t>(rowOut * y));
  return out;
}

pixelDecoder::pixelDecoder(platform::MediaFramework* m, Logger log)
    : mf_(m), log_(std::move(log)) {}

pixelDecoder::~pixelDecoder() {
  Close();
}

std::optional<Bytes> pixelDecoder::Frame(ByteView payload) {
  auto f = DecodeFrameV2(payload);
  const auto& m = f.meta;
  if (m.Codec != "h264" || m.Width <= 1 || m.Height <= 1 || f.sample.empty()) return std::nullopt;
  if (m.Width > 65535 || m.Height > 65535) return std::nullopt;
  std::lock_guard lk(mu_);
  int w = static_cast<int>(m.Width), h = static_cast<int>(m.Height);
  bool fits = dec_ && w_ == w && h_ == h && avcc_ == m.AvcC;
  if (!fits) {
    if (!m.Keyframe || m.AvcC.empty()) return std::nullopt;
    auto raw = Base64Decode(m.AvcC);
    if (!raw || raw->size() < 8) return std::nullopt;
    dec_.reset();
    auto d = newMFH264Decoder(w, h, *raw, mf_, log_);
    if (!d) return std::nullopt;
    dec_ = std::move(*d);
    w_ = w;
    h_ = h;
    avcc_ = m.AvcC;
    mft_ = dec_->kind;
    waits_ = 0;
    sawFrame_ = false;
    told_ = false;
  }
  auto pic = dec_->decodePicture(f.sample);
  if (!pic) return std::nullopt;
  if (!*pic) {
    ++waits_;
    return std::nullopt;
  }
  if (!sawFrame_) {
    sawFrame_ = true;
    log_.Info("h264 viewer first frame", {{"need_more_before", waits_}});
  }
  // The conversion of the visible part alone equals the conversion cropped afterwards.
  int outW = w, outH = h;
  if (m.ViewW > 1 && m.ViewW <= m.Width && m.ViewH > 1 && m.ViewH <= m.Height) {
    outW = static_cast<int>(m.ViewW);
    outH = static_cast<int>(m.ViewH);
  }
  // Every byte of the message is written below, so a handed-back one is only resized. The room
  // for 4 more bytes keeps the viewer's delay, appended after, from moving the picture.
  const std::size_t need = 5 + static_cast<std::size_t>(outW) * outH * 4;
  Bytes msg = std::move(spare_);
  spare_ = Bytes();
  if (msg.capacity() < need + 4) {
    msg = Bytes();
    msg.reserve(need + 4);
  }
  msg.resize(need);
  msg[0] = kMsgPixels;
  msg[1] = static_cast<std::uint8_t>(outW >> 8);
  msg[2] = static_cast<std::uint8_t>(outW);
  msg[3] = static_cast<std::uint8_t>(outH >> 8);
  msg[4] = static_cast<std::uint8_t>(outH);
  dec_->convertPicture(outW, outH, msg.data() + 5);
  return msg;
}

void pixelDecoder::giveBack(Bytes msg) {
  std::lock_guard lk(mu_);
  if (msg.capacity() > spare_.capacity()) spare_ = std::move(msg);
}

std::optional<pixelDecoder::firstWait> pixelDecoder::takeFirstWait() {
  std::lock_guard lk(mu_);
  if (!dec_ || !sawFrame_ || told_) return std::nullopt;
  told_ = true;
  return firstWait{mft_.empty() ? "unknown" : mft_, waits_};
}

void pixelDecoder::Close() {
  std::lock_guard lk(mu_);
  dec_.reset();
  spare_ = Bytes();
}

}  // namespace qel::screen
