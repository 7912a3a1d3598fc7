#include "base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qel {

bool HintLargePages(void* p, std::size_t n) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (!p || n < kLargePage || begin > UINTPTR_MAX - n) return false;
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (begin + n) & ~(kLargePage - 1);
  if (first >= last) return false;
#ifdef MADV_HUGEPAGE
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
#else
  return false;
#endif
}

bool MakePagesNow(void* p, std::size_t n) {
  if (!p || n == 0) return false;
  // madvise takes a page-aligned start; the pages holding the block's ends are made too.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = begin & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  return madvise(reinterpret_cast<void*>(first), begin - first + n, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

}  // namespace qel
