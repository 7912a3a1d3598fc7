#include <algorithm>
#include <cstring>
#include <vector>

#include "jpeg444/internal.h"
#include "jpeg444/jpeg444.h"

namespace qel::jpeg444 {

const Error& ErrTooLarge = *new Error("jpeg: image is too large to encode");

namespace detail {

const kernelTable* baselineKernelTable();
const kernelTable* sse41KernelTable();
const kernelTable* avx2KernelTable();
const kernelTable* avx512KernelTable();

const kernelTable& baselineKernels() {
  return *baselineKernelTable();
}
const kernelTable* sse41Kernels() {
  return sse41KernelTable();
}
const kernelTable* avx2Kernels() {
  return avx2KernelTable();
}
const kernelTable* avx512Kernels() {
  return avx512KernelTable();
}

std::vector<const kernelTable*> supportedKernels() {
  std::vector<const kernelTable*> out{baselineKernelTable()};
#if defined(__x86_64__) || defined(__i386__)
  if (sse41KernelTable() != nullptr && __builtin_cpu_supports("sse4.1")) {
    out.push_back(sse41KernelTable());
  }
  if (avx2KernelTable() != nullptr && __builtin_cpu_supports("avx2")) {
    out.push_back(avx2KernelTable());
  }
  if (avx512KernelTable() != nullptr && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    out.push_back(avx512KernelTable());
  }
#endif
  return out;
}

const kernelTable& activeKernels() {
  static const kernelTable* chosen = supportedKernels().back();
  return *chosen;
}

}  // namespace detail

namespace {

using detail::blockQuant;
using detail::kernelTable;

constexpr std::size_t kBufSize = 4096;

// encoder: the output with its sticky error and the entropy coder's bit accumulator.
class encoder {
 public:
  explicit encoder(Writer& w) : w_(w) {}

  void writeBytes(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (n_ == kBufSize) flushBuf();
      std::size_t k = std::min(n, kBufSize - n_);
      std::memcpy(buf_ + n_, p, k);
      n_ += k;
      p += k;
      n -= k;
    }
  }
  void writeByte(std::uint8_t b) {
    if (n_ == kBufSize) flushBuf();
    buf_[n_++] = b;
  }
  void writeMarkerHeader(std::uint8_t marker, int len) {
    std::uint8_t h[4] = {0xFF, marker, static_cast<std::uint8_t>(len >> 8),
                         static_cast<std::uint8_t>(len)};
    writeBytes(h, 4);
  }

  // Appends the low n bits of bits (n <= 32) to the entropy-coded data.
  void emit(std::uint32_t bits, unsigned n) {
    acc_ = (acc_ << n) | bits;
    nbits_ += n;
    if (nbits_ >= 32) {
      nbits_ -= 32;
      n_ = put32(n_, static_cast<std::uint32_t>(acc_ >> nbits_));
    }
  }

  // The entropy coding of one quantised block (zigzag order, mask of non-zero coefficients),
  // with the coder's state in locals so that it stays in registers.
  void writeBlock(const std::int16_t zz[64], std::uint64_t mask, const std::uint32_t* dc_lut,
                  const std::uint32_t* ac_lut, std::int32_t& prev_dc) {
    std::uint64_t acc = acc_;
    unsigned nbits = nbits_;
    std::size_t n = n_;
    auto emitBits = [&](std::uint32_t bits, unsigned len) __attribute__((always_inline)) {
      acc = (acc << len) | bits;
      nbits += len;
      if (nbits >= 32) {
        nbits -= 32;
        std::uint32_t v = static_cast<std::uint32_t>(acc >> nbits);
        // A byte of 0xFF needs a 0x00 after it (a 0xFF byte of v is a zero byte of ~v).
        std::uint32_t x = ~v;
        if (kBufSize - n >= 4 && ((x - 0x01010101u) & ~x & 0x80808080u) == 0) {
          buf_[n] = static_cast<std::uint8_t>(v >> 24);
          buf_[n + 1] = static_cast<std::uint8_t>(v >> 16);
          buf_[n + 2] = static_cast<std::uint8_t>(v >> 8);
          buf_[n + 3] = static_cast<std::uint8_t>(v);
          n += 4;
        } else {
          n = put32(n, v);
        }
      }
    };
    // The code of symbol (run << 4 | size of value), then the value's low bits (of value - 1
    // when negative).
    auto emitHuffRLE = [&](const std::uint32_t* lut, int run, std::int32_t value)
        __attribute__((always_inline)) {
      std::uint32_t a = static_cast<std::uint32_t>(value < 0 ? -value : value);
      unsigned size = a == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(a));
      std::uint32_t code = lut[((run << 4) | static_cast<int>(size)) & 0xFF];
      std::uint32_t bits = code & 0xFFFFFF;
      if (size > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(value < 0 ? value - 1 : value);
        bits = (bits << size) | (v & ((1u << size) - 1));
      }
      emitBits(bits, (code >> 24) + size);
    };
    std::int32_t dc = zz[0];
    emitHuffRLE(dc_lut, 0, dc - prev_dc);
    prev_dc = dc;
    mask &= ~std::uint64_t{1};
    int last = 0;
    while (mask != 0) {
      int pos = __builtin_ctzll(mask);
      mask &= mask - 1;
      int run = pos - last - 1;
      while (run > 15) {
        emitHuffRLE(ac_lut, 15, 0);  // symbol 0xF0: sixteen zeros
        run -= 16;
      }
      emitHuffRLE(ac_lut, run, zz[pos]);
      last = pos;
    }
    if (last < 63) emitHuffRLE(ac_lut, 0, 0);  // end of block
    acc_ = acc;
    nbits_ = nbits;
    n_ = n;
  }

  // Pads the last partial byte with one-bits.
  void padBits() {
    emit(0x7F, 7);
    while (nbits_ >= 8) {
      nbits_ -= 8;
      putByteStuffed(static_cast<std::uint8_t>(acc_ >> nbits_));
    }
    nbits_ = 0;
    acc_ = 0;
  }

  Error finish() {
    flushBuf();
    return err_;
  }

 private:
  // Writes four bytes of entropy-coded data at n with byte stuffing; returns the new fill.
  std::size_t put32(std::size_t n, std::uint32_t v) {
    n_ = n;
    if (kBufSize - n_ < 8) flushBuf();
    for (int s = 24; s >= 0; s -= 8) putByteStuffed(static_cast<std::uint8_t>(v >> s));
    return n_;
  }
  void putByteStuffed(std::uint8_t b) {
    writeByte(b);
    if (b == 0xFF) writeByte(0);
  }
  void flushBuf() {
    if (n_ > 0 && !err_) {
      auto r = w_.Write(ByteView(buf_, n_));
      if (!r) err_ = r.error();
    }
    n_ = 0;
  }

  Writer& w_;
  Error err_;
  std::uint8_t buf_[kBufSize];
  std::size_t n_ = 0;
  std::uint64_t acc_ = 0;
  unsigned nbits_ = 0;
};

void writeHeaders(encoder& e, const std::uint8_t quant[2][64], int width, int height, int ncomp) {
  const std::uint8_t soi[2] = {0xFF, 0xD8};
  e.writeBytes(soi, 2);

  e.writeMarkerHeader(0xDB, 2 + 2 * 65);
  for (int i = 0; i < 2; ++i) {
    e.writeByte(static_cast<std::uint8_t>(i));
    e.writeBytes(quant[i], 64);
  }

  e.writeMarkerHeader(0xC0, 8 + 3 * ncomp);
  std::uint8_t sof[6] = {8,
                         static_cast<std::uint8_t>(height >> 8),
                         static_cast<std::uint8_t>(height),
                         static_cast<std::uint8_t>(width >> 8),
                         static_cast<std::uint8_t>(width),
                         static_cast<std::uint8_t>(ncomp)};
  e.writeBytes(sof, 6);
  for (int i = 0; i < ncomp; ++i) {
    std::uint8_t c[3] = {static_cast<std::uint8_t>(i + 1), 0x11,
                         static_cast<std::uint8_t>(i == 0 ? 0 : 1)};
    e.writeBytes(c, 3);
  }

  int ntables = ncomp == 1 ? 2 : 4;
  int len = 2;
  for (int i = 0; i < ntables; ++i) len += 17 + detail::theHuffmanSpec[i].nvalues;
  e.writeMarkerHeader(0xC4, len);
  static const std::uint8_t kClass[4] = {0x00, 0x10, 0x01, 0x11};
  for (int i = 0; i < ntables; ++i) {
    const auto& s = detail::theHuffmanSpec[i];
    e.writeByte(kClass[i]);
    e.writeBytes(s.count, 16);
    e.writeBytes(s.values, static_cast<std::size_t>(s.nvalues));
  }

  static const std::uint8_t kSOSGray[10] = {0xFF, 0xDA, 0x00, 0x08, 0x01,
                                            0x01, 0x00, 0x00, 0x3F, 0x00};
  static const std::uint8_t kSOSColor[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                             0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  if (ncomp == 1) {
    e.writeBytes(kSOSGray, sizeof kSOSGray);
  } else {
    e.writeBytes(kSOSColor, sizeof kSOSColor);
  }
}

// Eight rows of up to three planes of samples, each padded to whole blocks by repeating the
// last column. Rows past the image's bottom point at its last row.
class planeRows {
 public:
  planeRows(int ncomp, int width)
      : ncomp_(ncomp),
        padded_((width + 7) & ~7),
        width_(width),
        store_(static_cast<std::size_t>(ncomp) * 8 * static_cast<std::size_t>(padded_)) {}

  std::uint8_t* row(int comp, int j) {
    return store_.data() + (static_cast<std::size_t>(comp) * 8 + static_cast<std::size_t>(j)) *
                               static_cast<std::size_t>(padded_);
  }
  // Repeats the last sample of row j of every plane up to the padded width.
  void padRow(int j) {
    for (int c = 0; c < ncomp_; ++c) {
      std::uint8_t* r = row(c, j);
      std::memset(r + width_, r[width_ - 1], static_cast<std::size_t>(padded_ - width_));
    }
  }
  // Row pointers for the block row: rows j >= valid repeat row valid - 1.
  void pointers(int valid, const std::uint8_t* out[3][8]) {
    for (int c = 0; c < ncomp_; ++c) {
      for (int j = 0; j < 8; ++j) out[c][j] = row(c, std::min(j, valid - 1));
    }
  }
  int padded() const { return padded_; }

 private:
  int ncomp_, padded_, width_;
  std::vector<std::uint8_t> store_;
};

// Fills row j of the planes with the samples of image row y.
struct rgbaSource {
  const RGBAImage& m;
  const kernelTable& k;
  void fill(planeRows& p, int j, int y, int width) const {
    const std::uint8_t* src = m.pix + static_cast<std::ptrdiff_t>(y - m.rect.y0) * m.stride;
    // The same row of the next band of blocks is a stream of its own for the hardware
    // prefetcher, which stops at page edges; asking for it a band early hides its latency.
    if (y + 8 < m.rect.y1) {
      const std::uint8_t* next = src + 8 * static_cast<std::ptrdiff_t>(m.stride);
      for (int off = 0; off < 4 * width; off += 64) __builtin_prefetch(next + off);
    }
    (m.bgrx ? k.bgrxRow : k.rgbaRow)(src, width, p.row(0, j), p.row(1, j), p.row(2, j));
  }
};

struct graySource {
  const GrayImage& m;
  void fill(planeRows& p, int j, int y, int width) const {
    const std::uint8_t* src = m.pix + static_cast<std::ptrdiff_t>(y - m.rect.y0) * m.stride;
    std::memcpy(p.row(0, j), src, static_cast<std::size_t>(width));
  }
};

struct ycbcrSource {
  const YCbCrImage& m;
  void fill(planeRows& p, int j, int y, int width) const {
    int sx = 1, sy = 1;
    switch (m.ratio) {
      case ChromaRatio::k444:
        break;
      case ChromaRatio::k422:
        sx = 2;
        break;
      case ChromaRatio::k420:
        sx = 2;
        sy = 2;
        break;
      case ChromaRatio::k440:
        sy = 2;
        break;
      case ChromaRatio::k411:
        sx = 4;
        break;
      case ChromaRatio::k410:
        sx = 4;
        sy = 2;
        break;
    }
    const std::uint8_t* ys = m.y + static_cast<std::ptrdiff_t>(y - m.rect.y0) * m.y_stride;
    std::memcpy(p.row(0, j), ys, static_cast<std::size_t>(width));
    std::ptrdiff_t crow = static_cast<std::ptrdiff_t>(y / sy - m.rect.y0 / sy) * m.c_stride;
    std::uint8_t* cb = p.row(1, j);
    std::uint8_t* cr = p.row(2, j);
    for (int i = 0; i < width; ++i) {
      int x = m.rect.x0 + i;
      std::ptrdiff_t off = crow + (x / sx - m.rect.x0 / sx);
      cb[i] = m.cb[off];
      cr[i] = m.cr[off];
    }
  }
};

struct otherSource {
  const PixelSource& m;
  const kernelTable& k;
  Rect rect;
  std::vector<std::uint8_t>& rgba;
  void fill(planeRows& p, int j, int y, int width) const {
    for (int i = 0; i < width; ++i) {
      std::uint16_t r, g, b;
      m.At(rect.x0 + i, y, r, g, b);
      rgba[4 * i] = static_cast<std::uint8_t>(r >> 8);
      rgba[4 * i + 1] = static_cast<std::uint8_t>(g >> 8);
      rgba[4 * i + 2] = static_cast<std::uint8_t>(b >> 8);
      rgba[4 * i + 3] = 0xFF;
    }
    k.rgbaRow(rgba.data(), width, p.row(0, j), p.row(1, j), p.row(2, j));
  }
};

template <class Source>
void writeScan(encoder& e, const Source& src, const kernelTable& k, const blockQuant bq[2], Rect r,
               int ncomp) {
  int width = r.x1 - r.x0, height = r.y1 - r.y0;
  planeRows planes(ncomp, width);
  const std::uint32_t* dc_lut[2] = {detail::huffmanLUT(0), detail::huffmanLUT(2)};
  const std::uint32_t* ac_lut[2] = {detail::huffmanLUT(1), detail::huffmanLUT(3)};
  std::int32_t prev_dc[3] = {0, 0, 0};
  const int nblocks = planes.padded() / 8;
  // The coefficients of one row of blocks per component, coded after all are transformed.
  std::vector<std::int16_t> zz(static_cast<std::size_t>(ncomp) * nblocks * 64);
  std::vector<std::uint64_t> masks(static_cast<std::size_t>(ncomp) * nblocks);
  const std::uint8_t* rows[3][8];
  for (int by = 0; by < height; by += 8) {
    int valid = std::min(8, height - by);
    for (int j = 0; j < valid; ++j) {
      src.fill(planes, j, r.y0 + by + j, width);
      planes.padRow(j);
    }
    planes.pointers(valid, rows);
    for (int c = 0; c < ncomp; ++c) {
      k.blocks(rows[c], nblocks, bq[c == 0 ? 0 : 1], zz.data() + c * nblocks * 64,
               masks.data() + c * nblocks);
    }
    for (int b = 0; b < nblocks; ++b) {
      for (int c = 0; c < ncomp; ++c) {
        int t = c == 0 ? 0 : 1;
        std::size_t i = static_cast<std::size_t>(c) * nblocks + b;
        e.writeBlock(zz.data() + i * 64, masks[i], dc_lut[t], ac_lut[t], prev_dc[c]);
      }
    }
  }
}

Rect boundsOf(const Image& m) {
  if (auto* p = std::get_if<RGBAImage>(&m)) return p->rect;
  if (auto* p = std::get_if<GrayImage>(&m)) return p->rect;
  if (auto* p = std::get_if<YCbCrImage>(&m)) return p->rect;
  const PixelSource* s = std::get<const PixelSource*>(m);
  return s != nullptr ? s->Bounds() : Rect{};
}

}  // namespace

Error Encode(Writer& w, const Image& m, const Options* o) {
  Rect r = boundsOf(m);
  int width = r.x1 - r.x0, height = r.y1 - r.y0;
  if (width >= 65536 || height >= 65536) return ErrTooLarge;
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  r.x1 = r.x0 + width;
  r.y1 = r.y0 + height;

  int quality = 75;
  if (o != nullptr) quality = std::clamp(o->Quality, 1, 100);
  std::uint8_t quant[2][64];
  detail::scaleQuant(quality, quant);
  blockQuant bq[2];
  detail::prepareBlockQuant(quant[0], bq[0]);
  detail::prepareBlockQuant(quant[1], bq[1]);

  int ncomp = std::holds_alternative<GrayImage>(m) ? 1 : 3;
  encoder e(w);
  writeHeaders(e, quant, width, height, ncomp);
  if (width > 0 && height > 0) {
    const kernelTable& k = detail::activeKernels();
    if (auto* p = std::get_if<RGBAImage>(&m)) {
      writeScan(e, rgbaSource{*p, k}, k, bq, r, ncomp);
    } else if (auto* g = std::get_if<GrayImage>(&m)) {
      writeScan(e, graySource{*g}, k, bq, r, ncomp);
    } else if (auto* y = std::get_if<YCbCrImage>(&m)) {
      writeScan(e, ycbcrSource{*y}, k, bq, r, ncomp);
    } else {
      std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * 4);
      writeScan(e, otherSource{*std::get<const PixelSource*>(m), k, r, rgba}, k, bq, r, ncomp);
    }
  }
  e.padBits();
  const std::uint8_t eoi[2] = {0xFF, 0xD9};
  e.writeBytes(eoi, 2);
  return e.finish();
}

}  // namespace qel::jpeg444
