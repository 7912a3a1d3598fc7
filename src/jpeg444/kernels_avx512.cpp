// The kernels built for AVX-512 with byte and word instructions and 256-bit forms (this file is
// compiled with -mavx512bw -mavx512vl where the compiler targets x86; elsewhere it provides no
// variant).
#if defined(__AVX512BW__) && defined(__AVX512VL__)
#define QEL_JPEG444_KERNELS avx512KernelTable
#include "jpeg444/kernels.inc"
#else
#include "jpeg444/internal.h"
namespace qel::jpeg444::detail {
const kernelTable* avx512KernelTable() {
  return nullptr;
}
}  // namespace qel::jpeg444::detail
#endif
