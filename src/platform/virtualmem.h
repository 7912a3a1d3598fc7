// Page-granular memory for a large buffer that a program rewrites over and over (a picture in a
// codec's layout), from the system's virtual memory rather than the heap, zeroed.
//
// Windows: VirtualAlloc / VirtualFree (large pages need a privilege the programs do not hold, so
// the pages are ordinary). Linux: an anonymous mapping, aligned to 2 MiB and advised for
// transparent huge pages (madvise), so that the first write of each 2 MiB costs one page fault
// instead of 512 and the buffer takes few TLB entries. Where the mapping fails, the memory comes
// from the heap instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/io.h"

namespace qel::platform {

class VirtualBuffer {
 public:
  VirtualBuffer() = default;
  // size zeroed bytes (none for 0).
  explicit VirtualBuffer(std::size_t size);
  ~VirtualBuffer();
  VirtualBuffer(VirtualBuffer&& o) noexcept;
  VirtualBuffer& operator=(VirtualBuffer&& o) noexcept;
  VirtualBuffer(const VirtualBuffer&) = delete;
  VirtualBuffer& operator=(const VirtualBuffer&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  MutableByteView View() const { return {data_, size_}; }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // length of the mapping at data_; 0 for heap memory
};

}  // namespace qel::platform
