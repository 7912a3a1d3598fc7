// The kernels built for SSE4.1 (this file is compiled with -msse4.1 where the compiler targets
// x86; elsewhere it provides no variant).
#if defined(__SSE4_1__)
#define QEL_H264_KERNELS sse41KernelTable
#include "screen/h264/kernels.inc"
#else
#include "screen/h264/kernels.h"
namespace qel::screen::detail {
const kernelTable* sse41KernelTable() {
  return nullptr;
}
}  // namespace qel::screen::detail
#endif
