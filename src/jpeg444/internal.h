// Internals of the writer shared by its sources and tests: the constant tables and the
// per-block and per-row kernels (built for the baseline instruction set and for each vector
// extension the build knows, the fastest that the processor runs chosen at start-up).
#pragma once

#include <cstdint>
#include <vector>

namespace qel::jpeg444::detail {

// Natural (row-major) index of each zigzag position.
extern const std::uint8_t unzig[64];
// Quantisation tables of T.81 Annex K (K.1 luminance, K.2 chrominance) in zigzag order.
extern const std::uint8_t unscaledQuant[2][64];

// A Huffman table: code counts per length 1..16 and the symbol values in code order.
struct huffmanSpec {
  const std::uint8_t* count;  // 16 entries
  const std::uint8_t* values;
  int nvalues;
};
// 0 DC luminance (K.3), 1 AC luminance (K.5), 2 DC chrominance (K.4), 3 AC chrominance (K.6).
extern const huffmanSpec theHuffmanSpec[4];
// Per table, indexed by symbol value: (code length << 24) | code; 0 for absent symbols.
const std::uint32_t* huffmanLUT(int spec);

// Quantisation tables for a quality (already clamped to 1..100), in zigzag order.
void scaleQuant(int quality, std::uint8_t out[2][64]);

// What the block kernel needs of one quantisation table, laid out in the kernel's coefficient
// order (index u * 8 + v holds natural coefficient v * 8 + u).
struct blockQuant {
  std::int32_t half[64];  // 4 x table entry: half of the divisor 8 x entry
  float recip[64];        // 1 / (16 x table entry)
};
void prepareBlockQuant(const std::uint8_t quant_zigzag[64], blockQuant& out);

// Kernels of one instruction set.
struct kernelTable {
  // Converts n RGBA pixels to full-range Y, Cb, Cr samples.
  void (*rgbaRow)(const std::uint8_t* rgba, int n, std::uint8_t* y, std::uint8_t* cb,
                  std::uint8_t* cr);
  // Forward DCT and quantisation of the n blocks side by side whose rows start at rows[0..7]:
  // block b writes its 64 coefficients in zigzag order to zz + 64 b and sets masks[b] bit i when
  // coefficient i is not 0.
  void (*blocks)(const std::uint8_t* const rows[8], int n, const blockQuant& q, std::int16_t* zz,
                 std::uint64_t* masks);
  // rgbaRow of n pixels stored B, G, R, X.
  void (*bgrxRow)(const std::uint8_t* bgrx, int n, std::uint8_t* y, std::uint8_t* cb,
                  std::uint8_t* cr);
};
const kernelTable& baselineKernels();
// nullptr when the build has no such variant.
const kernelTable* sse41Kernels();
const kernelTable* avx2Kernels();
const kernelTable* avx512Kernels();
// The variants that this build has and this processor runs, baseline first.
std::vector<const kernelTable*> supportedKernels();
// The fastest of them.
const kernelTable& activeKernels();

}  // namespace qel::jpeg444::detail
