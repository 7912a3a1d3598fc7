// Hints to the kernel about how a block of memory is used.
#pragma once

#include <cstddef>
#include <memory>

namespace qel {

// The size of a large page where the kernel backs memory with them (2 MiB on x86-64).
inline constexpr std::size_t kLargePage = std::size_t(2) << 20;

// Asks for the whole large pages inside [p, p + n) to be backed by large pages when first
// touched: one fault and one clearing per 2 MiB instead of per 4 KiB, which is most of the cost
// of filling fresh memory where page faults are expensive. Memory still becomes resident only
// as it is touched, a large page at a time. The part before the first and after the last large
// page boundary is left as it is, so the hint never reaches memory outside the block. Only for
// blocks the caller's allocation maps on their own (the hint stays with the address range until
// it is unmapped). Returns whether any range was hinted; where the kernel has no such pages it
// does nothing.
bool HintLargePages(void* p, std::size_t n);

// Makes every page of [p, p + n) present and writable now, in one call, instead of one fault per
// page at its first write. For memory about to be written whole for the first time; returns
// whether the kernel did it (where it cannot, the pages come with their first writes as ever).
bool MakePagesNow(void* p, std::size_t n);

// Like MakePagesNow for memory this process only reads (a read-only view of shared memory):
// maps every page of [p, p + n) now instead of one fault per page at its first read.
bool MapPagesNow(const void* p, std::size_t n);

// Runs MakePagesNow (or MapPagesNow) for [p, p + n) on a thread of its own; keep holds whatever
// keeps the memory mapped until that is done.
void MakePagesSoon(std::shared_ptr<const void> keep, void* p, std::size_t n);
void MapPagesSoon(std::shared_ptr<const void> keep, const void* p, std::size_t n);

}  // namespace qel
