// The kernels built for AVX2 (this file is compiled with -mavx2 where the compiler targets x86;
// elsewhere it provides no variant).
#if defined(__AVX2__)
#define QEL_JPEG444_KERNELS avx2KernelTable
#include "jpeg444/kernels.inc"
#else
#include "jpeg444/internal.h"
namespace qel::jpeg444::detail {
const kernelTable* avx2KernelTable() {
  return nullptr;
}
}  // namespace qel::jpeg444::detail
#endif
