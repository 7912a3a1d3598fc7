// The reading side of the local viewer's shared-memory ring (pixels.h writes it): the runner maps
// a writer's section read-only and hands out frames that point into it. A frame keeps its section
// mapped while it is held, so a newer section can replace the reader's mapping at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/shm.h"

namespace qel::screen {

// The section name of a writer's prefix ("Local\QEL_View_<pid>") and counter: prefix, "_", seq
// as an unsigned decimal number.
std::string shmSectionName(std::string_view prefix, std::uint32_t seq);

// One w × h RGBA frame (stride w × 4) inside a mapped section.
struct ShmFrame {
  std::shared_ptr<const platform::SharedMemory> section;  // keeps the pixels mapped
  const std::uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
};

class ShmRingReader {
 public:
  // The frame at offset of section (prefix, seq). A section other than the mapped one is opened
  // (the old mapping is dropped first; frames handed out keep theirs). Refused when w or h is
  // outside 2..65535, the prefix is empty, the section cannot be opened, or the frame does not
  // lie wholly inside it (sizes computed in 64 bits).
  Result<ShmFrame> Frame(std::string_view prefix, std::uint32_t seq, std::uint32_t offset, int w,
                         int h);
  // Drops the mapping (frames handed out keep theirs).
  void Close();
  // The mapped section's name, empty when none.
  std::string MappedName() const { return map_ ? map_->Name() : std::string(); }
  // How many sections this reader has opened.
  int Opens() const { return opens_; }

 private:
  std::shared_ptr<const platform::SharedMemory> map_;
  int opens_ = 0;
};

}  // namespace qel::screen
