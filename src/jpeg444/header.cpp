#include "jpeg444/jpeg444.h"

namespace qel::jpeg444 {

std::optional<Size> DeclaredSize(ByteView b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  for (;;) {
    if (i >= b.size() || b[i] != 0xFF) return std::nullopt;
    while (i < b.size() && b[i] == 0xFF) i++;  // fill bytes
    if (i >= b.size()) return std::nullopt;
    std::uint8_t m = b[i++];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a segment
    if (m == 0xD8 || m == 0xD9 || m == 0xDA || i + 2 > b.size()) return std::nullopt;
    std::size_t len = std::size_t(b[i]) << 8 | b[i + 1];
    if (len < 2 || i + len > b.size()) return std::nullopt;
    bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      if (len < 7) return std::nullopt;
      Size s{b[i + 5] << 8 | b[i + 6], b[i + 3] << 8 | b[i + 4]};
      if (s.width < 1 || s.height < 1) return std::nullopt;
      return s;
    }
    i += len;
  }
}

}  // namespace qel::jpeg444
