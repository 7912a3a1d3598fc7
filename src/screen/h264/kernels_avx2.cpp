// The kernels built for AVX2 (this file is compiled with -mavx2 where the compiler targets x86;
// elsewhere it provides no variant).
#if defined(__AVX2__)
#define QEL_H264_KERNELS avx2KernelTable
#include "screen/h264/kernels.inc"
#else
#include "screen/h264/kernels.h"
namespace qel::screen::detail {
const kernelTable* avx2KernelTable() {
  return nullptr;
}
}  // namespace qel::screen::detail
#endif
