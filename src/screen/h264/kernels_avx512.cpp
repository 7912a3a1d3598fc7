// The kernels built for AVX-512 (BW and VBMI; this file is compiled with them where the compiler
// targets x86; elsewhere it provides no variant).
#if defined(__AVX512BW__) && defined(__AVX512VBMI__)
#define QEL_H264_KERNELS avx512KernelTable
#include "screen/h264/kernels.inc"
#else
#include "screen/h264/kernels.h"
namespace qel::screen::detail {
const kernelTable* avx512KernelTable() {
  return nullptr;
}
}  // namespace qel::screen::detail
#endif
