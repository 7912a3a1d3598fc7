// BGRX to RGBA: the conversion of pictures whose pixels are 32-bit little-endian 0x00RRGGBB (an
// X server's, a GDI bitmap's), in the widest vector steps the processor has.
#pragma once

#include <cstdint>

namespace qel::platform {

// RGBA (alpha 255) of n pixels stored as bytes B, G, R, X.
void BGRXToRGBA(const std::uint8_t* src, std::uint8_t* dst, int n);

namespace detail {
using bgrxRow = void (*)(const std::uint8_t* src, std::uint8_t* dst, int n);
bgrxRow bgrxScalar();
// nullptr where the build or the processor has no such variant.
bgrxRow bgrxSSE41();
bgrxRow bgrxAVX2();
}  // namespace detail

}  // namespace qel::platform
