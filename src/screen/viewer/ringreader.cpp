#include "screen/viewer/ringreader.h"

#include <fmt/format.h>

namespace qel::screen {

std::string shmSectionName(std::string_view prefix, std::uint32_t seq) {
  return fmt::format("{}_{}", prefix, seq);
}

Result<ShmFrame> ShmRingReader::Frame(std::string_view prefix, std::uint32_t seq,
                                      std::uint32_t offset, int w, int h) {
  if (prefix.empty()) return Unexpected(Error("ring: no section prefix"));
  if (w < 2 || h < 2 || w > 65535 || h > 65535) {
    return Unexpected(Errorf("ring: bad frame size {}x{}", w, h));
  }
  std::string name = shmSectionName(prefix, seq);
  if (!map_ || map_->Name() != name) {
    map_.reset();
    auto m = platform::SharedMemory::Open(name, true);
    if (!m) return Unexpected(Wrap(m.error(), "ring: open " + name));
    map_ = std::move(*m);
    opens_++;
  }
  std::uint64_t bytes = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
  if (static_cast<std::uint64_t>(offset) + bytes > map_->Size()) {
    return Unexpected(Errorf("ring: frame {}x{} at {} passes the section's end ({} bytes)", w, h,
                             offset, map_->Size()));
  }
  return ShmFrame{map_, map_->Data() + offset, w, h};
}

void ShmRingReader::Close() {
  map_.reset();
}

}  // namespace qel::screen
