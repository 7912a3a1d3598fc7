#include "platform/virtualmem.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace qel::platform {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// size bytes mapped at a multiple of kHugePage and advised for huge pages, or nullptr; mapped
// gets the length to unmap.
std::uint8_t* mapAligned(std::size_t size, std::size_t& mapped) {
  const std::size_t len = (size + kHugePage - 1) / kHugePage * kHugePage;
  // One huge page more than needed, then the unaligned head and the tail given back.
  void* m =
      mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<std::uintptr_t>(m);
  auto aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) munmap(m, aligned - base);
  if (std::uintptr_t end = base + len + kHugePage; end > aligned + len)
    munmap(reinterpret_cast<void*>(aligned + len), end - aligned - len);
  auto* p = reinterpret_cast<std::uint8_t*>(aligned);
  madvise(p, len, MADV_HUGEPAGE);  // advice only: without it the pages are ordinary
  mapped = len;
  return p;
}

}  // namespace

VirtualBuffer::VirtualBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  data_ = mapAligned(size, mapped_);
  if (!data_) data_ = new std::uint8_t[size]();
}

VirtualBuffer::~VirtualBuffer() {
  release();
}

VirtualBuffer::VirtualBuffer(VirtualBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {}

VirtualBuffer& VirtualBuffer::operator=(VirtualBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

void VirtualBuffer::release() {
  if (mapped_)
    munmap(data_, mapped_);
  else
    delete[] data_;
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace qel::platform
