#include "base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>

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

namespace {

[[maybe_unused]] bool populate(const void* p, std::size_t n, [[maybe_unused]] int advice) {
  if (!p || n == 0) return false;
  // madvise takes a page-aligned start; the pages holding the block's ends are made too.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = begin & ~(page - 1);
  return madvise(reinterpret_cast<void*>(first), begin - first + n, advice) == 0;
}

}  // namespace

bool MakePagesNow(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  return populate(p, n, MADV_POPULATE_WRITE);
#else
  return false;
#endif
}

bool MapPagesNow(const void* p, std::size_t n) {
#ifdef MADV_POPULATE_READ
  return populate(p, n, MADV_POPULATE_READ);
#else
  return false;
#endif
}

namespace {

// Runs fn on a thread of its own; where no thread can be started (the process is out of them)
// nothing is done, and the pages come with their first use as ever.
void soon(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

void MakePagesSoon(std::shared_ptr<const void> keep, void* p, std::size_t n) {
  soon([keep = std::move(keep), p, n] { MakePagesNow(p, n); });
}

void MapPagesSoon(std::shared_ptr<const void> keep, const void* p, std::size_t n) {
  soon([keep = std::move(keep), p, n] { MapPagesNow(p, n); });
}

}  // namespace qel
