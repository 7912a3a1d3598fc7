// H.264 of a 1920x1080 office screen whose window text changes from frame to frame: our encoder
// (RGBA in, stream sample out) beside libx264 itself on the same pictures already in NV12, and
// our viewer decoder (stream frame in, cropped RGBA out) beside libavcodec itself on the same
// access units. Run on one core: taskset -c 0 build/<preset>/bench/h264/h264_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "base/clock.h"
#include "base/encoding.h"
#include "common/screen_image.h"
#include "h264/openh264_raw.h"
#include "platform/fake/fake_h264.h"
#include "platform/media/media.h"
#include "screen/h264/bitstream.h"
#include "screen/h264/decoder.h"
#include "screen/h264/encoder.h"
#include "screen/h264/kernels.h"
#include "screen/protocol/records.h"
#include "screen/tuning/tiles.h"

namespace {

using namespace qel;
using namespace qel::screen;

constexpr int kW = 1920, kH = 1080, kFrames = 16, kFPS = 24, kQuality = 78;

// kFrames pictures: the same desktop, the text of both windows changing each frame.
const std::vector<std::shared_ptr<RGBAImage>>& pictures() {
  static const auto pics = [] {
    std::vector<std::shared_ptr<RGBAImage>> v;
    for (int i = 0; i < kFrames; ++i) {
      auto s = bench::MakeScreenImage(kW, kH, static_cast<unsigned>(1 + i));
      auto img = std::make_shared<RGBAImage>(Rect{0, 0, kW, kH});
      std::memcpy(img->Pix(), s.rgba.data(), s.rgba.size());
      v.push_back(img);
    }
    return v;
  }();
  return pics;
}

// kFrames pictures of one desktop where a line of text grows by a word per frame (typing).
const std::vector<std::shared_ptr<RGBAImage>>& typing() {
  static const auto pics = [] {
    std::vector<std::shared_ptr<RGBAImage>> v;
    auto s = bench::MakeScreenImage(kW, kH, 1);
    for (int i = 0; i < kFrames; ++i) {
      for (int x = 180 + i * 40; x < 180 + i * 40 + 34; ++x)
        for (int y = 650; y < 661; ++y)
          if ((x * 7 + y * 3) % 5 < 2) std::memset(s.at(x, y), 30, 3);
      auto img = std::make_shared<RGBAImage>(Rect{0, 0, kW, kH});
      std::memcpy(img->Pix(), s.rgba.data(), s.rgba.size());
      v.push_back(img);
    }
    return v;
  }();
  return pics;
}

h264Env softwareOnly() {
  h264Env env;
  env.hwSetting = [] { return std::optional<std::string>("0"); };
  return env;
}

// The changed rectangles of each picture against the one before it (the last against the first
// for the wrap-around), as the host's tile map gives them.
std::vector<std::vector<Rect>> damageOf(const std::vector<std::shared_ptr<RGBAImage>>& pics) {
  std::vector<std::vector<Rect>> d;
  for (std::size_t i = 0; i < pics.size(); ++i)
    d.push_back(diffTiles(*pics[(i + pics.size() - 1) % pics.size()], *pics[i]).rects());
  return d;
}

// A digest of the first kDigestFrames samples of a run (one key frame interval; each AVCC sample
// as the stream carries it), folded to 48 bits so that a counter holds it exactly: equal digests
// show that ours and the anchor made the same stream, i.e. did the same encoding work.
constexpr std::size_t kDigestFrames = kFPS * 10;
struct streamDigest {
  std::uint64_t h = 1469598103934665603ull;
  std::size_t n = 0;
  void add(ByteView sample) {
    if (n++ >= kDigestFrames) return;
    for (std::uint8_t b : sample) h = (h ^ b) * 1099511628211ull;
  }
  double value() const { return static_cast<double>(h & ((1ull << 48) - 1)); }
};

// The CPU time of the calling thread: beside the wall time, it leaves out the time the thread
// waits for a core on a loaded machine.
std::chrono::nanoseconds threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// One frame interval in 100 ns ticks: the time stamps both encoders are given.
constexpr std::int64_t kTick = 10000000 / kFPS;

void BM_EncodeOurs(benchmark::State& state) {
  // The encoder stamps frames from its clock: a test clock moved one frame interval per frame
  // gives it the same time stamps as the libx264 anchor, so both make the same stream.
  FakeClock clock;
  h264Env env = softwareOnly();
  env.clock = &clock;
  auto enc = newMFH264Encoder(kW, kH, kFPS, kQuality, env);
  if (!enc) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  const auto& pics = state.range(0) ? typing() : pictures();
  const auto damage = damageOf(pics);
  const bool withDamage = state.range(1) != 0;
  double changed = 0;
  for (const auto& rs : damage)
    for (const Rect& r : rs) changed += static_cast<double>(r.Width()) * r.Height();
  std::size_t i = 0, bytes = 0, deltas = 0, keyBytes = 0;
  streamDigest digest;
  for (auto _ : state) {
    const std::vector<Rect>* rects = withDamage ? &damage[i % kFrames] : nullptr;
    auto out = (*enc)->Encode(pics[i % kFrames].get(), i == 0, rects);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    if (!out->keyframe) bytes += out->sample.size(), ++deltas;
    digest.add(out->sample);
    if (i == 0) keyBytes = out->sample.size();
    ++i;
    clock.Advance(std::chrono::nanoseconds(kTick * 100));
  }
  state.counters["delta_bytes"] = deltas ? static_cast<double>(bytes) / deltas : 0;
  state.counters["key_bytes"] = static_cast<double>(keyBytes);
  state.counters["digest"] = digest.value();
  state.counters["changed_share"] = changed / kFrames / (static_cast<double>(kW) * kH);
  state.counters["bitrate"] =
      static_cast<double>(h264Bitrate((*enc)->w, (*enc)->h, kFPS, kQuality));
  state.SetItemsProcessed(state.iterations());
}

// libx264 opened with exactly the parameters our software encoder transform gives it
// (src/platform/media/x264_encoder.cpp with the settings src/screen/h264/encoder.cpp makes):
// 100 ns time base, constant-rate input, one thread, no slices, peak-limited average rate, the
// level for the size and rate, High profile.
x264_t* openRawX264(int w, int h) {
  auto mean = h264Bitrate(w, h, kFPS, kQuality);
  auto peak = h264Peak(mean);
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_lookahead_threads = 1;
  p.i_log_level = X264_LOG_NONE;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_aud = 0;
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10000000;
  p.i_csp = X264_CSP_I420;
  p.i_bframe = 0;
  p.i_keyint_max = kFPS * 10;
  p.i_width = w;
  p.i_height = h;
  p.i_fps_num = kFPS;
  p.i_fps_den = 1;
  p.i_level_idc = h264Level(w, h, kFPS, peak);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(mean / 1000);
  p.rc.i_vbv_max_bitrate = static_cast<int>(peak / 1000);
  p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
  x264_param_apply_profile(&p, "high");
  return x264_encoder_open(&p);
}

// libx264 opened as above at the coded size, fed NV12 frames numbered from 0 (frame 0 a key
// frame, time stamps one frame interval apart).
class rawX264 {
 public:
  rawX264() : w_(codedH264Size(kW)), h_(codedH264Size(kH)), enc_(openRawX264(w_, h_)) {
    x264_picture_init(&in_);
    in_.img.i_csp = X264_CSP_NV12;
    in_.img.i_plane = 2;
    in_.img.i_stride[0] = in_.img.i_stride[1] = w_;
  }
  ~rawX264() {
    if (enc_) x264_encoder_close(enc_);
  }
  rawX264(const rawX264&) = delete;
  rawX264& operator=(const rawX264&) = delete;

  bool ok() const { return enc_ != nullptr; }
  // Encodes frame i from nv12; the stream bytes of the call, empty on failure.
  ByteView encode(std::uint8_t* nv12, std::size_t i) {
    in_.img.plane[0] = nv12;
    in_.img.plane[1] = nv12 + static_cast<std::size_t>(w_) * h_;
    in_.i_pts = static_cast<std::int64_t>(i) * kTick;
    in_.i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals;
    int n;
    int size = x264_encoder_encode(enc_, &nals, &n, &in_, &out_);
    if (size <= 0) return {};
    return ByteView(nals[0].p_payload, static_cast<std::size_t>(size));  // back to back
  }
  bool lastWasKey() const { return out_.b_keyframe != 0; }

 private:
  int w_, h_;
  x264_t* enc_;
  x264_picture_t in_{}, out_{};
};

// Runs libx264 over the pictures; nv12Of gives the NV12 picture of frame i (timed with it).
template <class F>
void runRawX264(benchmark::State& state, F&& nv12Of) {
  rawX264 enc;
  if (!enc.ok()) {
    state.SkipWithError("x264_encoder_open");
    return;
  }
  std::size_t i = 0, bytes = 0, deltas = 0;
  streamDigest digest;
  for (auto _ : state) {
    ByteView got = enc.encode(nv12Of(i % kFrames), i);
    if (got.empty()) {
      state.SkipWithError("x264_encoder_encode");
      break;
    }
    if (!enc.lastWasKey()) bytes += got.size(), ++deltas;
    if (i < kDigestFrames) {  // the anchor's stream, in the form ours gives, outside the timing
      state.PauseTiming();
      digest.add(annexBToAVCCSample(got).sample);
      state.ResumeTiming();
    }
    ++i;
  }
  state.counters["delta_bytes"] = deltas ? static_cast<double>(bytes) / deltas : 0;
  state.counters["digest"] = digest.value();
  state.SetItemsProcessed(state.iterations());
}

// libx264 on the same pictures, converted to NV12 beforehand (the encoder's own rate); argument
// as for BM_EncodeOurs.
void BM_EncodeRawX264(benchmark::State& state) {
  const int w = codedH264Size(kW), h = codedH264Size(kH);
  std::vector<Bytes> nv12;
  for (const auto& p : state.range(0) ? typing() : pictures())
    nv12.push_back(rgbaToNV12(p.get(), w, h));
  runRawX264(state, [&](std::size_t i) { return nv12[i].data(); });
}

// libx264 fed from the RGBA pictures through libswscale (the libraries doing our whole job).
void BM_EncodeRawX264FromRGBA(benchmark::State& state) {
  const int w = codedH264Size(kW), h = codedH264Size(kH);
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_NV12, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  Bytes nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  runRawX264(state, [&](std::size_t i) {
    const std::uint8_t* src[] = {pictures()[i]->Pix()};
    int srcStride[] = {kW * 4};
    std::uint8_t* dst[] = {nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h};
    int dstStride[] = {w, w};
    sws_scale(sws, src, srcStride, 0, kH, dst, dstStride);
    return nv12.data();
  });
  sws_freeContext(sws);
}

// One side of a paired run: an encoder opened fresh for each block of frames. encode(i, pic)
// encodes picture pic as frame i of the block (frame 0 a key frame); sample() is the stream
// sample of the last call as the stream carries it (made outside the timing).
class pairedSide {
 public:
  virtual ~pairedSide() = default;
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool encode(std::size_t i, std::size_t pic) = 0;
  virtual Bytes sample() = 0;
};

// Ours: RGBA in with the changed rectangles, a stream sample out.
class oursSide : public pairedSide {
 public:
  oursSide(const std::vector<std::shared_ptr<RGBAImage>>& pics,
           const std::vector<std::vector<Rect>>& damage)
      : pics_(pics), damage_(damage) {}
  bool open() override {
    // The encoder stamps frames from its clock, counted from its opening: the clock moved one
    // frame interval per frame gives it the anchor's time stamps.
    h264Env env = softwareOnly();
    env.clock = &clock_;
    auto e = newMFH264Encoder(kW, kH, kFPS, kQuality, env);
    if (!e) return false;
    enc_ = std::move(*e);
    return true;
  }
  void close() override { enc_.reset(); }
  bool encode(std::size_t i, std::size_t pic) override {
    auto o = enc_->Encode(pics_[pic].get(), i == 0, &damage_[pic]);
    clock_.Advance(std::chrono::nanoseconds(kTick * 100));
    if (!o) return false;
    sample_ = std::move(o->sample);
    return true;
  }
  Bytes sample() override { return std::move(sample_); }

 private:
  const std::vector<std::shared_ptr<RGBAImage>>& pics_;
  const std::vector<std::vector<Rect>>& damage_;
  FakeClock clock_;
  std::unique_ptr<mfH264Encoder> enc_;
  Bytes sample_;
};

// The anchor: libx264 on its own copy of the pictures in NV12.
class anchorSide : public pairedSide {
 public:
  explicit anchorSide(const std::vector<std::shared_ptr<RGBAImage>>& pics) {
    for (const auto& p : pics)
      nv12_.push_back(rgbaToNV12(p.get(), codedH264Size(kW), codedH264Size(kH)));
  }
  bool open() override {
    enc_.emplace();
    return enc_->ok();
  }
  void close() override { enc_.reset(); }
  bool encode(std::size_t i, std::size_t pic) override {
    got_ = enc_->encode(nv12_[pic].data(), i);
    return !got_.empty();
  }
  Bytes sample() override { return annexBToAVCCSample(got_).sample; }

 private:
  std::vector<Bytes> nv12_;
  std::optional<rawX264> enc_;
  ByteView got_;
};

// Ours (with damage) and the anchor in one loop, frame by frame, each encode timed on its own and
// the order alternating: load on a shared machine falls on both alike, so their ratio holds where
// separate runs scatter. A pair of encoders made once gave each run a bias of its own (up to
// several % between two libx264s, fixed for as long as those two instances lived), so both
// sides are opened fresh for each block of kBlock frames, the one opened first and the one that
// starts each pair alternating from block to block: a bias of one pair of instances is then one
// block's, spread over many, and shows in overhead_se. Each block's first frame (a new encoder's
// key frame, its memory touched for the first time) is left out of the means and the first
// block's given as first_ours_ms, first_anchor_ms; the block's other frames are each picture
// once, the key frame the last picture, so every delta frame has the damage it has in the stream.
// Counters: ms per frame of each, overhead = ours / anchor - 1 (wall time), cpu_overhead the same
// in thread CPU time, same_stream = 1 when both made the same stream over the digest's frames,
// overhead_se the standard error of overhead from the blocks' own overheads, blocks their number.
// Argument: 0 office, 1 typing. With anchorTwice, a second anchor (its own copy of the pictures)
// takes our place: the figures of a run that compares like with like, the bench's own bias and
// spread.
constexpr std::size_t kBlock = kFrames + 1;
void encodePaired(benchmark::State& state, bool anchorTwice) {
  const auto& pics = state.range(0) ? typing() : pictures();
  const auto damage = damageOf(pics);
  std::unique_ptr<pairedSide> ours;
  if (anchorTwice)
    ours = std::make_unique<anchorSide>(pics);
  else
    ours = std::make_unique<oursSide>(pics, damage);
  anchorSide anchor(pics);
  using clk = std::chrono::steady_clock;
  struct tally {
    clk::duration wall{}, block{}, first{};
    std::chrono::nanoseconds cpu{};
    streamDigest digest;
  };
  tally to, ta;
  std::vector<double> blockOverhead;
  std::size_t j = 0, blocks = 0, frames = 0;
  bool failed = false;
  auto timed = [&](pairedSide& s, tally& t) {
    const std::size_t pic = (j + kFrames - 1) % kFrames;
    auto c0 = threadCPU();
    auto t0 = clk::now();
    bool ok = s.encode(j, pic);
    auto took = clk::now() - t0;
    auto cpu = threadCPU() - c0;
    if (!ok) return false;
    if (j == 0) {
      if (blocks == 0) t.first = took;
    } else {
      t.wall += took;
      t.block += took;
      t.cpu += cpu;
    }
    if (t.digest.n < kDigestFrames) t.digest.add(s.sample());
    return true;
  };
  auto endBlock = [&] {
    if (j > 1 && ta.block.count())
      blockOverhead.push_back(static_cast<double>(to.block.count()) / ta.block.count() - 1);
    to.block = ta.block = {};
    ++blocks;
    j = 0;
  };
  for (auto _ : state) {
    if (j == kBlock) endBlock();
    if (j == 0) {
      ours->close();
      anchor.close();
      bool ok = (blocks & 1) ? anchor.open() && ours->open() : ours->open() && anchor.open();
      if (!ok) {
        failed = true;
        break;
      }
    }
    bool ok = ((j + blocks) & 1) ? timed(anchor, ta) && timed(*ours, to)
                                 : timed(*ours, to) && timed(anchor, ta);
    if (!ok) {
      failed = true;
      break;
    }
    if (j > 0) ++frames;
    ++j;
  }
  if (failed) {
    state.SkipWithError("encode");
    return;
  }
  endBlock();
  auto ms = [&](clk::duration d) {
    return frames
               ? std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(frames)
               : 0;
  };
  state.counters["ours_ms"] = ms(to.wall);
  state.counters["anchor_ms"] = ms(ta.wall);
  state.counters["overhead"] =
      ta.wall.count() ? static_cast<double>(to.wall.count()) / ta.wall.count() - 1 : 0;
  state.counters["cpu_overhead"] =
      ta.cpu.count() ? static_cast<double>(to.cpu.count()) / ta.cpu.count() - 1 : 0;
  state.counters["same_stream"] = to.digest.h == ta.digest.h ? 1 : 0;
  state.counters["blocks"] = static_cast<double>(blockOverhead.size());
  // The spread of the blocks' overheads over the square root of their number: how far a run's
  // figure may lie from the long-run one by chance, a bias of one pair of instances included.
  if (blockOverhead.size() > 1) {
    double mean = 0, sq = 0;
    for (double d : blockOverhead) mean += d;
    const double n = static_cast<double>(blockOverhead.size());
    mean /= n;
    for (double d : blockOverhead) sq += (d - mean) * (d - mean);
    state.counters["overhead_se"] = std::sqrt(sq / (n - 1)) / std::sqrt(n);
  }
  state.counters["first_ours_ms"] = std::chrono::duration<double, std::milli>(to.first).count();
  state.counters["first_anchor_ms"] = std::chrono::duration<double, std::milli>(ta.first).count();
}

void BM_EncodeOverheadPaired(benchmark::State& state) {
  encodePaired(state, false);
}

// The anchor against a second anchor, as BM_EncodeOverheadPaired compares ours with it.
void BM_EncodeAnchorPaired(benchmark::State& state) {
  encodePaired(state, true);
}

// The stream frames of the pictures: one key frame, then deltas.
struct encodedStream {
  std::vector<Bytes> payloads;  // MsgFrameV2 payloads
  std::vector<Bytes> annexB;    // the same access units with start codes
  Bytes avcc;
};

Bytes toAnnexB(ByteView sample) {
  Bytes out;
  std::size_t p = 0;
  while (p + 4 <= sample.size()) {
    std::size_t n = (std::size_t{sample[p]} << 24) | (std::size_t{sample[p + 1]} << 16) |
                    (std::size_t{sample[p + 2]} << 8) | sample[p + 3];
    p += 4;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(p),
               sample.begin() + static_cast<std::ptrdiff_t>(p + n));
    p += n;
  }
  return out;
}

const encodedStream& stream() {
  static const encodedStream s = [] {
    encodedStream e;
    auto enc = newMFH264Encoder(kW, kH, kFPS, kQuality, softwareOnly());
    if (!enc) return e;
    for (int i = 0; i < kFrames; ++i) {
      auto out = (*enc)->Encode(pictures()[static_cast<std::size_t>(i)].get(), i == 0);
      if (!out) return e;
      FrameV2Meta m;
      m.Seq = static_cast<std::uint64_t>(i + 1);
      m.Codec = "h264";
      m.Width = (*enc)->w;
      m.Height = (*enc)->h;
      m.ViewW = kW;
      m.ViewH = kH;
      m.Keyframe = out->keyframe;
      m.AvcC = Base64Encode((*enc)->avcc);
      e.payloads.push_back(EncodeFrameV2(out->sample, m));
      e.annexB.push_back(toAnnexB(out->sample));
    }
    e.avcc = (*enc)->avcc;
    return e;
  }();
  return s;
}

void BM_DecodeOurs(benchmark::State& state) {
  const auto& s = stream();
  if (s.payloads.empty()) {
    state.SkipWithError("no stream");
    return;
  }
  // Argument 2: the road before I420 output (NV12 from the decoder, interleaved first).
  platform::NV12OnlyMediaFramework nv12Only(platform::NewH264Decoder);
  pixelDecoder dec(state.range(0) == 2 ? &nv12Only : nullptr, Logger());
  std::size_t i = 0;
  for (auto _ : state) {
    auto msg = dec.Frame(s.payloads[i % kFrames]);
    if (!msg) {
      state.SkipWithError("no picture");
      break;
    }
    benchmark::DoNotOptimize(msg->data());
    // Argument 1: the message goes back once written, as the viewer hands it back.
    if (state.range(0)) dec.giveBack(std::move(*msg));  // 2 as well
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// OpenH264 itself (the decoder the viewer uses): the same access units to decoded pictures in
// its own planar layout.
void BM_DecodeRawOpenH264(benchmark::State& state) {
  const auto& s = stream();
  if (s.annexB.empty()) {
    state.SkipWithError("no stream");
    return;
  }
  bench::RawOpenH264 dec;
  if (!dec.ok()) {
    state.SkipWithError("no OpenH264 decoder");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint8_t* y = dec.Decode(s.annexB[i % kFrames]);
    if (!y) {
      state.SkipWithError("no picture");
      break;
    }
    benchmark::DoNotOptimize(y);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// Our viewer decoder (messages handed back, as the viewer does) and OpenH264 itself in one loop,
// frame by frame, each decode timed on its own and the order alternating, as in the paired
// encode case. Counters: ms per frame of each, ratio = ours / anchor (wall time) and cpu_ratio
// the same in thread CPU time.
void BM_DecodePaired(benchmark::State& state) {
  const auto& s = stream();
  if (s.payloads.empty() || s.annexB.empty()) {
    state.SkipWithError("no stream");
    return;
  }
  pixelDecoder ours(nullptr, Logger());
  bench::RawOpenH264 raw;
  if (!raw.ok()) {
    state.SkipWithError("no OpenH264 decoder");
    return;
  }
  using clk = std::chrono::steady_clock;
  clk::duration oursTime{}, rawTime{};
  std::chrono::nanoseconds oursCPU{}, rawCPU{};
  std::size_t i = 0;
  auto runOurs = [&] {
    auto c0 = threadCPU();
    auto t0 = clk::now();
    auto msg = ours.Frame(s.payloads[i % kFrames]);
    if (!msg) return false;
    benchmark::DoNotOptimize(msg->data());
    ours.giveBack(std::move(*msg));
    oursTime += clk::now() - t0;
    oursCPU += threadCPU() - c0;
    return true;
  };
  auto runRaw = [&] {
    auto c0 = threadCPU();
    auto t0 = clk::now();
    const std::uint8_t* y = raw.Decode(s.annexB[i % kFrames]);
    rawTime += clk::now() - t0;
    rawCPU += threadCPU() - c0;
    benchmark::DoNotOptimize(y);
    return y != nullptr;
  };
  for (auto _ : state) {
    bool ok = (i & 1) ? runRaw() && runOurs() : runOurs() && runRaw();
    if (!ok) {
      state.SkipWithError("no picture");
      return;
    }
    ++i;
  }
  auto ms = [&](clk::duration d) {
    return i ? std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(i) : 0;
  };
  state.counters["ours_ms"] = ms(oursTime);
  state.counters["anchor_ms"] = ms(rawTime);
  state.counters["ratio"] = rawTime.count() ? ms(oursTime) / ms(rawTime) : 0;
  state.counters["cpu_ratio"] =
      rawCPU.count() ? static_cast<double>(oursCPU.count()) / rawCPU.count() : 0;
  state.SetItemsProcessed(state.iterations());
}

// libavcodec itself: the same access units to decoded pictures in its own planar layout.
void BM_DecodeRawAvcodec(benchmark::State& state) {
  const auto& s = stream();
  if (s.annexB.empty()) {
    state.SkipWithError("no stream");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("avcodec_open2");
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& au = s.annexB[i % kFrames];
    av_new_packet(pkt, static_cast<int>(au.size()));
    std::memcpy(pkt->data, au.data(), au.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if (avcodec_receive_frame(ctx, frame) < 0) {
      state.SkipWithError("no picture");
      break;
    }
    benchmark::DoNotOptimize(frame->data[0]);
    av_frame_unref(frame);
    ++i;
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  state.SetItemsProcessed(state.iterations());
}

// libavcodec and libswscale: the same access units to RGBA of the visible size, as the viewer
// needs them.
void BM_DecodeRawAvcodecToRGBA(benchmark::State& state) {
  const auto& s = stream();
  if (s.annexB.empty()) {
    state.SkipWithError("no stream");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("avcodec_open2");
    return;
  }
  SwsContext* sws = sws_getContext(1920, 1088, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGBA,
                                   SWS_POINT, nullptr, nullptr, nullptr);
  Bytes rgba(static_cast<std::size_t>(kW) * kH * 4);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& au = s.annexB[i % kFrames];
    av_new_packet(pkt, static_cast<int>(au.size()));
    std::memcpy(pkt->data, au.data(), au.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if (avcodec_receive_frame(ctx, frame) < 0) {
      state.SkipWithError("no picture");
      break;
    }
    // Rows of the visible height only, the width cut by the destination.
    std::uint8_t* dst[] = {rgba.data()};
    int dstStride[] = {kW * 4};
    sws_scale(sws, frame->data, frame->linesize, 0, kH, dst, dstStride);
    benchmark::DoNotOptimize(rgba.data());
    av_frame_unref(frame);
    ++i;
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  state.SetItemsProcessed(state.iterations());
}

// The two conversions on their own, for the breakdown.
void BM_RGBAToNV12(benchmark::State& state) {
  const auto& p = pictures()[0];
  for (auto _ : state) benchmark::DoNotOptimize(rgbaToNV12(p.get(), 1920, 1088).data());
  state.SetItemsProcessed(state.iterations());
}

// Whole pictures converted in turn, each read cold from memory.
void BM_RGBAToNV12Cold(benchmark::State& state) {
  Bytes nv12;
  std::size_t i = 0;
  for (auto _ : state) {
    rgbaToNV12Into(pictures()[i++ % kFrames].get(), 1920, 1088, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The conversion of each picture's changed rectangles into the previous picture's NV12.
void BM_RGBAToNV12Update(benchmark::State& state) {
  const auto& pics = state.range(0) ? typing() : pictures();
  const auto damage = damageOf(pics);
  Bytes nv12 = rgbaToNV12(pics[kFrames - 1].get(), 1920, 1088);
  std::size_t i = 0;
  for (auto _ : state) {
    rgbaToNV12Update(pics[i % kFrames].get(), 1920, 1088, damage[i % kFrames], nv12);
    benchmark::DoNotOptimize(nv12.data());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NV12ToRGBA(benchmark::State& state) {
  Bytes nv12 = rgbaToNV12(pictures()[0].get(), 1920, 1088);
  for (auto _ : state) benchmark::DoNotOptimize(nv12ToRGBA(nv12, 1920, 1088, 1920).data());
  state.SetItemsProcessed(state.iterations());
}

// One kernel variant over a whole picture into a kept buffer: 0 the baseline (scalar) rows, 1
// SSE4.1, 2 AVX2, 3 AVX-512; second argument 0 NV12 rows, 1 I420 rows (the decoder's).
void BM_NV12ToRGBAKernel(benchmark::State& state) {
  const detail::kernelTable* tables[] = {detail::baselineKernelTable(), detail::sse41KernelTable(),
                                         detail::avx2KernelTable(), detail::avx512KernelTable()};
  const detail::kernelTable* t = tables[state.range(0)];
  if (!t || (state.range(0) == 1 && !__builtin_cpu_supports("sse4.1")) ||
      (state.range(0) == 2 && !__builtin_cpu_supports("avx2")) ||
      (state.range(0) == 3 &&
       !(__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")))) {
    state.SkipWithError("variant not available");
    return;
  }
  Bytes nv12 = rgbaToNV12(pictures()[0].get(), 1920, 1088);
  const std::uint8_t* chroma = nv12.data() + std::size_t(1088) * 1920;
  Bytes u(std::size_t(960) * 544), v(u.size());
  for (std::size_t k = 0; k < u.size(); ++k) u[k] = chroma[2 * k], v[k] = chroma[2 * k + 1];
  Bytes out(std::size_t(1920) * 1088 * 4);
  for (auto _ : state) {
    for (int y = 0; y < 1088; ++y) {
      const std::uint8_t* luma = nv12.data() + std::size_t(y) * 1920;
      std::uint8_t* row = out.data() + std::size_t(y) * 1920 * 4;
      if (state.range(1)) {
        std::size_t c = std::size_t(y / 2) * 960;
        t->rgbaRowPlanar(luma, u.data() + c, v.data() + c, row, 1920);
      } else {
        t->rgbaRow(luma, chroma + std::size_t(y / 2) * 1920, row, 1920);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// First argument 0: both windows' text changes each frame; 1: one line of typing. Second
// argument 1: each frame comes with its changed rectangles (only they are converted).
BENCHMARK(BM_EncodeOurs)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(BM_EncodeRawX264)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_EncodeOverheadPaired)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(20);
BENCHMARK(BM_EncodeAnchorPaired)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(20);
BENCHMARK(BM_EncodeRawX264FromRGBA)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DecodeOurs)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DecodeRawAvcodec)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DecodeRawOpenH264)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DecodePaired)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DecodeRawAvcodecToRGBA)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RGBAToNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBAToNV12Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBAToNV12Update)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NV12ToRGBA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NV12ToRGBAKernel)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
