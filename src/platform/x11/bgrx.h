// BGRX to RGBA: the pixel conversion of every capture from an X server whose pixels are 32-bit
// little-endian 0x00RRGGBB, in the widest vector steps the processor has.
#pragma once

#include <cstdint>

namespace qel::platform::x11 {

// RGBA (alpha 255) of n pixels stored as bytes B, G, R, X.
void BGRXToRGBA(const std::uint8_t* src, std::uint8_t* dst, int n);

namespace detail {
using bgrxRow = void (*)(const std::uint8_t* src, std::uint8_t* dst, int n);
bgrxRow bgrxScalar();
// nullptr where the build or the processor has no such variant.
bgrxRow bgrxSSE41();
bgrxRow bgrxAVX2();
}  // namespace detail

}  // namespace qel::platform::x11
