// The per-row colour conversions of the NV12 functions, one table per instruction set; the
// widest that the processor supports serves (internal to the package).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::screen::detail {

struct kernelTable {
  // Y of n RGBA pixels.
  void (*lumaRow)(const std::uint8_t* rgba, std::uint8_t* y, int n);
  // U, V of the RGBA pixels 0, 2, 4, ...: pairs entries.
  void (*chromaRow)(const std::uint8_t* rgba, std::uint8_t* uv, int pairs);
  // RGBA of w pixels from a Y row and its row of U, V pairs.
  void (*rgbaRow)(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* rgba, int w);
  // lumaRow and chromaRow of pixels in the BGRX layout (bytes B, G, R, X): the same results as
  // converting them to RGBA first.
  void (*lumaRowBGRX)(const std::uint8_t* bgrx, std::uint8_t* y, int n);
  void (*chromaRowBGRX)(const std::uint8_t* bgrx, std::uint8_t* uv, int pairs);
  // rgbaRow from a row of U and a row of V samples (I420) instead of U, V pairs.
  void (*rgbaRowPlanar)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                        std::uint8_t* rgba, int w);
  // One row pair of NV12 in one pass: Y of n pixels of even and of odd, U, V of even's
  // (n + 1) / 2 pairs. ahead (0 for none) is the distance in bytes from both rows to the rows
  // asked for into cache meanwhile, at the same columns: the next pair (a narrow region's short
  // spans the hardware prefetcher does not follow; whole rows see pairAsksInBlocks). even and
  // odd may be one row.
  void (*nv12RowPair)(const std::uint8_t* even, const std::uint8_t* odd, std::uint8_t* yEven,
                      std::uint8_t* yOdd, std::uint8_t* uv, int n, std::ptrdiff_t ahead);
  // The same of pixels in the BGRX layout.
  void (*nv12RowPairBGRX)(const std::uint8_t* even, const std::uint8_t* odd, std::uint8_t* yEven,
                          std::uint8_t* yOdd, std::uint8_t* uv, int n, std::ptrdiff_t ahead);
  // Whether nv12RowPair spreads its asks over its blocks, so that whole rows gain from them too.
  bool pairAsksInBlocks;
};

const kernelTable* baselineKernelTable();
// nullptr where the build has no such variant.
const kernelTable* sse41KernelTable();
const kernelTable* avx2KernelTable();
const kernelTable* avx512KernelTable();

// The table for this processor.
const kernelTable& kernels();

}  // namespace qel::screen::detail
