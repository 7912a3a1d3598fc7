#include "screen/h264/bitstream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "screen/h264/kernels.h"

namespace qel::screen {
namespace {

constexpr int kNalIDR = 5, kNalSPS = 7, kNalPPS = 8, kNalAUD = 9, kNalFiller = 12;

// The SPS payload as one element per bit, and a read position.
struct bitReader {
  std::vector<std::uint8_t> b;
  std::size_t n = 0;

  bool bit(std::uint32_t& v) {
    if (n >= b.size()) return false;
    v = b[n++];
    return true;
  }
  bool skip(std::size_t k) {
    if (b.size() - n < k) return false;
    n += k;
    return true;
  }
  bool bits(int k, std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < k; ++i) {
      std::uint32_t x;
      if (!bit(x)) return false;
      v = (v << 1) | x;
    }
    return true;
  }
  bool ue(std::uint64_t& v) {
    int zeros = 0;
    while (true) {
      std::uint32_t x;
      if (!bit(x)) return false;
      if (x == 1) break;
      if (++zeros == 32) return false;
    }
    std::uint64_t rest;
    if (!bits(zeros, rest)) return false;
    v = (std::uint64_t{1} << zeros) - 1 + rest;
    return true;
  }
  bool se(std::int64_t& v) {
    std::uint64_t k;
    if (!ue(k)) return false;
    v = (k & 1) ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
    return true;
  }
  bool skipUE(int count = 1) {
    std::uint64_t v;
    for (int i = 0; i < count; ++i)
      if (!ue(v)) return false;
    return true;
  }
  bool skipSE() {
    std::int64_t v;
    return se(v);
  }

  bool skipScalingList(int size) {
    std::int64_t last = 8, next = 8;
    for (int i = 0; i < size; ++i) {
      if (next != 0) {
        std::int64_t delta;
        if (!se(delta)) return false;
        next = ((last + delta + 256) % 256 + 256) % 256;
      }
      if (next != 0) last = next;
    }
    return true;
  }
  bool skipScalingMatrices(bool chroma444) {
    int lists = chroma444 ? 12 : 8;
    for (int i = 0; i < lists; ++i) {
      std::uint32_t present;
      if (!bit(present)) return false;
      if (present && !skipScalingList(i < 6 ? 16 : 64)) return false;
    }
    return true;
  }
  bool skipHRD() {
    std::uint64_t cpb;
    if (!ue(cpb) || !skip(8)) return false;
    for (std::uint64_t i = 0; i <= cpb; ++i) {
      std::uint32_t x;
      if (!skipUE(2) || !bit(x)) return false;
    }
    return skip(20);
  }
  // The position of bitstream_restriction_flag, which must exist.
  std::optional<std::size_t> skipVUIUntilRestriction() {
    std::uint32_t f;
    if (!bit(f)) return std::nullopt;  // aspect_ratio_info_present_flag
    if (f) {
      std::uint64_t idc;
      if (!bits(8, idc)) return std::nullopt;
      if (idc == 255 && !skip(32)) return std::nullopt;
    }
    if (!bit(f)) return std::nullopt;  // overscan_info_present_flag
    if (f && !skip(1)) return std::nullopt;
    if (!bit(f)) return std::nullopt;  // video_signal_type_present_flag
    if (f) {
      std::uint32_t colour;
      if (!skip(4) || !bit(colour)) return std::nullopt;
      if (colour && !skip(24)) return std::nullopt;
    }
    if (!bit(f)) return std::nullopt;  // chroma_loc_info_present_flag
    if (f && !skipUE(2)) return std::nullopt;
    if (!bit(f)) return std::nullopt;  // timing_info_present_flag
    if (f && !skip(65)) return std::nullopt;
    std::uint32_t nal, vcl;
    if (!bit(nal)) return std::nullopt;
    if (nal && !skipHRD()) return std::nullopt;
    if (!bit(vcl)) return std::nullopt;
    if (vcl && !skipHRD()) return std::nullopt;
    if ((nal || vcl) && !skip(1)) return std::nullopt;  // low_delay_hrd_flag
    if (!skip(1)) return std::nullopt;                  // pic_struct_present_flag
    if (n >= b.size()) return std::nullopt;
    return n;
  }
};

struct spsWalk {
  long flagAt = -1, restrictAt = -1;
  std::uint64_t maxRef = 0;
  bool ok = false;
};

spsWalk walkSPS(bitReader& r) {
  spsWalk w;
  if (r.b.size() < 24) return w;
  std::uint64_t profile;
  if (!r.bits(8, profile) || !r.skip(16) || !r.skipUE()) return w;
  switch (profile) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 134:
    case 135:
    case 138:
    case 139:
    case 244: {
      std::uint64_t chroma;
      if (!r.ue(chroma)) return w;
      if (chroma == 3 && !r.skip(1)) return w;
      std::uint32_t scaling;
      if (!r.skipUE(2) || !r.skip(1) || !r.bit(scaling)) return w;
      if (scaling && !r.skipScalingMatrices(chroma == 3)) return w;
      break;
    }
    default:
      break;
  }
  std::uint64_t pocType;
  if (!r.skipUE() || !r.ue(pocType)) return w;
  if (pocType == 0) {
    if (!r.skipUE()) return w;
  } else if (pocType == 1) {
    std::uint64_t cycle;
    if (!r.skip(1) || !r.skipSE() || !r.skipSE() || !r.ue(cycle)) return w;
    for (std::uint64_t i = 0; i < cycle; ++i)
      if (!r.skipSE()) return w;
  }
  if (!r.ue(w.maxRef) || !r.skip(1) || !r.skipUE(2)) return w;
  std::uint32_t frameMbsOnly, cropping;
  if (!r.bit(frameMbsOnly)) return w;
  if (!frameMbsOnly && !r.skip(1)) return w;
  if (!r.skip(1) || !r.bit(cropping)) return w;
  if (cropping && !r.skipUE(4)) return w;
  w.flagAt = static_cast<long>(r.n);
  std::uint32_t vui;
  if (!r.bit(vui)) return w;
  if (vui) {
    auto at = r.skipVUIUntilRestriction();
    if (!at) return w;
    w.restrictAt = static_cast<long>(*at);
  }
  w.ok = true;
  return w;
}

void putUE(std::vector<std::uint8_t>& bits, std::uint64_t v) {
  std::uint64_t x = v + 1;
  int k = 0;
  for (std::uint64_t t = x; t; t >>= 1) ++k;
  for (int i = 0; i < k - 1; ++i) bits.push_back(0);
  for (int i = k - 1; i >= 0; --i) bits.push_back(static_cast<std::uint8_t>((x >> i) & 1));
}

void restrictionTail(std::vector<std::uint8_t>& bits, std::uint64_t maxRef) {
  bits.push_back(1);                      // bitstream_restriction_flag
  bits.push_back(1);                      // motion_vectors_over_pic_boundaries_flag
  putUE(bits, 2);                         // max_bytes_per_pic_denom
  putUE(bits, 1);                         // max_bits_per_mb_denom
  putUE(bits, 16);                        // log2_max_mv_length_horizontal
  putUE(bits, 16);                        // log2_max_mv_length_vertical
  putUE(bits, 0);                         // max_num_reorder_frames
  putUE(bits, maxRef == 0 ? 1 : maxRef);  // max_dec_frame_buffering
}

void putU32BE(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

int nalType(ByteView nal) {
  return nal.empty() ? 0 : nal[0] & 0x1F;
}

std::vector<ByteView> splitAnnexB(ByteView b) {
  std::vector<ByteView> out;
  if (b.size() < 4) return out;
  std::optional<std::size_t> start;
  std::size_t i = 0;
  while (i < b.size()) {
    // Every start code begins with a zero byte, which coded data seldom holds: skip to the next.
    const void* zero = std::memchr(b.data() + i, 0, b.size() - i);
    if (!zero) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - b.data());
    std::size_t sc = 0;
    if (i + 3 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      sc = 3;
    } else if (i + 3 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      sc = 4;
    }
    if (sc == 0) {
      ++i;
      continue;
    }
    if (start && *start < i) out.push_back(b.subspan(*start, i - *start));
    start = i + sc;
    i += sc;
  }
  if (start && *start < b.size()) out.push_back(b.subspan(*start));
  return out;
}

avccSample annexBToAVCCSample(ByteView annex) {
  avccSample r;
  auto nals = splitAnnexB(annex);
  if (nals.empty()) return r;
  std::vector<Bytes> rewritten(nals.size());
  std::optional<std::size_t> sps, pps;
  for (std::size_t i = 0; i < nals.size(); ++i) {
    switch (nalType(nals[i])) {
      case kNalIDR:
        r.keyframe = true;
        break;
      case kNalSPS:
        rewritten[i] = lowDelaySPS(nals[i]);
        nals[i] = rewritten[i];
        sps = i;
        break;
      case kNalPPS:
        pps = i;
        break;
      default:
        break;
    }
  }
  if (sps && pps) {
    r.avcc = buildAVCC(nals[*sps], nals[*pps]);
    r.codec = avcCodecFromSPS(nals[*sps]);
  }
  std::size_t total = 0;
  for (auto n : nals) total += n.size() + 4;
  r.sample.reserve(total);
  for (auto n : nals) {
    int t = nalType(n);
    if (t == 0 || t == kNalAUD || t == kNalFiller) continue;
    putU32BE(r.sample, n.size());
    r.sample.insert(r.sample.end(), n.begin(), n.end());
  }
  return r;
}

Bytes buildAVCC(ByteView sps, ByteView pps) {
  if (sps.size() < 4 || pps.empty()) return {};
  Bytes b;
  b.reserve(11 + sps.size() + pps.size());
  b.push_back(1);
  b.push_back(sps[1]);
  b.push_back(sps[2]);
  b.push_back(sps[3]);
  b.push_back(0xFF);
  b.push_back(0xE1);
  b.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(sps.size()));
  b.insert(b.end(), sps.begin(), sps.end());
  b.push_back(1);
  b.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(pps.size()));
  b.insert(b.end(), pps.begin(), pps.end());
  return b;
}

std::string avcCodecFromSPS(ByteView sps) {
  if (sps.size() < 4) return "avc1.4D401F";
  return fmt::format("avc1.{:02X}{:02X}{:02X}", sps[1], sps[2], sps[3]);
}

Bytes lowDelaySPS(ByteView nal) {
  Bytes same(nal.begin(), nal.end());
  if (nalType(nal) != kNalSPS || nal.size() <= 3) return same;
  auto payload = nal.subspan(1);
  // Emulation prevention out.
  Bytes raw;
  raw.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size();) {
    if (i + 2 < payload.size() && payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 3) {
      raw.push_back(0);
      raw.push_back(0);
      i += 3;
    } else {
      raw.push_back(payload[i++]);
    }
  }
  bitReader r;
  r.b.reserve(raw.size() * 8);
  for (auto byte : raw)
    for (int k = 7; k >= 0; --k) r.b.push_back(static_cast<std::uint8_t>((byte >> k) & 1));
  auto w = walkSPS(r);
  if (!w.ok || w.maxRef == 0 || w.flagAt < 0) return same;

  std::vector<std::uint8_t> bits;
  if (w.restrictAt == -1) {
    bits.assign(r.b.begin(), r.b.begin() + w.flagAt);
    bits.push_back(1);
    for (int i = 0; i < 8; ++i) bits.push_back(0);
  } else {
    bits.assign(r.b.begin(), r.b.begin() + w.restrictAt);
  }
  restrictionTail(bits, w.maxRef);
  bits.push_back(1);  // stop bit
  Bytes packed((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) packed[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));

  Bytes out;
  out.reserve(packed.size() + packed.size() / 2 + 1);
  out.push_back(nal[0]);
  int zeros = 0;
  for (auto byte : packed) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::int64_t h264Bitrate(int w, int h, int fps, int quality) {
  std::int64_t pixels = static_cast<std::int64_t>(std::max(w, 1)) * std::max(h, 1);
  double fpsEff = 10.0 * std::pow(std::max(fps, 5) / 10.0, 0.6);
  int q = std::clamp(quality, 20, 95);
  double bpp = 0.06 + 0.14 * ((q - 20) / 75.0);
  auto rate = static_cast<std::int64_t>((bpp * static_cast<double>(pixels)) * fpsEff);
  return std::clamp<std::int64_t>(rate, 500000, 20000000);
}

std::int64_t h264Peak(std::int64_t mean) {
  return std::max(std::min<std::int64_t>(2 * mean, 30000000), mean);
}

boostedRates boostBitrates(std::int64_t base, double mult, int level) {
  if (base <= 0 || !(mult > 1.0)) return {};
  double m = static_cast<double>(base) * mult;
  if (!(m < 9.2e18)) return {};
  auto mean = static_cast<std::int64_t>(m);
  if (mean < base) return {};
  auto peak = h264Peak(mean);
  std::int64_t cap = 0;
  switch (level) {
    case 31:
      cap = 14000000;
      break;
    case 32:
      cap = 20000000;
      break;
    case 41:
    case 42:
      cap = 50000000;
      break;
    case 50:
      cap = 135000000;
      break;
    case 51:
    case 52:
      cap = 240000000;
      break;
    default:
      break;
  }
  if (cap > 0 && cap < peak) {
    peak = cap;
    mean = std::min(mean, cap);
  }
  return {mean, std::max(peak, mean), true};
}

int h264Level(int w, int h, int fps, std::int64_t peak) {
  struct row {
    int level;
    std::int64_t frame, rate, bitrate;
  };
  static constexpr row table[] = {
      {31, 3600, 108000, 14000000}, {32, 5120, 216000, 20000000},   {41, 8192, 245760, 50000000},
      {42, 8704, 522240, 50000000}, {50, 22080, 589824, 135000000}, {51, 36864, 983040, 240000000},
  };
  std::int64_t mbs = static_cast<std::int64_t>((w + 15) / 16) * ((h + 15) / 16);
  for (const auto& r : table) {
    if (r.frame >= mbs && r.rate >= static_cast<std::int64_t>(fps) * mbs && r.bitrate >= peak)
      return r.level;
  }
  return 52;
}

int codedH264Size(int v) {
  if (v < 0) v = 0;
  v &= ~1;
  if (v < 16) v = 16;
  return (v + 15) / 16 * 16;
}

Bytes rgbaToNV12(const RGBAImage* src, int w, int h) {
  Bytes out;
  if (!rgbaToNV12Into(src, w, h, out)) return {};
  return out;
}

namespace {

// Whether src can be converted at the even size w x h (rounded down here): every pixel read lies
// inside its pixel array.
bool nv12Source(const RGBAImage* src, int& w, int& h) {
  if (!src) return false;
  auto sb = src->Bounds();
  int sw = sb.Width(), sh = sb.Height();
  if (sw < 2 || sh < 2) return false;
  w &= ~1;
  h &= ~1;
  if (w < 2 || h < 2) return false;
  // The last source pixel read decides whether every read lies inside the pixel array.
  int cw = std::min(w, sw), ch = std::min(h, sh);
  auto lastOff = src->PixOffset(sb.x0 + cw - 1, sb.y0 + ch - 1);
  return lastOff >= 0 && static_cast<std::size_t>(lastOff) + 3 <= src->PixLen();
}

// Converts the even-edged region x0..x1, y0..y1 of the w x h picture in out (sized for it)
// from src. A region that reaches the last source column or row must also cover the columns
// or rows after it, which repeat that column or row.
void nv12Region(const RGBAImage* src, int w, int h, int x0, int y0, int x1, int y1,
                std::uint8_t* out) {
  auto sb = src->Bounds();
  const int sw = sb.Width(), sh = sb.Height();
  const int cw = std::min(w, sw);
  std::uint8_t* yPlane = out;
  std::uint8_t* uv = out + static_cast<std::size_t>(w) * h;
  const std::uint8_t* pix = src->Pix();
  const int stride = src->Stride();
  const auto& kt = detail::kernels();
  const bool bgrx = src->Layout() == PixelLayout::kBGRX;
  const auto chromaRow = bgrx ? kt.chromaRowBGRX : kt.chromaRow;
  const auto rowPair = bgrx ? kt.nv12RowPairBGRX : kt.nv12RowPair;
  // Chroma pairs whose pixel lies in the source; the rest repeat its last column.
  const int inPairs = std::min(w / 2, (sw + 1) / 2);
  const int lx1 = std::min(x1, cw), p0 = x0 / 2, p1 = x1 / 2, cp1 = std::min(p1, inPairs);
  const bool narrow = x0 < lx1 && lx1 - x0 < cw;
  // y0 and y1 are even: the region is whole row pairs. The pixels x0..lx1 of an even row have
  // (lx1 - x0 + 1) / 2 pairs, which are p0..cp1.
  for (int y = y0; y < y1; y += 2) {
    const std::uint8_t* even = pix + static_cast<std::ptrdiff_t>(std::min(y, sh - 1)) * stride;
    const std::uint8_t* odd = pix + static_cast<std::ptrdiff_t>(std::min(y + 1, sh - 1)) * stride;
    std::uint8_t* yEven = yPlane + static_cast<std::size_t>(y) * w;
    std::uint8_t* yOdd = yEven + w;
    std::uint8_t* cr = uv + static_cast<std::size_t>(y / 2) * w;
    // In a region narrower than the picture each row's span is a short stream of its own, too
    // short for the hardware prefetcher to follow: the next pair's spans are asked for while
    // this pair converts. (Whole rows follow one another: they gain only from asks spread over
    // the pair's work.)
    const std::ptrdiff_t ahead =
        (narrow || kt.pairAsksInBlocks) && y + 3 < std::min(y1, sh) ? 2 * stride : 0;
    if (x0 < lx1)
      rowPair(even + 4 * x0, odd + 4 * x0, yEven + x0, yOdd + x0, cr + 2 * p0, lx1 - x0, ahead);
    if (lx1 < x1) {
      std::fill(yEven + std::max(x0, cw), yEven + x1, yEven[cw - 1]);
      std::fill(yOdd + std::max(x0, cw), yOdd + x1, yOdd[cw - 1]);
    }
    if (cp1 < p1) {
      std::uint8_t last[2];
      chromaRow(even + 4 * (sw - 1), last, 1);
      for (int i = std::max(p0, cp1); i < p1; ++i) cr[2 * i] = last[0], cr[2 * i + 1] = last[1];
    }
  }
}

}  // namespace

bool rgbaToNV12Into(const RGBAImage* src, int w, int h, Bytes& out) {
  if (!nv12Source(src, w, h)) return false;
  out.resize(static_cast<std::size_t>(w) * h * 3 / 2);  // every byte is written below
  nv12Region(src, w, h, 0, 0, w, h, out.data());
  return true;
}

bool rgbaToNV12Update(const RGBAImage* src, int w, int h, const std::vector<Rect>& rects,
                      Bytes& out) {
  if (!nv12Source(src, w, h)) return false;
  if (out.size() != static_cast<std::size_t>(w) * h * 3 / 2) return false;
  auto sb = src->Bounds();
  const int cw = std::min(w, sb.Width()), ch = std::min(h, sb.Height());
  const Rect read{0, 0, cw, ch};
  for (const Rect& d : rects) {
    Rect r = d.Intersect(read);
    if (r.Empty()) continue;
    // Even edges: one chroma sample serves 2 x 2 pixels. The last source column and row also
    // fill the padding after them.
    int x0 = r.x0 & ~1, y0 = r.y0 & ~1;
    int x1 = r.x1 >= cw ? w : (r.x1 + 1) & ~1;
    int y1 = r.y1 >= ch ? h : (r.y1 + 1) & ~1;
    nv12Region(src, w, h, x0, y0, std::min(x1, w), std::min(y1, h), out.data());
  }
  return true;
}

}  // namespace qel::screen
