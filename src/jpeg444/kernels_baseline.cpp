// The kernels built for the baseline instruction set.
#define QEL_JPEG444_KERNELS baselineKernelTable
#include "jpeg444/kernels.inc"
