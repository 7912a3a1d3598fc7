// The kernels built for SSE4.1 (this file is compiled with -msse4.1 where the compiler targets x86;
// elsewhere it provides no variant).
#if defined(__SSE4_1__)
#define QEL_JPEG444_KERNELS sse41KernelTable
#include "jpeg444/kernels.inc"
#else
#include "jpeg444/internal.h"
namespace qel::jpeg444::detail {
const kernelTable* sse41KernelTable() {
  return nullptr;
}
}  // namespace qel::jpeg444::detail
#endif
