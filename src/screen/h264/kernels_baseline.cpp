// The kernels for the build's baseline instruction set.
#define QEL_H264_KERNELS baselineKernelTable
#include "screen/h264/kernels.inc"

namespace qel::screen::detail {

const kernelTable& kernels() {
  static const kernelTable* t = [] {
#if defined(__x86_64__) || defined(__i386__)
    if (const kernelTable* w512 = avx512KernelTable();
        w512 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
      return w512;
    if (const kernelTable* wide = avx2KernelTable(); wide && __builtin_cpu_supports("avx2"))
      return wide;
    if (const kernelTable* sse = sse41KernelTable(); sse && __builtin_cpu_supports("sse4.1"))
      return sse;
#endif
    return baselineKernelTable();
  }();
  return *t;
}

}  // namespace qel::screen::detail
