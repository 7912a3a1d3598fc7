// Big-endian integers in payloads: appending to a byte buffer and reading at an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io.h"

namespace qel::screen {

inline void PutU8(Bytes& out, std::uint8_t v) {
  out.push_back(v);
}
inline void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void PutU64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void PutBytes(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
inline void PutBytes(Bytes& out, ByteView b) {
  out.insert(out.end(), b.begin(), b.end());
}

// Readers take the offset of the first byte; the caller has checked the length.
inline std::uint16_t GetU16(ByteView b, std::size_t off) {
  return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}
inline std::uint32_t GetU32(ByteView b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | std::uint32_t{b[off + 3]};
}
inline std::uint64_t GetU64(ByteView b, std::size_t off) {
  return (std::uint64_t{GetU32(b, off)} << 32) | GetU32(b, off + 4);
}

}  // namespace qel::screen
