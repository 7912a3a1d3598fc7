// OpenH264 itself, kept apart from the benchmark's translation unit: its headers and x264's
// name the same enumerators.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::bench {

class RawOpenH264 {
 public:
  RawOpenH264();
  ~RawOpenH264();
  RawOpenH264(const RawOpenH264&) = delete;
  RawOpenH264& operator=(const RawOpenH264&) = delete;
  bool ok() const { return dec_ != nullptr; }
  // Decodes one Annex B access unit; the luma plane of the picture it completed, or null.
  const std::uint8_t* Decode(const std::vector<std::uint8_t>& annexB);

 private:
  void* dec_ = nullptr;
};

}  // namespace qel::bench
